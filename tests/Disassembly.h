// The firmware image's code as llvm-objdump disassembles it, with the
// symbols and code contributions of the link map, so tests can ask what a routine executes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dpdtest {

struct Instruction {
  uint64_t Address = 0;
  std::string Mnemonic;
  std::string Operands;
};

struct Routine {
  std::string Name;
  uint64_t Start = 0;
  uint64_t End = 0;  // the next symbol's address
  std::vector<Instruction> Code;
};

// Public symbols of an lld-link map (virtual addresses), in address order.
std::vector<std::pair<uint64_t, std::string>> MapSymbols(const std::string &MapPath);
// The virtual address ranges of the map's code contributions (.text), which
// exclude the read-only data merged into the same section.
std::vector<std::pair<uint64_t, uint64_t>> MapCodeRanges(const std::string &MapPath);

class Disassembly {
 public:
  Disassembly(const std::string &Objdump, const std::string &Image, const std::string &Map);
  const std::vector<Instruction> &All() const { return All_; }
  const Routine *Find(const std::string &Name) const;
  // The routine an address belongs to, if any public symbol starts it.
  const Routine *At(uint64_t Address) const;

 private:
  std::vector<Instruction> All_;
  std::vector<Routine> Routines_;
};

}  // namespace dpdtest
