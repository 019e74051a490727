#include "firmware/MemoryServices.h"

#include "firmware/PageArena.h"
#include "firmware/SmramArena.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace emu {
namespace {

constexpr uint64_t PageSize = 4096;

// The memory types a caller may ask for. Types from EfiMaxMemoryType up to
// the OEM range are reserved, and persistent or unaccepted memory is never
// handed out by the allocation services.
bool IsAllocatableType(EFI_MEMORY_TYPE Type) {
  const uint32_t Value = static_cast<uint32_t>(Type);
  if (Value >= EfiMaxMemoryType && Value < 0x70000000U) {
    return false;
  }
  return Type != EfiPersistentMemory && Type != EfiUnacceptedMemoryType && Type != EfiConventionalMemory;
}

}  // namespace

MemoryServices::~MemoryServices() {
  for (auto &[Address, Block] : Live_) {
    if (Block.Kind == AllocationKind::Pool) {
      std::free(reinterpret_cast<void *>(Address));
    } else if (Block.Kind == AllocationKind::SmramPool) {
      SmramArena::Instance().Free(Address, Block.Size);
    } else {
      PageArena::Instance().Free(Address, Block.Size / PageSize);
    }
  }
}

EFI_STATUS MemoryServices::AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer, ImageNumber Owner) {
  if (Buffer == nullptr) {
    Defect_("AllocatePool without a place for the buffer");
    return EFI_INVALID_PARAMETER;
  }
  if (!IsAllocatableType(Type)) {
    Defect_("AllocatePool of memory type " + std::to_string(Type));
    return EFI_INVALID_PARAMETER;
  }
  void *Block = std::malloc(Size == 0 ? 1 : Size);
  if (Block == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::memset(Block, FreshFill, Size);
  const auto Address = reinterpret_cast<uint64_t>(Block);
  Live_[Address] = Allocation{AllocationKind::Pool, Address, Size, Type, Owner, ++Sequence_, true};
  *Buffer = Block;
  return EFI_SUCCESS;
}

EFI_STATUS MemoryServices::FreePool(VOID *Buffer) {
  auto Block = Live_.find(reinterpret_cast<uint64_t>(Buffer));
  if (Buffer == nullptr || Block == Live_.end() || Block->second.Kind != AllocationKind::Pool) {
    Defect_(Buffer == nullptr ? "FreePool of NULL"
            : Block != Live_.end() && Block->second.Kind == AllocationKind::SmramPool
                ? "FreePool of SMM pool, which only SmmFreePool gives back"
                : "FreePool of a buffer that is not allocated pool");
    return EFI_INVALID_PARAMETER;
  }
  Block->second.Live = false;
  Freed_.push_back(Block->second);
  Live_.erase(Block);
  std::free(Buffer);
  return EFI_SUCCESS;
}

EFI_STATUS MemoryServices::AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                         EFI_PHYSICAL_ADDRESS *Memory, ImageNumber Owner) {
  if (Memory == nullptr) {
    Defect_("AllocatePages without a place for the address");
    return EFI_INVALID_PARAMETER;
  }
  if (Type >= MaxAllocateType || !IsAllocatableType(MemoryType)) {
    Defect_("AllocatePages with allocation type " + std::to_string(Type) + " and memory type " +
            std::to_string(MemoryType));
    return EFI_INVALID_PARAMETER;
  }
  if (Pages == 0 || Pages > (PageArena::Instance().End() - PageArena::Instance().Base()) / PageSize) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::optional<uint64_t> Address;
  switch (Type) {
    case AllocateAnyPages:
      Address = PageArena::Instance().AllocateBelow(Pages, ~uint64_t{0});
      break;
    case AllocateMaxAddress:
      Address = PageArena::Instance().AllocateBelow(Pages, *Memory);
      break;
    case AllocateAddress:
      if ((*Memory & (PageSize - 1)) != 0) {
        Defect_("AllocatePages at an address that is not page aligned");
        return EFI_INVALID_PARAMETER;
      }
      if (PageArena::Instance().AllocateAt(*Memory, Pages)) {
        Address = *Memory;
      }
      break;
    default:
      break;
  }
  if (!Address) {
    return Type == AllocateAnyPages ? EFI_OUT_OF_RESOURCES : EFI_NOT_FOUND;
  }
  std::memset(reinterpret_cast<void *>(*Address), FreshFill, Pages * PageSize);
  Live_[*Address] = Allocation{AllocationKind::Pages, *Address, Pages * PageSize, MemoryType, Owner, ++Sequence_, true};
  *Memory = *Address;
  return EFI_SUCCESS;
}

