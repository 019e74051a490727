#include "Disassembly.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace dpdtest {

namespace {

struct MapLine {
  unsigned Section = 0;
  uint64_t Offset = 0;
  std::string Name;
  std::string Third;  // a symbol's virtual address, or a contribution's class
};

// "SSSS:OOOOOOOO NAME THIRD ...", the form of both the section contributions
// ("0001:00000000 000007e5H .text CODE") and the symbols of an lld-link map.
std::vector<MapLine> ReadMapLines(const std::string &MapPath) {
  std::ifstream Map(MapPath);
  if (!Map) {
    throw std::runtime_error("cannot open " + MapPath);
  }
  std::vector<MapLine> Lines;
  std::string Line;
  while (std::getline(Map, Line)) {
    std::istringstream Fields(Line);
    std::string Place, First, Second;
    if (Fields >> Place >> First >> Second && Place.size() == 13 && Place[4] == ':' &&
        Place.find_first_not_of("0123456789abcdefABCDEF:") == std::string::npos) {
      Lines.push_back({static_cast<unsigned>(std::stoul(Place.substr(0, 4), nullptr, 16)),
                       std::stoull(Place.substr(5), nullptr, 16), First, Second});
    }
  }
  return Lines;
}

bool IsHex(const std::string &Text) {
  return !Text.empty() && Text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

}  // namespace

std::vector<std::pair<uint64_t, std::string>> MapSymbols(const std::string &MapPath) {
  std::vector<std::pair<uint64_t, std::string>> Symbols;
  for (const auto &Line : ReadMapLines(MapPath)) {
    if (IsHex(Line.Third)) {
      Symbols.emplace_back(std::stoull(Line.Third, nullptr, 16), Line.Name);
    }
  }
  std::sort(Symbols.begin(), Symbols.end());
  return Symbols;
}

std::vector<std::pair<uint64_t, uint64_t>> MapCodeRanges(const std::string &MapPath) {
  const auto Lines = ReadMapLines(MapPath);
  // A section's virtual address, from any symbol in it.
  std::vector<std::pair<unsigned, uint64_t>> Bases;
  for (const auto &Line : Lines) {
    if (IsHex(Line.Third)) {
      Bases.emplace_back(Line.Section, std::stoull(Line.Third, nullptr, 16) - Line.Offset);
    }
  }
  std::vector<std::pair<uint64_t, uint64_t>> Ranges;
  for (const auto &Line : Lines) {
    // Contributions give their length as "000007e5H"; code is the .text ones.
    if (Line.Name.size() < 2 || Line.Name.back() != 'H' || Line.Third.rfind(".text", 0) != 0) {
      continue;
    }
    const auto Base = std::find_if(Bases.begin(), Bases.end(), [&](const auto &Entry) { return Entry.first == Line.Section; });
    if (Base != Bases.end()) {
      const uint64_t Start = Base->second + Line.Offset;
      Ranges.emplace_back(Start, Start + std::stoull(Line.Name.substr(0, Line.Name.size() - 1), nullptr, 16));
    }
  }
  return Ranges;
}

Disassembly::Disassembly(const std::string &Objdump, const std::string &Image, const std::string &Map) {
  const std::string Command = Objdump + " -d --no-show-raw-insn " + Image;
  std::unique_ptr<FILE, int (*)(FILE *)> Pipe(popen(Command.c_str(), "r"), pclose);
  if (!Pipe) {
    throw std::runtime_error("cannot run " + Command);
  }
  const auto CodeRanges = MapCodeRanges(Map);
  if (CodeRanges.empty()) {
    throw std::runtime_error("no code contribution in " + Map);
  }
  char Buffer[512];
  while (fgets(Buffer, sizeof(Buffer), Pipe.get()) != nullptr) {
    // "   140001d8a:     \tinb\t%dx, %al"
    std::string Line(Buffer);
    const size_t Colon = Line.find(':');
    if (Colon == std::string::npos || Line.find('\t') == std::string::npos || Line.find('<') < Colon) {
      continue;
    }
    const std::string Address = Line.substr(0, Colon);
    if (Address.find_first_not_of(" 0123456789abcdef") != std::string::npos) {
      continue;
    }
    std::string Rest = Line.substr(Line.find('\t', Colon) + 1);
    while (!Rest.empty() && (Rest.back() == '\n' || Rest.back() == '\r')) {
      Rest.pop_back();
    }
    Instruction Decoded;
    Decoded.Address = std::stoull(Address, nullptr, 16);
    const size_t Tab = Rest.find('\t');
    Decoded.Mnemonic = Rest.substr(0, Tab);
    Decoded.Operands = Tab == std::string::npos ? "" : Rest.substr(Tab + 1);
    // The read-only data shares the executable section; its bytes are no code.
    if (std::any_of(CodeRanges.begin(), CodeRanges.end(), [&](const auto &Range) {
          return Decoded.Address >= Range.first && Decoded.Address < Range.second;
        })) {
      All_.push_back(Decoded);
    }
  }
  const auto Symbols = MapSymbols(Map);
  for (size_t Index = 0; Index < Symbols.size(); Index++) {
    Routine Entry;
    Entry.Name = Symbols[Index].second;
    Entry.Start = Symbols[Index].first;
    Entry.End = Index + 1 < Symbols.size() ? Symbols[Index + 1].first : ~uint64_t{0};
    for (const auto &Decoded : All_) {
      if (Decoded.Address >= Entry.Start && Decoded.Address < Entry.End) {
        Entry.Code.push_back(Decoded);
      }
    }
    Routines_.push_back(std::move(Entry));
  }
}

const Routine *Disassembly::Find(const std::string &Name) const {
  for (const auto &Entry : Routines_) {
    if (Entry.Name == Name) {
      return &Entry;
    }
  }
  return nullptr;
}

const Routine *Disassembly::At(uint64_t Address) const {
  for (const auto &Entry : Routines_) {
    if (Address >= Entry.Start && Address < Entry.End) {
      return &Entry;
    }
  }
  return nullptr;
}

}  // namespace dpdtest
