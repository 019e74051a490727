// The real-firmware checks of the combined SMM/DXE file on firmware with SMM:
// the firmware's DXE dispatcher and its SMM core each load the driver's file,
// and the two loads are told apart by their loaded images, the SMM load's
// lying in SMRAM. Each load is judged by what it published, by the PCD
// calls it made and by its module variables: the DXE load's read here, the
// SMM load's read from inside SMRAM by the SMM state probe (SmmStateProbe.h)
// through SMM communication. The lock is ordered by the time-stamp counter:
// the LockBox messages the built-in lock double kept against the probe's
// stamp of SMM ready-to-lock.
//
// Besides the check lines they write what was found for the harness to set
// beside the emulator's, with no address in them:
//   DPD-SMM-STATE <dxe|smm> <variable> <null|outside|smram|record|smm-copy|smram-ranges>
//   DPD-SMM-FACT <name> <value>...
#pragma once

#include "AppSupport.h"
#include "Protocol/LoadedImage.h"
#include "SmmStateProbe.h"

// A module variable of the driver's image: its name and RVA, from the link map.
#define MODULE_VARIABLE_NAME_LENGTH 48

typedef struct {
  CHAR16 Name[MODULE_VARIABLE_NAME_LENGTH];
  UINT32 Rva;
} MODULE_VARIABLE;

typedef struct {
  EFI_HANDLE Handle;
  EFI_LOADED_IMAGE_PROTOCOL *Image;
  UINT64 Start;
  UINT64 End;
} DRIVER_LOAD;

typedef struct {
  SMRAM_MAP Smram;
  DRIVER_LOAD Dxe;  // the load outside SMRAM
  DRIVER_LOAD Smm;  // the load in SMRAM
} DRIVER_LOADS;

extern "C" {

// The loaded images whose file path names the driver's file: exactly one
// outside SMRAM and one wholly inside (check driver-loads, after smram-map).
BOOLEAN FindDriverLoads(IN CONST EFI_GUID *FileName, OUT DRIVER_LOADS *Loads);
// Everything else, once the table-building double's table was closed.
VOID CheckDriverLoads(IN CONST DRIVER_LOADS *Loads, IN CONST MODULE_VARIABLE *Variables, IN UINTN VariableCount);

}  // extern "C"
