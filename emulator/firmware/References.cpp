#include "firmware/References.h"

#include "firmware/MemoryServices.h"

#include <cstring>

namespace emu {
namespace {

const ForbiddenRange *Forbidding(uint64_t Pointer, const HeldPointer &Holder, const std::vector<ForbiddenRange> &Targets,
                                 const MemoryServices &Memory) {
  for (const auto &Target : Targets) {
    if (Pointer - Target.Base >= Target.Size || (Target.AppliesTo && !Target.AppliesTo(Holder))) {
      continue;
    }
    if (Target.UnlessReallocated && Memory.Containing(Pointer) != nullptr) {
      return nullptr;
    }
    return &Target;
  }
  return nullptr;
}

DanglingReference Describe(std::string Holder, const HeldPointer &Held, const ForbiddenRange &Target,
                           uint64_t Pointer) {
  return {std::move(Holder), Target.What(), Held.Address, Pointer,
          Held.Owner != OutsideImages ? Held.Owner : Target.Owner};
}

}  // namespace

std::vector<DanglingReference> FindDanglingReferences(const std::vector<HeldPointer> &Holders,
                                                      const std::vector<ForbiddenRange> &Targets,
                                                      const MemoryServices &Memory) {
  std::vector<DanglingReference> Found;
  if (Targets.empty()) {
    return Found;
  }
  for (const auto &Held : Holders) {
    if (const ForbiddenRange *Target = Forbidding(Held.Address, Held, Targets, Memory)) {
      Found.push_back(Describe(Held.Holder(), Held, *Target, Held.Address));
      continue;
    }
    if (!Held.Record) {
      continue;
    }
    const Allocation *Block = Memory.Containing(Held.Address);
    if (Block == nullptr) {
      continue;
    }
    const uint64_t End = Block->Address + Block->Size;
    for (uint64_t At = Held.Address; At + 8 <= End; At += 8) {
      uint64_t Word;
      std::memcpy(&Word, reinterpret_cast<const void *>(At), 8);
      if (const ForbiddenRange *Target = Forbidding(Word, Held, Targets, Memory)) {
        Found.push_back(Describe("the word at offset " + std::to_string(At - Held.Address) + " of " + Held.Holder(),
                                 Held, *Target, Word));
      }
    }
  }
  return Found;
}

}  // namespace emu
