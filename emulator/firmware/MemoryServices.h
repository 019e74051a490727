// Pool and pages, with the record of every allocation. Pool comes from the
// host heap so the sanitizer sees overruns; pages come from an arena below
// 2 GiB so that an address limit below 4 GiB is really met.
//
// Page allocations have an inaccessible guard page either side (PageArena),
// so a write past them faults and is recorded instead of landing on the next
// live allocation.
//
// Each pool block carries its identity: a header before it (a signature and
// the allocation's number) and a guard after it, both checked when it is
// freed and at the end of the boot. A freed block is held back from reuse
// (filled, and poisoned in the sanitizer build) for the rest of the boot, up
// to QuarantineBytes, so a second FreePool of it is told from a FreePool of a
// later block, in the plain build as in the sanitizer build, and a pointer
// still leading into it is seen as dangling.
#pragma once

#include "firmware/Findings.h"
#include "firmware/GuardPages.h"
#include "firmware/References.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace emu {

class MemoryServices {
 public:
  using DefectSink = std::function<void(std::string)>;

  explicit MemoryServices(DefectSink Defect) : Defect_(std::move(Defect)) {
    // What a boot frees, without regrowing.
    Freed_.reserve(16);
    HeldBack_.reserve(16);
  }
  ~MemoryServices();
  MemoryServices(const MemoryServices &) = delete;
  MemoryServices &operator=(const MemoryServices &) = delete;

  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer, ImageNumber Owner);
  EFI_STATUS FreePool(VOID *Buffer);
  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                           EFI_PHYSICAL_ADDRESS *Memory, ImageNumber Owner);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
  // While fixed (ExitBootServices' notify functions run), every allocation
  // or free of pool or pages is a defect of the call that makes it: the
  // loader has taken the memory map it hands the operating system. SMRAM is
  // not in that map.
  void FixMap(bool Fixed) { MapFixed_ = Fixed; }
  // Pool in SMRAM, for SmmAllocatePool and SmmFreePool.
  EFI_STATUS AllocateSmramPool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer, ImageNumber Owner);
  EFI_STATUS FreeSmramPool(VOID *Buffer);

  // Every allocation of the boot, freed ones included, in allocation order,
  // and how many there are (a number that grows with each allocation).
  std::vector<Allocation> Map() const;
  size_t Allocations() const { return Live_.size() + Freed_.size(); }
  const std::map<uint64_t, Allocation> &Live() const { return Live_; }  // by address
  const Allocation *Find(uint64_t Address) const;        // the live allocation that starts at Address
  const Allocation *Containing(uint64_t Address) const;  // the live allocation that holds Address
  // The live allocation that holds all of [Address, Address + Length).
  const Allocation *Covering(uint64_t Address, uint64_t Length) const;

  // Freed memory no pointer may lead into: pool held back from reuse, and
  // freed pages (unless an allocation has taken them again).
  void FreedRanges(std::vector<ForbiddenRange> &Ranges) const;
  // Live pool blocks whose header or guard has been overwritten.
  std::vector<Defect> DamagedBlocks() const;
  // Accesses that reached a guard page of a page allocation, live or freed
  // since, in the order of the allocations.
  struct PageOverrun {
    Allocation Block;
    GuardHit Hit;
  };
  std::vector<PageOverrun> PageOverruns() const;

  // The service call under way, for the allocations' Call; none leaves it 0.
  std::function<uint64_t()> CurrentCall;

  // Fill byte for new pool and pages: firmware memory is not zeroed.
  static constexpr uint8_t FreshFill = 0xAF;
  // Fill byte of freed pool while it is held back.
  static constexpr uint8_t FreedFill = 0xDF;
  static constexpr uint64_t QuarantineBytes = 64ull << 20;
  // The most pool one allocation can have, as on a board of modest memory.
  static constexpr uint64_t PoolLimit = 256ull << 20;

 private:
  std::string Damage(const Allocation &Block) const;  // empty when header and guard are intact
  void CheckMapChange(const char *Change);
  void CollectOverruns(const Allocation &Block, std::vector<PageOverrun> &Found) const;
  void HoldBack(const Allocation &Block);

  DefectSink Defect_;
  std::map<uint64_t, Allocation> Live_;
  std::vector<Allocation> Freed_;
  std::vector<PageOverrun> FreedOverruns_;  // found when their pages were freed
  // Freed pool not yet given back to the heap, in the order it was freed: a
  // boot frees a few dozen blocks, so a search is a short scan.
  std::vector<Allocation> HeldBack_;
  uint64_t HeldBackBytes_ = 0;
  uint64_t Sequence_ = 0;
  bool MapFixed_ = false;
};

}  // namespace emu
