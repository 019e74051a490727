#include "firmware/References.h"

#include "firmware/DefectLog.h"
#include "firmware/MemoryServices.h"

#include <algorithm>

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

std::vector<DanglingReference> ReferenceCheck::Find() const {
  // Kept on the thread from one boot to the next: the lists, not reallocated
  // for each report; emptied again before the call returns, so nothing of this
  // platform outlives it.
  thread_local std::vector<ForbiddenRange> Targets;
  thread_local std::vector<HeldPointer> Held;
  Targets.clear();
  for (const auto &Source : Targets_) {
    Source(Targets);
  }
  if (Targets.empty()) {
    return {};
  }
  Held.clear();
  for (const auto &Source : Holders_) {
    Source(Held);
  }
  auto Found = FindDanglingReferences(Held, Targets, Memory_);
  Targets.clear();
  Held.clear();
  return Found;
}

namespace {

std::string KeyOf(const DanglingReference &Reference) { return Reference.Holder + '\n' + Reference.Target; }

Defect AsDefect(const std::string &Moment, const DanglingReference &Reference) {
  return {Service::Count, Reference.Image, Moment + ", " + Reference.Holder + " points into " + Reference.Target,
          DefectKind::DanglingReference, Reference.Subject};
}

}  // namespace

void ReferenceCheck::Check(const std::string &Moment) {
  for (const auto &Reference : Find()) {
    std::string Key = KeyOf(Reference);
    if (std::find(Recorded_.begin(), Recorded_.end(), Key) == Recorded_.end()) {
      Log_.Record(AsDefect(Moment, Reference));
      Recorded_.push_back(std::move(Key));
    }
  }
}

void ReferenceCheck::AddUnrecorded(std::vector<Defect> &Defects) const {
  for (const auto &Reference : Find()) {
    if (std::find(Recorded_.begin(), Recorded_.end(), KeyOf(Reference)) == Recorded_.end()) {
      Defects.push_back(AsDefect("at the end of the boot", Reference));
    }
  }
}

}  // namespace emu
