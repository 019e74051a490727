// The check application's arguments: what the run did to get the driver in
// and what the checks must find (DisplayPolicyCheck.cpp lists them). From the
// shell's parameters, or else from the image's load options, the first word
// its own name (the disk launcher under Secure Boot, U-Boot's bootefi).
#pragma once

#include "AppSupport.h"
#include "BootScriptChecks.h"
#include "SmmLoadChecks.h"

#define MAX_VOLUME_FILES 4
#define MAX_MODULE_VARIABLES SMM_STATE_PROBE_MAX_VARIABLES

typedef struct {
  EFI_GUID Name;
  CONST CHAR16 *DiskFile;
} VOLUME_FILE;

typedef struct {
  CONST CHAR16 *DriverOnDisk;
  BOOLEAN HaveLoadStatus;
  UINT64 LoadStatus;
  CONST CHAR16 *VolumeFile;
  BOOLEAN HaveDriverFileName;
  EFI_GUID DriverFileName;  // with -driver-in-volume or -built-in
  BOOLEAN BuiltIn;
  BOOLEAN HaveDriverFileType;
  UINT64 DriverFileType;
  VOLUME_FILE VolumeFiles[MAX_VOLUME_FILES];
  UINTN VolumeFileCount;
  BOOLEAN HaveVolumeName;
  EFI_GUID VolumeName;
  CONST CHAR16 *VideoTableFile;
  BOOLEAN ExpectNoVideoTable;
  BOOLEAN LockedBeforeLoad;
  BOOLEAN PlayLock;
  LOCK_BOX_KIND LockBox;
  BOOLEAN TryCommunicateBuffers;
  BOOLEAN LockDouble;
  BOOLEAN SmmLoads;
  MODULE_VARIABLE Variables[MAX_MODULE_VARIABLES];
  UINTN VariableCount;
  BOOLEAN Registry;
  BOOLEAN RegistryFirst;
  CONST CHAR16 *BootServicesDriver;
  CONST CHAR16 *RuntimeDriver;
  BOOLEAN Refused;
  BOOLEAN SecureBoot;
  BOOLEAN NoHobList;
  BOOLEAN NoPcd;
  BOOLEAN RecordCalls;
} CHECK_OPTIONS;

extern "C" {

// Check "arguments": the options as given, and whether they go together.
BOOLEAN ParseOptions(OUT CHECK_OPTIONS *Options);

}  // extern "C"
