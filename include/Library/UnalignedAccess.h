// Reads and writes with no alignment requirement, each one access.
#pragma once

#include "Uefi/UefiBaseType.h"

typedef UINT64 __attribute__((aligned(1), may_alias)) UNALIGNED_UINT64;

static inline UINT64 ReadUnaligned64(CONST VOID *Address) {
  return *(CONST UNALIGNED_UINT64 *)Address;
}

static inline VOID WriteUnaligned64(VOID *Address, UINT64 Value) {
  *(UNALIGNED_UINT64 *)Address = Value;
}

typedef UINT32 __attribute__((aligned(1), may_alias)) UNALIGNED_UINT32;

static inline VOID WriteUnaligned32(VOID *Address, UINT32 Value) {
  *(UNALIGNED_UINT32 *)Address = Value;
}
