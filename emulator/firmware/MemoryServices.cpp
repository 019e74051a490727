#include "firmware/MemoryServices.h"

#include "firmware/AsanPoison.h"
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

// Before each pool block: what it is and which allocation it was. After it:
// a guard that a write past its end overwrites.
struct PoolHeader {
  uint64_t Signature;
  uint64_t Sequence;
};
static_assert(sizeof(PoolHeader) == 16, "the header keeps the block 16-byte aligned");
constexpr uint64_t LiveSignature = 0x4B4C424C4F4F5045ull;   // "EPOOLBLK"
constexpr uint64_t FreedSignature = 0x44455246454C4F50ull;  // "POLEFRED"
constexpr uint64_t GuardPattern = 0xD6D6C4C4B2B2A0A0ull;
constexpr uint64_t GuardSize = sizeof(GuardPattern);

PoolHeader *HeaderOf(uint64_t Address) { return reinterpret_cast<PoolHeader *>(Address - sizeof(PoolHeader)); }
void *StartOf(uint64_t Address) { return HeaderOf(Address); }
uint64_t BytesOf(uint64_t Size) { return sizeof(PoolHeader) + Size + GuardSize; }

void ReleaseToHeap(const Allocation &Block) {
  EMU_UNPOISON(Block.Address - sizeof(PoolHeader), BytesOf(Block.Size));
  std::free(StartOf(Block.Address));
}

std::string Describe(const Allocation &Block) {
  return std::to_string(Block.Size) + (Block.Kind == AllocationKind::Pool ? " bytes of pool" : " bytes of pages") +
         " allocated by " + (Block.Owner == OutsideImages ? std::string("the platform") : "image #" + std::to_string(Block.Owner));
}

}  // namespace

void MemoryServices::CheckMapChange(const char *Change) {
  if (MapFixed_) {
    Defect_(std::string(Change) + " inside an ExitBootServices notification: the memory map must not change once "
            "ExitBootServices has begun");
  }
}