EFI_STATUS MemoryServices::FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  auto Block = Live_.find(Memory);
  if (Block == Live_.end() || Block->second.Kind != AllocationKind::Pages || Block->second.Size != Pages * PageSize) {
    Defect_("FreePages of pages that were not allocated as one block of that size");
    return (Memory & (PageSize - 1)) != 0 ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND;
  }
  Block->second.Live = false;
  Freed_.push_back(Block->second);
  Live_.erase(Block);
  PageArena::Instance().Free(Memory, Pages);
  return EFI_SUCCESS;
}

EFI_STATUS MemoryServices::AllocateSmramPool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer, ImageNumber Owner) {
  if (Buffer == nullptr) {
    Defect_("SmmAllocatePool without a place for the buffer");
    return EFI_INVALID_PARAMETER;
  }
  // SMM pool is code or data that stays for the life of the platform.
  if (Type != EfiRuntimeServicesCode && Type != EfiRuntimeServicesData) {
    Defect_("SmmAllocatePool of memory type " + std::to_string(Type));
    return EFI_INVALID_PARAMETER;
  }
  const std::optional<uint64_t> Address = SmramArena::Instance().Allocate(Size);
  if (!Address) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::memset(reinterpret_cast<void *>(*Address), FreshFill, Size);
  Live_[*Address] = Allocation{AllocationKind::SmramPool, *Address, Size, Type, Owner, ++Sequence_, true};
  *Buffer = reinterpret_cast<VOID *>(*Address);
  return EFI_SUCCESS;
}

EFI_STATUS MemoryServices::FreeSmramPool(VOID *Buffer) {
  auto Block = Live_.find(reinterpret_cast<uint64_t>(Buffer));
  if (Buffer == nullptr || Block == Live_.end() || Block->second.Kind != AllocationKind::SmramPool) {
    Defect_(Buffer == nullptr ? "SmmFreePool of NULL" : "SmmFreePool of a buffer that is not allocated SMM pool");
    return EFI_INVALID_PARAMETER;
  }
  Block->second.Live = false;
  Freed_.push_back(Block->second);
  SmramArena::Instance().Free(Block->first, Block->second.Size);
  Live_.erase(Block);
  return EFI_SUCCESS;
}

const Allocation *MemoryServices::Covering(uint64_t Address, uint64_t Length) const {
  auto Block = Live_.upper_bound(Address);
  if (Block == Live_.begin()) {
    return nullptr;
  }
  --Block;
  const Allocation &Candidate = Block->second;
  if (Address - Candidate.Address > Candidate.Size || Length > Candidate.Size - (Address - Candidate.Address)) {
    return nullptr;
  }
  return &Candidate;
}

std::vector<Allocation> MemoryServices::Map() const {
  std::vector<Allocation> All(Freed_);
  for (const auto &[Address, Block] : Live_) {
    All.push_back(Block);
  }
  std::sort(All.begin(), All.end(), [](const Allocation &A, const Allocation &B) { return A.Sequence < B.Sequence; });
  return All;
}

const Allocation *MemoryServices::Find(uint64_t Address) const {
  auto Block = Live_.find(Address);
  return Block == Live_.end() ? nullptr : &Block->second;
}

}  // namespace emu
