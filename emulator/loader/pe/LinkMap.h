// The symbols of a firmware image, from the map file its link wrote beside
// it (lld-link /map, or GNU ld -Map for the GCC build): the image itself
// carries no symbol table. Tests reach module variables by name through it,
// traces name routines with it, and the decode takes its code contributions
// for the code. The build ties the map to its image with a last line
// " Image SHA-256 is <digest of the .efi file>"; a map without it, for other
// bytes, or with a contribution outside the image's sections is refused.
#pragma once

#include "loader/DriverImage.h"

#include <optional>
#include <string>
#include <vector>

namespace emu {

class PeFile;

class LinkMap {
 public:
  LinkMap() = default;
  // Empty when the file does not exist; throws ImageFileError when it does
  // but is no map of this image.
  static LinkMap Read(const std::string &Path, const PeFile &Image);
  // The same from a map's text, Path naming it in messages.
  static LinkMap Parse(const std::string &Text, const std::string &Path, const PeFile &Image);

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
