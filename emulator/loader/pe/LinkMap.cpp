#include "loader/pe/LinkMap.h"

#include "loader/pe/PeFile.h"

#include "fv/FileIo.h"

#include <algorithm>
#include <filesystem>
#include <sstream>

namespace emu {
namespace {

struct Contribution {
  unsigned Section = 0;
  uint64_t Offset = 0;
  uint64_t Length = 0;
  std::string Name;
};

bool ParseSectionOffset(const std::string &Text, unsigned &Section, uint64_t &Offset) {
  const size_t Colon = Text.find(':');
  if (Colon != 4 || Text.size() != 13) {
    return false;
  }
  try {
    Section = static_cast<unsigned>(std::stoul(Text.substr(0, 4), nullptr, 16));
    Offset = std::stoull(Text.substr(5), nullptr, 16);
  } catch (const std::exception &) {
    return false;
  }
  return true;
}

}  // namespace

LinkMap LinkMap::Read(const std::string &Path, uint64_t PreferredBase, uint32_t SizeOfImage) {
  LinkMap Map;
  std::error_code Missing;
  if (!std::filesystem::exists(Path, Missing)) {
    return Map;
  }
  const std::vector<uint8_t> Bytes = ReadImageFile(Path, fv::LinkMapInput);
  std::istringstream In(std::string(Bytes.begin(), Bytes.end()));
  std::vector<Contribution> Contributions;
  std::vector<std::pair<unsigned, uint64_t>> SectionStarts;  // (section, RVA), from the symbols
  std::string Line;
  while (std::getline(In, Line)) {
    std::istringstream Fields(Line);
    std::string First, Second, Third, Fourth;
    if (!(Fields >> First >> Second >> Third)) {
      continue;
    }
    unsigned Section = 0;
    uint64_t Offset = 0;
    if (!ParseSectionOffset(First, Section, Offset)) {
      continue;
    }
    if (Second.size() == 9 && Second.back() == 'H') {
      // " 0001:00000000 00001175H .text CODE": a contribution to a section.
      Contributions.push_back({Section, Offset, std::stoull(Second.substr(0, 8), nullptr, 16), Third});
      continue;
    }
    // " 0001:0000001c  CpuIn8  000000014000101c  CpuInstructions.cpp.obj"
    uint64_t Address = 0;
    try {
      Address = std::stoull(Third, nullptr, 16);
    } catch (const std::exception &) {
      continue;
    }
    if (Address < PreferredBase || Address - PreferredBase >= SizeOfImage) {
      continue;
    }
    const uint64_t Rva = Address - PreferredBase;
    SectionStarts.emplace_back(Section, Rva - Offset);
    Map.Symbols_.push_back({Second, Rva, 0, false});
  }
  if (Map.Symbols_.empty()) {
    throw ImageFileError(Path + ": a link map with no symbol of this image");
  }
  for (const auto &Part : Contributions) {
    if (Part.Name != ".text") {
      continue;
    }
    for (const auto &[Section, Start] : SectionStarts) {
      if (Section == Part.Section) {
        Map.Code_.emplace_back(Start + Part.Offset, Start + Part.Offset + Part.Length);
        break;
      }
    }
  }
  std::sort(Map.Symbols_.begin(), Map.Symbols_.end(),
            [](const ImageSymbol &A, const ImageSymbol &B) { return A.Value < B.Value; });
  for (size_t Index = 0; Index < Map.Symbols_.size(); Index++) {
    auto &Symbol = Map.Symbols_[Index];
    Symbol.Function = std::any_of(Map.Code_.begin(), Map.Code_.end(), [&](const auto &Range) {
      return Symbol.Value >= Range.first && Symbol.Value < Range.second;
    });
    // A symbol reaches the next one, or the end of its contribution.
    uint64_t End = Index + 1 < Map.Symbols_.size() ? Map.Symbols_[Index + 1].Value : SizeOfImage;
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
