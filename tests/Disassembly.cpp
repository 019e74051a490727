#include "Disassembly.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace dpdtest {

std::vector<std::pair<uint64_t, std::string>> MapSymbols(const std::string &MapPath) {
  std::ifstream Map(MapPath);
  if (!Map) {
    throw std::runtime_error("cannot open " + MapPath);
  }
  std::vector<std::pair<uint64_t, std::string>> Symbols;
  std::string Line;
  while (std::getline(Map, Line)) {
    std::istringstream Fields(Line);
    std::string Section, Name, Address;
    if (Fields >> Section >> Name >> Address && Section.size() == 13 && Section[4] == ':' &&
        Address.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
      Symbols.emplace_back(std::stoull(Address, nullptr, 16), Name);
    }
  }
  std::sort(Symbols.begin(), Symbols.end());
  return Symbols;
}

Disassembly::Disassembly(const std::string &Objdump, const std::string &Image, const std::string &Map) {
  const std::string Command = Objdump + " -d --no-show-raw-insn " + Image;
  std::unique_ptr<FILE, int (*)(FILE *)> Pipe(popen(Command.c_str(), "r"), pclose);
  if (!Pipe) {
    throw std::runtime_error("cannot run " + Command);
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
    All_.push_back(Decoded);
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
