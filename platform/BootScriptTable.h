// The shared S3 boot-script table: the state record every image that records
// S3 writes works on (its address in a PCD), closed with its terminator and
// saved into SMM LockBox entries when the platform locks SMM.
#pragma once

#include "Guid/BootScriptTable.h"
#include "Pi/PiSmmCis.h"

extern "C" {

extern BOOT_SCRIPT_TABLE_STATE *CurrentScriptState;
extern BOOT_SCRIPT_TABLE_STATE *SmmScriptState;
extern EFI_EVENT DxeSmmReadyToLockEvent;
extern VOID *SmmReadyToLockRegistration;

EFI_STATUS SetUpBootScriptTable(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS CancelBootScriptNotifications(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
VOID EFIAPI OnDxeSmmReadyToLock(IN EFI_EVENT Event, IN VOID *Context);
EFI_STATUS EFIAPI OnSmmReadyToLock(IN CONST EFI_GUID *Protocol, IN VOID *Interface, IN EFI_HANDLE Handle);
VOID CloseBootScriptTable(VOID);
VOID SaveBootScriptTable(VOID);

}  // extern "C"
