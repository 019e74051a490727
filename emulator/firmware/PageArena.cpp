#include "firmware/PageArena.h"

#include "firmware/AsanPoison.h"

#include <sys/mman.h>

#include <stdexcept>

namespace emu {
namespace {
constexpr uint64_t PageSize = 4096;
constexpr uint64_t ArenaBytes = 256ull << 20;
}  // namespace

PageArena &PageArena::Instance() {
  static PageArena *Arena = new PageArena();
  return *Arena;
}

PageArena::PageArena() : Size_(ArenaBytes) {
  void *Mapping = mmap(nullptr, ArenaBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT | MAP_NORESERVE, -1, 0);
  if (Mapping == MAP_FAILED) {
    throw std::runtime_error("cannot reserve the page arena below 2 GiB");
  }
  Base_ = reinterpret_cast<uint64_t>(Mapping);
  FreeRuns_[Base_] = ArenaBytes / PageSize;
  Guards_ = std::make_unique<GuardPages>(Base_, ArenaBytes);
  // Free pages are poisoned so that a use after FreePages is reported.
  EMU_PREFER_HUGE_MARKS(Base_, ArenaBytes);
  EMU_POISON(Base_, ArenaBytes);
}

bool PageArena::Take(uint64_t Start, uint64_t Pages) {
  auto Run = FreeRuns_.upper_bound(Start);
  if (Run == FreeRuns_.begin()) {
    return false;
  }
  --Run;
  const uint64_t RunStart = Run->first;
  const uint64_t RunEnd = RunStart + Run->second * PageSize;
  const uint64_t End = Start + Pages * PageSize;
  if (End > RunEnd) {
    return false;
  }
  FreeRuns_.erase(Run);
  if (Start > RunStart) {
    FreeRuns_[RunStart] = (Start - RunStart) / PageSize;
  }
  if (End < RunEnd) {
    FreeRuns_[End] = (RunEnd - End) / PageSize;
  }
  // The guards are not poisoned: the sanitizer would report an access to
  // them before the processor faults, and the fault is what names the
  // allocation.
  EMU_UNPOISON(Start, Pages * PageSize);
  Guards_->Open(Start + PageSize, Pages - 2);
  Guards_->Arm(Start);
  Guards_->Arm(End - PageSize);
  return true;
}

std::optional<uint64_t> PageArena::AllocateBelow(uint64_t Pages, uint64_t Limit) {
  std::lock_guard Guard(Lock_);
  // The first address past the limit, rounded down to a page; no limit at all
  // when it is the top of the address space.
  const uint64_t LimitEnd = Limit == ~uint64_t{0} ? ~(PageSize - 1) : (Limit + 1) & ~(PageSize - 1);
  for (auto Run = FreeRuns_.rbegin(); Run != FreeRuns_.rend(); ++Run) {
    const uint64_t RunStart = Run->first;
    const uint64_t RunEnd = RunStart + Run->second * PageSize;
    // The allocation ends at or below the limit; its upper guard may lie past it.
    const uint64_t End = std::min(RunEnd - PageSize, LimitEnd);
    if (Run->second < Pages + 2 || End < RunStart + (Pages + 1) * PageSize) {
      continue;
    }
    const uint64_t Address = End - Pages * PageSize;
    Take(Address - PageSize, Pages + 2);
    return Address;
  }
  return std::nullopt;
}

bool PageArena::AllocateAt(uint64_t Address, uint64_t Pages) {
  std::lock_guard Guard(Lock_);
  if (Address < Base_ + PageSize) {
    return false;
  }
  return Take(Address - PageSize, Pages + 2);
}

void PageArena::Free(uint64_t Address, uint64_t Pages) {
  std::lock_guard Guard(Lock_);
  const uint64_t Start = Address - PageSize;
  const uint64_t Count = Pages + 2;
  Guards_->Release(Start);
  Guards_->Release(Address + Pages * PageSize);
  EMU_POISON(Start, Count * PageSize);
  uint64_t RunStart = Start;
  uint64_t RunPages = Count;
  auto Next = FreeRuns_.find(Start + Count * PageSize);
  if (Next != FreeRuns_.end()) {
    RunPages += Next->second;
    FreeRuns_.erase(Next);
  }
  auto Before = FreeRuns_.lower_bound(Start);
  if (Before != FreeRuns_.begin()) {
    --Before;
    if (Before->first + Before->second * PageSize == Start) {
      RunStart = Before->first;
      RunPages += Before->second;
      FreeRuns_.erase(Before);
    }
  }
  FreeRuns_[RunStart] = RunPages;
}

}  // namespace emu
