#pragma once

#include "DisplayPolicyProtocol.h"
#include "Uefi/UefiSpec.h"

extern "C" {

// The record while the firmware holds it installed; NULL before, and after an
// uninstallation.
extern DISPLAY_POLICY_PROTOCOL *InstalledPolicy;

EFI_STATUS InstallDisplayPolicy(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
UINT32 ReadBootMode(VOID);

EFI_STATUS EFIAPI GetLidState(OUT UINT32 *LidState);
EFI_STATUS EFIAPI GetVideoTable(OUT VOID **VideoTable, OUT UINT32 *VideoTableSize);
EFI_STATUS EFIAPI UnsupportedService(VOID);

}  // extern "C"