MemoryServices::~MemoryServices() {
  for (auto &[Address, Block] : Live_) {
    if (Block.Kind == AllocationKind::Pool) {
      ReleaseToHeap(Block);
    } else if (Block.Kind == AllocationKind::SmramPool) {
      SmramArena::Instance().Free(Address, Block.Size);
    } else {
      PageArena::Instance().Free(Address, Block.Size / PageSize);
    }
  }
  for (auto &Block : HeldBack_) {
    ReleaseToHeap(Block);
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
  if (Size > PoolLimit) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto *Start = static_cast<uint8_t *>(std::malloc(BytesOf(Size)));
  if (Start == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  const auto Address = reinterpret_cast<uint64_t>(Start + sizeof(PoolHeader));
  const PoolHeader Header{LiveSignature, ++Sequence_};
  std::memcpy(Start, &Header, sizeof(Header));
  std::memset(Start + sizeof(PoolHeader), FreshFill, Size);
  std::memcpy(Start + sizeof(PoolHeader) + Size, &GuardPattern, GuardSize);
  EMU_POISON(Start, sizeof(PoolHeader));
  EMU_POISON(Address + Size, GuardSize);
  Live_[Address] = Allocation{AllocationKind::Pool, Address, Size, Type, Owner, Sequence_, true,
                               CurrentCall ? CurrentCall() : 0};
  *Buffer = reinterpret_cast<VOID *>(Address);
  CheckMapChange("pool allocated");
  return EFI_SUCCESS;
}

std::string MemoryServices::Damage(const Allocation &Block) const {
  EMU_UNPOISON(Block.Address - sizeof(PoolHeader), sizeof(PoolHeader));
  EMU_UNPOISON(Block.Address + Block.Size, GuardSize);
  PoolHeader Header;
  std::memcpy(&Header, HeaderOf(Block.Address), sizeof(Header));
  uint64_t Guard;
  std::memcpy(&Guard, reinterpret_cast<const void *>(Block.Address + Block.Size), GuardSize);
  EMU_POISON(Block.Address - sizeof(PoolHeader), sizeof(PoolHeader));
  EMU_POISON(Block.Address + Block.Size, GuardSize);
  std::string What;
  if (Header.Signature != LiveSignature || Header.Sequence != Block.Sequence) {
    What = "the bytes before " + Describe(Block) + " were overwritten";
  }
  if (Guard != GuardPattern) {
    What += (What.empty() ? "" : "; ") + std::string("bytes past the end of ") + Describe(Block) + " were overwritten";
  }
  return What;
}

void MemoryServices::HoldBack(const Allocation &Block) {
  EMU_UNPOISON(Block.Address - sizeof(PoolHeader), sizeof(PoolHeader));
  const PoolHeader Header{FreedSignature, Block.Sequence};
  std::memcpy(HeaderOf(Block.Address), &Header, sizeof(Header));
  std::memset(reinterpret_cast<void *>(Block.Address), FreedFill, Block.Size);
  EMU_POISON(Block.Address - sizeof(PoolHeader), BytesOf(Block.Size));
  HeldBack_.push_back(Block);
  HeldBackBytes_ += Block.Size;
  // The oldest blocks go back to the heap once the budget is spent; only then
  // can their addresses come round again.
  size_t Released = 0;
  while (HeldBackBytes_ > QuarantineBytes) {
    HeldBackBytes_ -= HeldBack_[Released].Size;
    ReleaseToHeap(HeldBack_[Released++]);
  }
  HeldBack_.erase(HeldBack_.begin(), HeldBack_.begin() + static_cast<std::ptrdiff_t>(Released));
}

EFI_STATUS MemoryServices::FreePool(VOID *Buffer) {
  const auto Address = reinterpret_cast<uint64_t>(Buffer);
  auto Block = Live_.find(Address);
  if (Buffer == nullptr || Block == Live_.end() || Block->second.Kind != AllocationKind::Pool) {
    if (Buffer == nullptr) {
      Defect_("FreePool of NULL");
    } else if (Block != Live_.end() && Block->second.Kind == AllocationKind::SmramPool) {
      Defect_("FreePool of SMM pool, which only SmmFreePool gives back");
    } else if (auto Freed = std::find_if(HeldBack_.begin(), HeldBack_.end(),
                                         [Address](const Allocation &Held) { return Held.Address == Address; });
               Freed != HeldBack_.end()) {
      Defect_("FreePool of a buffer freed before (" + Describe(*Freed) + ")");
    } else if (const Allocation *Holder = Containing(Address); Holder != nullptr && Holder->Kind == AllocationKind::Pool) {
      Defect_("FreePool of an address inside a pool block (" + Describe(*Holder) + ")");
    } else {
      Defect_("FreePool of a buffer that is not allocated pool");
    }
    return EFI_INVALID_PARAMETER;
  }
  if (std::string What = Damage(Block->second); !What.empty()) {
    Defect_("FreePool found that " + What);
  }
  Block->second.Live = false;
  Freed_.push_back(Block->second);
  const Allocation Freed = Block->second;
  Live_.erase(Block);
  HoldBack(Freed);
  CheckMapChange("pool freed");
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
  Live_[*Address] = Allocation{AllocationKind::Pages, *Address, Pages * PageSize, MemoryType, Owner, ++Sequence_, true,
                               CurrentCall ? CurrentCall() : 0};
  *Memory = *Address;
  CheckMapChange("pages allocated");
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
  CollectOverruns(Block->second, FreedOverruns_);
  Live_.erase(Block);
  PageArena::Instance().Free(Memory, Pages);
  CheckMapChange("pages freed");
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
  Live_[*Address] = Allocation{AllocationKind::SmramPool, *Address, Size, Type, Owner, ++Sequence_, true,
                               CurrentCall ? CurrentCall() : 0};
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

const Allocation *MemoryServices::Containing(uint64_t Address) const {
  auto Block = Live_.upper_bound(Address);
  if (Block == Live_.begin()) {
    return nullptr;
  }
  --Block;
  return Address - Block->first < std::max<uint64_t>(Block->second.Size, 1) ? &Block->second : nullptr;
}

void MemoryServices::FreedRanges(std::vector<ForbiddenRange> &Ranges) const {
  for (const auto &Block : HeldBack_) {
    Ranges.push_back({Block.Address, std::max<uint64_t>(Block.Size, 1),
                      [Held = &Block] { return "freed pool (" + Describe(*Held) + ")"; }, Block.Owner, false, {}});
  }
  for (const auto &Block : Freed_) {
    if (Block.Kind == AllocationKind::Pages) {
      Ranges.push_back({Block.Address, Block.Size,
                        [Held = &Block] { return "freed pages (" + Describe(*Held) + ")"; }, Block.Owner, true,
                        {}});
    }
  }
}

void MemoryServices::CollectOverruns(const Allocation &Block, std::vector<PageOverrun> &Found) const {
  const uint64_t Pages = Block.Size / PageSize;
  for (uint64_t Guard : {PageArena::GuardBelow(Block.Address), PageArena::GuardAbove(Block.Address, Pages)}) {
    if (auto Hit = PageArena::Instance().HitOn(Guard)) {
      Found.push_back({Block, *Hit});
    }
  }
}

std::vector<MemoryServices::PageOverrun> MemoryServices::PageOverruns() const {
  std::vector<PageOverrun> Found = FreedOverruns_;
  for (const auto &[Address, Block] : Live_) {
    if (Block.Kind == AllocationKind::Pages) {
      CollectOverruns(Block, Found);
    }
  }
  std::sort(Found.begin(), Found.end(),
            [](const PageOverrun &A, const PageOverrun &B) { return A.Block.Sequence < B.Block.Sequence; });
  return Found;
}

std::vector<Defect> MemoryServices::DamagedBlocks() const {
  std::vector<Defect> Found;
  for (const auto &[Address, Block] : Live_) {
    if (Block.Kind != AllocationKind::Pool) {
      continue;
    }
    if (std::string What = Damage(Block); !What.empty()) {
      Found.push_back({Service::Count, Block.Owner, "at the end of the boot, " + What, DefectKind::PoolCorruption,
                       Address});
    }
  }
  return Found;
}

}  // namespace emu
