// The boot fuzzer's heap for the C++ objects of one boot: the platform, its
// firmware's records, the judge's facts. Under the address sanitizer a boot's
// hundred and fifty new/delete pairs through the sanitizer's allocator (a
// stack unwound and stored for each, every block cold out of a 256 MB
// quarantine) cost a third of a fuzzed boot. This heap keeps the checks that
// find faults and drops the rest:
//   - a block's header and the space to the next block are poisoned, so a
//     write or read past either end stops at the access;
//   - a freed block is poisoned and handed out again only after ReuseAfter
//     more boots have ended, so a use after free in the boot that freed it,
//     or in the next few, stops at the access;
//   - a free of a block not handed out, a second free, a sized delete of the
//     wrong size and a free on another thread are reported and abort.
// What it drops: the allocation and free stacks in a report (run the input
// again with DPD_BOOT_HEAP=off for the sanitizer's own report) and the leak
// check of its own blocks. Blocks larger than MaxBlock, and all allocations
// outside a boot, are the sanitizer's as before.
//
// In builds without the address sanitizer the heap is not used: a scope does
// nothing and operator new stays the library's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dpdfuzz {

class BootHeap {
 public:
  static constexpr size_t MaxBlock = 4096;  // larger requests: not from this heap

  // RegionBytes: the address space reserved for blocks (page multiple).
  BootHeap(size_t RegionBytes, uint32_t ReuseAfter);
  ~BootHeap();
  BootHeap(const BootHeap &) = delete;
  BootHeap &operator=(const BootHeap &) = delete;

  // A block of Size bytes, 16-byte aligned, for new (or new[]); NULL when
  // this heap has none (too large, or the region is used up).
  void *Take(size_t Size, bool Array = false);
  bool Owns(const void *Block) const {
    const auto Address = reinterpret_cast<uintptr_t>(Block);
    return Address >= Base_ && Address < Base_ + RegionBytes_;
  }
  // Gives back a block Take handed out, for delete (or delete[]); Size is
  // the sized delete's, or 0. Anything else is reported and aborts.
  void Give(void *Block, size_t Size = 0, bool Array = false);
  // One boot ended: blocks freed ReuseAfter boots ago may be handed out again.
  void EndBoot() { Generation_++; }

  size_t BytesCarved() const { return Cursor_ - Base_; }

  // Reports a misuse with the stack it came from, and stops.
  [[noreturn]] static void Abort(const char *What, const void *Block);

 private:
  struct Header;
  static Header *&NextFreed(Header *Block);
  static constexpr size_t Granule = 16;
  static constexpr size_t Classes = (MaxBlock + Granule) / Granule + 1;


  uintptr_t Base_ = 0;
  size_t RegionBytes_ = 0;
  uintptr_t Cursor_ = 0;
  uint32_t ReuseAfter_ = 0;
  uint32_t Generation_ = 0;
  // Per size class, the freed blocks, oldest first.
  Header *Oldest_[Classes] = {};
  Header *Newest_[Classes] = {};
};

// While a scope lives, operator new on its thread takes from the process's
// boot heap; its end ends a boot. The first scope creates the heap, unless
// DPD_BOOT_HEAP=off is set; a scope inside another does nothing.
class BootHeapScope {
 public:
  BootHeapScope();
  ~BootHeapScope();
  BootHeapScope(const BootHeapScope &) = delete;
  BootHeapScope &operator=(const BootHeapScope &) = delete;

  static BootHeap *Heap();  // the process's heap, NULL if none (yet)

 private:
  bool Outermost_ = false;
};

}  // namespace dpdfuzz
