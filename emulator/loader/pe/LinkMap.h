// The symbols of a firmware image, from the map file its link wrote beside
// it (lld-link /map): the image itself carries no symbol table. Tests reach
// module variables by name through it, traces name routines with it.
#pragma once

#include "loader/DriverImage.h"

#include <optional>
#include <string>
#include <vector>

namespace emu {

class LinkMap {
 public:
  LinkMap() = default;
  // Empty when the file does not exist; throws ImageFileError when it does
  // but holds no symbols an image of PreferredBase could have.
  static LinkMap Read(const std::string &Path, uint64_t PreferredBase, uint32_t SizeOfImage);

  bool Empty() const { return Symbols_.empty(); }
  std::optional<ImageSymbol> Find(std::string_view Name) const;
  std::optional<ImageSymbol> At(uint64_t Offset) const;
  // The code contributions (RVA ranges), which exclude read-only data merged
  // into the same section.
  const std::vector<std::pair<uint64_t, uint64_t>> &CodeRanges() const { return Code_; }

 private:
  std::vector<ImageSymbol> Symbols_;  // by address
  std::vector<std::pair<uint64_t, uint64_t>> Code_;
};

}  // namespace emu
