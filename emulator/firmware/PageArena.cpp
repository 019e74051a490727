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
  // Free pages are poisoned so that a use after FreePages is reported.
  EMU_POISON(Base_, ArenaBytes);
}

std::optional<uint64_t> PageArena::AllocateBelow(uint64_t Pages, uint64_t Limit) {
  std::lock_guard Guard(Lock_);
  // The first address past the limit, rounded down to a page; no limit at all
  // when it is the top of the address space.
  const uint64_t LimitEnd = Limit == ~uint64_t{0} ? ~(PageSize - 1) : (Limit + 1) & ~(PageSize - 1);
  for (auto Run = FreeRuns_.rbegin(); Run != FreeRuns_.rend(); ++Run) {
    const uint64_t RunEnd = Run->first + Run->second * PageSize;
    const uint64_t End = std::min(RunEnd, LimitEnd);
    if (End < Run->first + Pages * PageSize) {
      continue;
    }
    const uint64_t Address = End - Pages * PageSize;
    const uint64_t RunStart = Run->first;
    FreeRuns_.erase(RunStart);
    if (Address > RunStart) {
      FreeRuns_[RunStart] = (Address - RunStart) / PageSize;
    }
    if (End < RunEnd) {
      FreeRuns_[End] = (RunEnd - End) / PageSize;
    }
    EMU_UNPOISON(Address, Pages * PageSize);
    return Address;
  }
  return std::nullopt;
}

bool PageArena::AllocateAt(uint64_t Address, uint64_t Pages) {
  std::lock_guard Guard(Lock_);
  auto Run = FreeRuns_.upper_bound(Address);
  if (Run == FreeRuns_.begin()) {
    return false;
  }
  --Run;
  const uint64_t RunStart = Run->first;
  const uint64_t RunEnd = RunStart + Run->second * PageSize;
  const uint64_t End = Address + Pages * PageSize;
  if (End > RunEnd) {
    return false;
  }
  FreeRuns_.erase(Run);
  if (Address > RunStart) {
    FreeRuns_[RunStart] = (Address - RunStart) / PageSize;
  }
  if (End < RunEnd) {
    FreeRuns_[End] = (RunEnd - End) / PageSize;
  }
  EMU_UNPOISON(Address, Pages * PageSize);
  return true;
}

void PageArena::Free(uint64_t Address, uint64_t Pages) {
  std::lock_guard Guard(Lock_);
  EMU_POISON(Address, Pages * PageSize);
  uint64_t Start = Address;
  uint64_t Count = Pages;
  auto Next = FreeRuns_.find(Address + Pages * PageSize);
  if (Next != FreeRuns_.end()) {
    Count += Next->second;
    FreeRuns_.erase(Next);
  }
  auto Previous = FreeRuns_.lower_bound(Address);
  if (Previous != FreeRuns_.begin()) {
    --Previous;
    if (Previous->first + Previous->second * PageSize == Address) {
      Start = Previous->first;
      Count += Previous->second;
      FreeRuns_.erase(Previous);
    }
  }
  FreeRuns_[Start] = Count;
}

}  // namespace emu
