#include "loader/pe/LinkMap.h"

#include "Sha256.h"
#include "loader/pe/ImageLayout.h"
#include "loader/pe/PeFile.h"

#include "fv/FileIo.h"
#include "fv/Numbers.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>

namespace emu {
namespace {

using fv::Hex;

constexpr const char *DigestLine = "Image SHA-256 is ";

// A contribution or symbol as the map gives it, by RVA.
struct Piece {
  uint64_t Rva = 0;
  uint64_t Length = 0;
  std::string Name;
  bool Code = false;
};

// A map's number: hexadecimal digits, after 0x or alone.
bool ParseHex(std::string_view Text, uint64_t &Value) {
  const auto Parsed = fv::ParseHexDigits(Text.starts_with("0x") ? Text.substr(2) : Text);
  Value = Parsed.value_or(0);
  return Parsed.has_value();
}

std::vector<std::string> Fields(const std::string &Line) {
  std::istringstream In(Line);
  std::vector<std::string> All;
  for (std::string Field; In >> Field;) {
    All.push_back(Field);
  }
  return All;
}

// lld-link: " 0001:00000000 00001395H .text CODE" contributions and
// " 0001:0000001c  CpuIn8  000000014000101c  CpuInstructions.cpp.obj" publics.
void ReadLld(std::istream &In, const PeFile &Image, std::vector<Piece> &Contributions, std::vector<Piece> &Symbols) {
  const auto &Sections = Image.Sections();
  for (std::string Line; std::getline(In, Line);) {
    const auto All = Fields(Line);
    if (All.size() < 3 || All[0].size() != 13 || All[0][4] != ':') {
      continue;
    }
    uint64_t Section = 0, Offset = 0;
    if (!ParseHex(All[0].substr(0, 4), Section) || !ParseHex(All[0].substr(5), Offset) || Section == 0 ||
        Section > Sections.size()) {
      continue;
    }
    const uint64_t Start = Sections[Section - 1].VirtualAddress;
    uint64_t Length = 0;
    if (All[1].size() == 9 && All[1].back() == 'H' && ParseHex(All[1].substr(0, 8), Length)) {
      Contributions.push_back({Start + Offset, Length, All[2], All[2] == ".text"});
      continue;
    }
    uint64_t Address = 0;
    if (ParseHex(All[2], Address) && Address >= Image.PreferredBase()) {
      Symbols.push_back({Address - Image.PreferredBase(), 0, All[1], false});
    }
  }
}

// GNU ld: after "Linker script and memory map", input sections
// " .text$Name  0x0000000140001000  0xd0 File.o" (the name may stand on a
// line of its own, the rest on the next) and symbols
// "                0x0000000140001000                Name".
void ReadGnu(std::istream &In, const PeFile &Image, std::vector<Piece> &Contributions, std::vector<Piece> &Symbols) {
  bool InMap = false;
  std::string Pending;  // an input section's name whose address is on the next line
  std::string Output;   // the output section being listed
  for (std::string Line; std::getline(In, Line);) {
    if (!InMap) {
      InMap = Line.rfind("Linker script and memory map", 0) == 0;
      continue;
    }
    auto All = Fields(Line);
    if (All.empty()) {
      continue;
    }
    if (Line[0] != ' ') {
      Output = All[0];
      Pending.clear();
      continue;
    }
    if (All.size() == 1 && All[0][0] == '.') {
      Pending = All[0];
      continue;
    }
    if (!Pending.empty()) {
      All.insert(All.begin(), Pending);
      Pending.clear();
    }
    uint64_t Address = 0, Length = 0;
    if (All.size() >= 4 && All[0][0] == '.' && ParseHex(All[1], Address) && ParseHex(All[2], Length)) {
      if (Length != 0 && Address >= Image.PreferredBase()) {
        const bool Code = Output == ".text" && All[0].rfind(".text", 0) == 0;
        Contributions.push_back({Address - Image.PreferredBase(), Length, All[0], Code});
      }
      continue;
    }
    if (All.size() == 2 && ParseHex(All[0], Address) && All[1].find('=') == std::string::npos &&
        Address >= Image.PreferredBase() && All[1][0] != '.') {
      Symbols.push_back({Address - Image.PreferredBase(), 0, All[1], false});
    }
  }
}

}  // namespace

LinkMap LinkMap::Read(const std::string &Path, const PeFile &Image) {
  std::error_code Missing;
  if (!std::filesystem::exists(Path, Missing)) {
    return LinkMap();
  }
  const std::vector<uint8_t> Bytes = ReadImageFile(Path, fv::LinkMapInput);
  return Parse(std::string(Bytes.begin(), Bytes.end()), Path, Image);
}

LinkMap LinkMap::Parse(const std::string &Text, const std::string &Path, const PeFile &Image) {
  const auto Refuse = [&](const std::string &Why) -> ImageFileError { return ImageFileError(Path + ": " + Why); };
  // Tied to the image by its digest, not its time stamp: a reproducible build
  // gives every link the same one.
  const size_t Tie = Text.rfind(DigestLine);
  if (Tie == std::string::npos) {
    throw Refuse(std::string("no line \"") + DigestLine + "...\" ties this link map to an image; it is refused");
  }
  const std::string Stated = Text.substr(Tie + std::string(DigestLine).size(), 64);
  const std::string Actual = Sha256Hex(Image.Bytes());
  if (Stated != Actual) {
    throw Refuse("the link map of another image (it names SHA-256 " + Stated + ", " + Image.Name() + " has " + Actual +
                 "); it is refused");
  }
  std::vector<Piece> Contributions, Symbols;
  std::istringstream In(Text);
  if (Text.find("Linker script and memory map") != std::string::npos) {
    ReadGnu(In, Image, Contributions, Symbols);
  } else {
    ReadLld(In, Image, Contributions, Symbols);
  }
  LinkMap Map;
  for (const auto &Part : Contributions) {
    const PeSection *Holder = nullptr;
    for (const auto &Section : Image.Sections()) {
      if (Part.Rva >= Section.VirtualAddress && Part.Length <= SectionSpan(Section) &&
          Part.Rva + Part.Length <= Section.VirtualAddress + SectionSpan(Section)) {
        Holder = &Section;
      }
    }
    if (Holder == nullptr || (Part.Code && !Holder->Executable)) {
      throw Refuse("its contribution " + Part.Name + " at RVA " + Hex(Part.Rva) + " of " + Hex(Part.Length) +
                   " bytes lies outside the image's " + (Holder == nullptr ? "sections" : "executable sections") +
                   "; it is refused");
    }
    if (Part.Code && Part.Length != 0) {
      Map.Code_.emplace_back(Part.Rva, Part.Rva + Part.Length);
    }
  }
  for (const auto &Symbol : Symbols) {
    if (Symbol.Rva < Image.SizeOfImage()) {
      Map.Symbols_.push_back({Symbol.Name, Symbol.Rva, 0, false});
    }
  }
  if (Map.Symbols_.empty()) {
    throw Refuse("a link map with no symbol of this image");
  }
  std::sort(Map.Code_.begin(), Map.Code_.end());
  // A symbol the map lists twice (GNU ld's globals, and the image's symbols
  // after them) is one.
  std::sort(Map.Symbols_.begin(), Map.Symbols_.end(), [](const ImageSymbol &A, const ImageSymbol &B) {
    return A.Value != B.Value ? A.Value < B.Value : A.Name < B.Name;
  });
  Map.Symbols_.erase(std::unique(Map.Symbols_.begin(), Map.Symbols_.end(),
                                 [](const ImageSymbol &A, const ImageSymbol &B) {
                                   return A.Value == B.Value && A.Name == B.Name;
                                 }),
                     Map.Symbols_.end());
  for (size_t Index = 0; Index < Map.Symbols_.size(); Index++) {
    auto &Symbol = Map.Symbols_[Index];
    Symbol.Function = std::any_of(Map.Code_.begin(), Map.Code_.end(), [&](const auto &Range) {
      return Symbol.Value >= Range.first && Symbol.Value < Range.second;
    });
    // A symbol reaches the next one, or the end of its contribution.
    uint64_t End = Index + 1 < Map.Symbols_.size() ? Map.Symbols_[Index + 1].Value : Image.SizeOfImage();
    for (const auto &Range : Map.Code_) {
      if (Symbol.Value >= Range.first && Symbol.Value < Range.second) {
        End = std::min(End, Range.second);
      }
    }
    Symbol.Size = End - Symbol.Value;
  }
  return Map;
}

std::optional<ImageSymbol> LinkMap::Find(std::string_view Name) const {
  for (const auto &Symbol : Symbols_) {
    if (Symbol.Name == Name) {
      return Symbol;
    }
  }
  return std::nullopt;
}

std::optional<ImageSymbol> LinkMap::At(uint64_t Offset) const {
  auto After = std::upper_bound(Symbols_.begin(), Symbols_.end(), Offset,
                                [](uint64_t Value, const ImageSymbol &Symbol) { return Value < Symbol.Value; });
  if (After == Symbols_.begin()) {
    return std::nullopt;
  }
  const ImageSymbol &Symbol = *(After - 1);
  if (Offset >= Symbol.Value + Symbol.Size) {
    return std::nullopt;
  }
  return Symbol;
}

}  // namespace emu
