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
#endif
#endif
#ifndef EMU_POISON
#define EMU_POISON(Address, Size) ((void)(Address), (void)(Size))
#define EMU_UNPOISON(Address, Size) ((void)(Address), (void)(Size))
#endif
