// Marking emulated memory that nothing may touch (freed pages and pool, the
// guards around pool blocks), so that the sanitizer build stops at the access.
// The plain build has no such marks; the guards' contents are checked there.
#pragma once

#include <cstdint>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define EMU_POISON(Address, Size) __asan_poison_memory_region(reinterpret_cast<void *>(Address), Size)
#define EMU_UNPOISON(Address, Size) __asan_unpoison_memory_region(reinterpret_cast<void *>(Address), Size)
#define EMU_POISONED(Address, Size) (__asan_region_is_poisoned(reinterpret_cast<void *>(Address), Size) != nullptr)
#include <sys/mman.h>
// A region poisoned whole, once per process, that forked children inherit
// (the page arena, SMRAM): its marks on huge pages, so that a fork copies a
// few entries for them rather than one for each 4 KiB, which took most of a
// sanitizer build's fork. Only a hint: without huge pages nothing changes.
inline void EmuPreferHugeMarks(uint64_t Address, uint64_t Size) {
  size_t Scale = 0;
  size_t Offset = 0;
  __asan_get_shadow_mapping(&Scale, &Offset);
  constexpr uint64_t Huge = 2ull << 20;
  const uint64_t Start = ((Address >> Scale) + Offset + Huge - 1) & ~(Huge - 1);
  const uint64_t End = (((Address + Size) >> Scale) + Offset) & ~(Huge - 1);
  if (End > Start) {
    (void)madvise(reinterpret_cast<void *>(Start), End - Start, MADV_HUGEPAGE);
  }
}
#define EMU_PREFER_HUGE_MARKS(Address, Size) EmuPreferHugeMarks(Address, Size)
#endif
#endif
#ifndef EMU_POISON
#define EMU_POISON(Address, Size) ((void)(Address), (void)(Size))
#define EMU_UNPOISON(Address, Size) ((void)(Address), (void)(Size))
#define EMU_POISONED(Address, Size) ((void)(Address), (void)(Size), false)
#define EMU_PREFER_HUGE_MARKS(Address, Size) ((void)(Address), (void)(Size))
#endif
