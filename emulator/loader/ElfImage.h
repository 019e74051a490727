// The host build of the driver: an ELF shared object, parsed once from its
// bytes. The loader maps copies of it; this class only knows the file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace emu {

struct ElfSegment {
  uint64_t VirtualAddress = 0;
  uint64_t FileOffset = 0;
  uint64_t FileSize = 0;
  uint64_t MemorySize = 0;
  bool Readable = false;
  bool Writable = false;
  bool Executable = false;
};

struct ElfRelocation {
  uint64_t Offset = 0;
  uint32_t Type = 0;
  uint32_t Symbol = 0;
  int64_t Addend = 0;
};

struct ElfImport {
  std::string Name;
  bool Weak = false;
};

// A range of the image that holds module state: reset to its initial bytes on
// every load.
struct ElfStateRange {
  std::string Section;
  uint64_t VirtualAddress = 0;
  uint64_t Size = 0;
};

struct ElfSymbol {
  std::string Name;
  uint64_t Value = 0;
  uint64_t Size = 0;
  bool Function = false;
};

class ElfImage {
 public:
  // Throws std::runtime_error with the reason when the bytes are not an image
  // this loader can bind: an x86-64 shared object with no dependencies, no
  // thread-local data of its own and only the relocation kinds it applies.
  explicit ElfImage(std::vector<uint8_t> Bytes, std::string Name);

  static ElfImage FromFile(const std::string &Path);

  const std::string &Name() const { return Name_; }
  std::span<const uint8_t> Bytes() const { return Bytes_; }
  uint64_t ImageSpan() const { return Span_; }
  const std::vector<ElfSegment> &Segments() const { return Segments_; }
  const std::vector<ElfRelocation> &Relocations() const { return Relocations_; }
  const std::vector<ElfImport> &Imports() const { return Imports_; }  // by dynamic symbol index
  const std::vector<ElfStateRange> &StateRanges() const { return StateRanges_; }
  uint64_t InitArrayAddress() const { return InitArrayAddress_; }
  uint64_t InitArrayCount() const { return InitArrayCount_; }
  uint64_t EntryPoint() const { return Entry_; }

  // Full symbol table (local symbols included), for tests that reach module
  // variables and routines by name. Empty when no symbol has the name; throws
  // when more than one does.
  std::optional<ElfSymbol> FindSymbol(std::string_view Name) const;
  // The function whose code holds an offset into the image, for reports.
  std::optional<ElfSymbol> FunctionAt(uint64_t Offset) const;
  // The function or module variable that holds an offset.
  std::optional<ElfSymbol> SymbolAt(uint64_t Offset) const;

 private:
  void ParseProgramHeaders();
  void ParseDynamic(uint64_t Offset, uint64_t Size);
  void ParseSections();
  template <typename T>
  T Read(uint64_t Offset) const;
  uint64_t FileOffsetOf(uint64_t VirtualAddress) const;
  std::string StringAt(uint64_t TableOffset, uint64_t TableSize, uint64_t Index) const;

  std::vector<uint8_t> Bytes_;
  std::string Name_;
  uint64_t Span_ = 0;
  uint64_t Entry_ = 0;
  std::vector<ElfSegment> Segments_;
  std::vector<ElfRelocation> Relocations_;
  std::vector<ElfImport> Imports_;
  std::vector<ElfStateRange> StateRanges_;
  uint64_t InitArrayAddress_ = 0;
  uint64_t InitArrayCount_ = 0;
  std::vector<ElfSymbol> Symbols_;
};

}  // namespace emu
