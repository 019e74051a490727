// Where SMRAM lies, as the platform describes it through
// EFI_SMM_ACCESS2_PROTOCOL: read once during the SMM load's entry, so that
// code in SMM can tell its own memory from memory that code outside SMM
// controls.
#pragma once

#include "Protocol/SmmAccess2.h"

extern "C" {

// The platform's SMRAM map, as many regions as fit.
#define SMRAM_MAP_CAPACITY 8

extern EFI_SMRAM_DESCRIPTOR SmramMap[SMRAM_MAP_CAPACITY];
extern UINTN SmramRegionCount;

// EFI_NOT_FOUND when the platform gives no map, one larger than the
// capacity, or one in which this image's own state does not lie (an empty
// one among them); the caller then trusts nothing outside SMRAM.
EFI_STATUS ReadSmramRanges(VOID);
// How much of a range lies in SMRAM.
typedef enum : UINT8 {
  SmramNone,   // no byte of it
  SmramPart,   // some bytes, or a range that wraps past the top of memory
  SmramWhole,  // every byte, within one region
} SMRAM_OVERLAP;

SMRAM_OVERLAP SmramOverlap(IN UINT64 Address, IN UINT64 Length);

}  // extern "C"
