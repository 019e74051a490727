#include "firmware/SmramArena.h"

#include "firmware/AsanPoison.h"

#include <sys/mman.h>

#include <stdexcept>

namespace emu {
namespace {
constexpr uint64_t ArenaBytes = 64ull << 20;
constexpr uint64_t Granule = 16;
constexpr uint64_t Gap = 16;
}  // namespace

SmramArena &SmramArena::Instance() {
  static SmramArena *Arena = new SmramArena();
  return *Arena;
}

SmramArena::SmramArena() : Size_(ArenaBytes) {
  void *Mapping = mmap(nullptr, ArenaBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT | MAP_NORESERVE, -1, 0);
  if (Mapping == MAP_FAILED) {
    throw std::runtime_error("cannot reserve SMRAM below 2 GiB");
  }
  Base_ = reinterpret_cast<uint64_t>(Mapping);
  FreeRuns_[Base_] = ArenaBytes;
  EMU_PREFER_HUGE_MARKS(Base_, ArenaBytes);
  EMU_POISON(Base_, ArenaBytes);
}

uint64_t SmramArena::Footprint(uint64_t Bytes) {
  return ((Bytes == 0 ? 1 : Bytes) + Granule - 1) / Granule * Granule + Gap;
}

std::optional<uint64_t> SmramArena::Allocate(uint64_t Bytes) {
  if (Bytes > ArenaBytes) {
    return std::nullopt;
  }
  const uint64_t Needed = Footprint(Bytes);
  std::lock_guard Guard(Lock_);
  for (auto Run = FreeRuns_.begin(); Run != FreeRuns_.end(); ++Run) {
    if (Run->second < Needed) {
      continue;
    }
    const uint64_t Address = Run->first;
    const uint64_t Left = Run->second - Needed;
    FreeRuns_.erase(Run);
    if (Left != 0) {
      FreeRuns_[Address + Needed] = Left;
    }
    EMU_UNPOISON(Address, Bytes);
    return Address;
  }
  return std::nullopt;
}

void SmramArena::Free(uint64_t Address, uint64_t Bytes) {
  uint64_t Start = Address;
  uint64_t Length = Footprint(Bytes);
  std::lock_guard Guard(Lock_);
  EMU_POISON(Address, Length);
  auto Next = FreeRuns_.find(Address + Length);
  if (Next != FreeRuns_.end()) {
    Length += Next->second;
    FreeRuns_.erase(Next);
  }
  auto Previous = FreeRuns_.lower_bound(Address);
  if (Previous != FreeRuns_.begin()) {
    --Previous;
    if (Previous->first + Previous->second == Address) {
      Start = Previous->first;
      Length += Previous->second;
      FreeRuns_.erase(Previous);
    }
  }
  FreeRuns_[Start] = Length;
}

}  // namespace emu
