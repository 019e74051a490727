// SMRAM's ranges as the platform describes them (EFI_SMM_ACCESS2_PROTOCOL's
// GetCapabilities), kept in a fixed array, and whether a range of addresses
// lies wholly inside one of them (the objects the checks ask about never
// straddle two).
#pragma once

#include "AppSupport.h"
#include "Protocol/SmmAccess2.h"

#define SMRAM_MAP_MAX_RANGES 8

typedef struct {
  EFI_STATUS Status;  // of GetCapabilities, or of locating the protocol
  UINT32 Count;
  EFI_SMRAM_DESCRIPTOR Ranges[SMRAM_MAP_MAX_RANGES];
} SMRAM_MAP;

extern "C" {

// Through the boot services: only before SMM is locked when called from SMM.
VOID SmramMapRead(OUT SMRAM_MAP *Map);
BOOLEAN SmramMapContains(IN CONST SMRAM_MAP *Map, IN UINT64 Start, IN UINT64 Length);

}  // extern "C"
