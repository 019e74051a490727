// Memory-mapped register reads: one access of exactly the register's width,
// between two compiler barriers and with no processor fence.
#pragma once

#include "Uefi/UefiBaseType.h"

// Keeps the compiler from moving memory accesses across it.
static inline VOID CompilerBarrier(VOID) { __asm__ __volatile__("" : : : "memory"); }

extern "C" {

UINT16 MmioRead16(IN UINTN Address);
UINT32 MmioRead32(IN UINTN Address);

}  // extern "C"
