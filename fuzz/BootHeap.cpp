#include "BootHeap.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#define DPD_BOOT_HEAP_ACTIVE 1
#endif
#endif

#ifdef DPD_BOOT_HEAP_ACTIVE
#define HEAP_POISON(Address, Size) __asan_poison_memory_region(Address, Size)
#define HEAP_UNPOISON(Address, Size) __asan_unpoison_memory_region(Address, Size)
// Headers and free-list links live in poisoned memory; only these functions
// read and write them.
#define HEAP_INTERNAL __attribute__((no_sanitize("address")))
#else
#define HEAP_POISON(Address, Size) ((void)(Address), (void)(Size))
#define HEAP_UNPOISON(Address, Size) ((void)(Address), (void)(Size))
#define HEAP_INTERNAL
#endif

namespace dpdfuzz {

namespace {
constexpr uint32_t LiveBlock = 0x4C495645;   // handed out by new
constexpr uint32_t LiveArray = 0x4C495641;   // handed out by new[]
constexpr uint32_t FreedBlock = 0x46524545;  // given back, not yet handed out again
}  // namespace

// Before every block, always poisoned. While the block is freed, the first
// eight bytes of its space link it to the next freed block of its class.
struct BootHeap::Header {
  uint32_t Class;    // the block's span, header included, in granules
  uint32_t Size;     // as asked for
  uint32_t State;
  uint32_t FreedIn;  // the boot that freed it
};

BootHeap::Header *&BootHeap::NextFreed(Header *Block) {
  static_assert(sizeof(Header) == Granule, "a block's space starts one granule after its header");
  return *reinterpret_cast<Header **>(Block + 1);
}

BootHeap::BootHeap(size_t RegionBytes, uint32_t ReuseAfter) : RegionBytes_(RegionBytes), ReuseAfter_(ReuseAfter) {
  void *Region = mmap(nullptr, RegionBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (Region == MAP_FAILED) {
    RegionBytes_ = 0;  // no room: every request goes to the allocator beneath
    return;
  }
  Base_ = Cursor_ = reinterpret_cast<uintptr_t>(Region);
  HEAP_POISON(Region, RegionBytes);
#ifdef DPD_BOOT_HEAP_ACTIVE
  // The blocks hold pointers to what the sanitizer's allocator handed out
  // (pool blocks, large buffers): the leak checker must see them.
  __lsan_register_root_region(Region, RegionBytes);
#endif
}

BootHeap::~BootHeap() {
  if (Base_ == 0) {
    return;
  }
  auto *Region = reinterpret_cast<void *>(Base_);
#ifdef DPD_BOOT_HEAP_ACTIVE
  __lsan_unregister_root_region(Region, RegionBytes_);
#endif
  HEAP_UNPOISON(Region, RegionBytes_);
  munmap(Region, RegionBytes_);
}

void BootHeap::Abort(const char *What, const void *Block) {
  (void)std::fprintf(stderr, "boot heap: %s: %p\n", What, Block);
#ifdef DPD_BOOT_HEAP_ACTIVE
  __sanitizer_print_stack_trace();
#endif
  std::abort();
}

HEAP_INTERNAL void *BootHeap::Take(size_t Size, bool Array) {
  if (Size > MaxBlock) {
    return nullptr;
  }
  const size_t Need = (sizeof(Header) + (Size == 0 ? 1 : Size) + Granule - 1) / Granule * Granule;
  const size_t Class = Need / Granule;
  Header *Block = Oldest_[Class];
  if (Block != nullptr && Generation_ - Block->FreedIn >= ReuseAfter_) {
    Oldest_[Class] = NextFreed(Block);
    if (Oldest_[Class] == nullptr) {
      Newest_[Class] = nullptr;
    }
  } else {
    if (RegionBytes_ - (Cursor_ - Base_) < Need) {
      return nullptr;
    }
    Block = reinterpret_cast<Header *>(Cursor_);
    Cursor_ += Need;
  }
  *Block = {static_cast<uint32_t>(Class), static_cast<uint32_t>(Size), Array ? LiveArray : LiveBlock, 0};
  void *Space = Block + 1;
  HEAP_UNPOISON(Space, Size);
  // What the sanitizer's allocator fills a new block with: code that reads
  // what it never wrote sees the same bytes with either allocator.
  std::memset(Space, 0xBE, Size);
  return Space;
}

HEAP_INTERNAL void BootHeap::Give(void *Space, size_t Size, bool Array) {
  auto *Block = static_cast<Header *>(Space) - 1;
  const auto Address = reinterpret_cast<uintptr_t>(Block);
  // Anything else this heap owns that is no block fails the state's check.
  if (Address < Base_) {
    Abort("a free of a block never handed out", Space);
  }
  if (Block->State != LiveBlock && Block->State != LiveArray) {
    Abort(Block->State == FreedBlock ? "a second free of a block" : "a free of a block never handed out", Space);
  }
  if ((Block->State == LiveArray) != Array) {
    Abort(Array ? "delete[] of a block new made" : "delete of a block new[] made", Space);
  }
  if (Size != 0 && Size != Block->Size) {
    Abort("a sized delete of the wrong size", Space);
  }
  // Poisoned, the block's old pointers keep nothing reachable for the leak
  // checker either.
  HEAP_POISON(Space, Block->Class * Granule - sizeof(Header));
  Block->State = FreedBlock;
  Block->FreedIn = Generation_;
  NextFreed(Block) = nullptr;
  if (Newest_[Block->Class] != nullptr) {
    NextFreed(Newest_[Block->Class]) = Block;
  } else {
    Oldest_[Block->Class] = Block;
  }
  Newest_[Block->Class] = Block;
}

namespace {

// The process's heap, made by the first scope and never taken down: blocks
// of it outlive every boot in the fuzzer's caches, to the process's exit.
std::atomic<BootHeap *> ProcessHeap{nullptr};
alignas(BootHeap) unsigned char ProcessHeapStorage[sizeof(BootHeap)];
constexpr size_t ProcessRegionBytes = size_t{16} << 20;
// Boots that pass before a freed block is handed out again.
constexpr uint32_t ProcessReuseAfter = 8;

thread_local BootHeap *Active = nullptr;
thread_local bool OwnerThread = false;

bool Disabled() {
  const char *Setting = std::getenv("DPD_BOOT_HEAP");
  return Setting != nullptr && std::strcmp(Setting, "off") == 0;
}

}  // namespace

BootHeap *BootHeapScope::Heap() { return ProcessHeap.load(std::memory_order_acquire); }

BootHeapScope::BootHeapScope() {
#ifdef DPD_BOOT_HEAP_ACTIVE
  if (Active != nullptr) {
    return;
  }
  static const bool Off = Disabled();
  if (Off) {
    return;
  }
  BootHeap *Heap = ProcessHeap.load(std::memory_order_acquire);
  if (Heap == nullptr) {
    Heap = new (ProcessHeapStorage) BootHeap(ProcessRegionBytes, ProcessReuseAfter);
    OwnerThread = true;
    ProcessHeap.store(Heap, std::memory_order_release);
  }
  if (!OwnerThread) {
    return;  // the heap is another thread's: this one keeps the sanitizer's
  }
  Active = Heap;
  Outermost_ = true;
#endif
}

BootHeapScope::~BootHeapScope() {
  if (Outermost_) {
    Active->EndBoot();
    Active = nullptr;
  }
}

}  // namespace dpdfuzz

#ifdef DPD_BOOT_HEAP_ACTIVE

// operator new and delete of the program. The aligned forms stay the
// sanitizer's: they are made and given back as a pair there.
namespace {

void *Allocate(size_t Size, bool Array) noexcept {
  if (dpdfuzz::Active != nullptr) {
    if (void *Block = dpdfuzz::Active->Take(Size, Array)) {
      return Block;
    }
  }
  return std::malloc(Size == 0 ? 1 : Size);
}

void Free(void *Block, size_t Size, bool Array) noexcept {
  if (Block == nullptr) {
    return;
  }
  dpdfuzz::BootHeap *Heap = dpdfuzz::ProcessHeap.load(std::memory_order_acquire);
  if (Heap != nullptr && Heap->Owns(Block)) {
    if (!dpdfuzz::OwnerThread) {
      dpdfuzz::BootHeap::Abort("a block freed on a thread other than the boots'", Block);
    }
    Heap->Give(Block, Size, Array);
    return;
  }
  std::free(Block);
}

void *AllocateOrThrow(size_t Size, bool Array) {
  if (void *Block = Allocate(Size, Array)) {
    return Block;
  }
  throw std::bad_alloc();
}

}  // namespace

void *operator new(size_t Size) { return AllocateOrThrow(Size, false); }
void *operator new[](size_t Size) { return AllocateOrThrow(Size, true); }
void *operator new(size_t Size, const std::nothrow_t &) noexcept { return Allocate(Size, false); }
void *operator new[](size_t Size, const std::nothrow_t &) noexcept { return Allocate(Size, true); }
void operator delete(void *Block) noexcept { Free(Block, 0, false); }
void operator delete[](void *Block) noexcept { Free(Block, 0, true); }
void operator delete(void *Block, size_t Size) noexcept { Free(Block, Size, false); }
void operator delete[](void *Block, size_t Size) noexcept { Free(Block, Size, true); }
void operator delete(void *Block, const std::nothrow_t &) noexcept { Free(Block, 0, false); }
void operator delete[](void *Block, const std::nothrow_t &) noexcept { Free(Block, 0, true); }

#endif
