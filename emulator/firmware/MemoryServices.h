// Pool and pages, with the record of every allocation. Pool comes from the
// host heap so the sanitizer sees overruns; pages come from an arena below
// 2 GiB so that an address limit below 4 GiB is really met.
#pragma once

#include "firmware/Findings.h"

#include <functional>
#include <map>
#include <vector>

namespace emu {

class MemoryServices {
 public:
  using DefectSink = std::function<void(std::string)>;

  explicit MemoryServices(DefectSink Defect) : Defect_(std::move(Defect)) {}
  ~MemoryServices();
  MemoryServices(const MemoryServices &) = delete;
  MemoryServices &operator=(const MemoryServices &) = delete;

  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer, ImageNumber Owner);
  EFI_STATUS FreePool(VOID *Buffer);
  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                           EFI_PHYSICAL_ADDRESS *Memory, ImageNumber Owner);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
  // Pool in SMRAM, for SmmAllocatePool and SmmFreePool.
  EFI_STATUS AllocateSmramPool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer, ImageNumber Owner);
  EFI_STATUS FreeSmramPool(VOID *Buffer);

  // Every allocation of the boot, freed ones included, in allocation order.
  std::vector<Allocation> Map() const;
  const Allocation *Find(uint64_t Address) const;  // the live allocation that starts at Address
  // The live allocation that holds all of [Address, Address + Length).
  const Allocation *Covering(uint64_t Address, uint64_t Length) const;

  // Fill byte for new pool and pages: firmware memory is not zeroed.
  static constexpr uint8_t FreshFill = 0xAF;

 private:
  DefectSink Defect_;
  std::map<uint64_t, Allocation> Live_;
  std::vector<Allocation> Freed_;
  uint64_t Sequence_ = 0;
};

}  // namespace emu
