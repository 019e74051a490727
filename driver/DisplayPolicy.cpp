#include "DisplayPolicy.h"

#include "Library/BaseHelpers.h"
#include "ModuleState.h"
#include "Pi/PiHob.h"
#include "SmmProbe.h"

extern "C" {

EFI_STATUS EFIAPI GetLidState(OUT UINT32 *LidState) {
  if (LidState == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  // The lid is reported open on every call; no hardware is read.
  *LidState = 1;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UnsupportedService(VOID) { return EFI_UNSUPPORTED; }

DISPLAY_POLICY_PROTOCOL *InstalledPolicy = NULL;

EFI_STATUS InstallDisplayPolicy(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  (VOID)SystemTable;
  // The load in SMRAM publishes nothing: its operations would lie in SMRAM,
  // closed to the graphics output driver once SMM locks. The DXE load of the
  // same file publishes the record and the signal.
  if (RunsInSmm) {
    return EFI_SUCCESS;
  }
  DISPLAY_POLICY_PROTOCOL *Policy =
      (DISPLAY_POLICY_PROTOCOL *)NewZeroedPool(sizeof(DISPLAY_POLICY_PROTOCOL));
  if (Policy == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  Policy->Revision = DISPLAY_POLICY_PROTOCOL_REVISION;
  Policy->GetLidState = GetLidState;
  Policy->GetVideoTable = GetVideoTable;
  Policy->UnsupportedService = UnsupportedService;

  // The boot signal is installed whether or not the record could join the
  // image handle.
  EFI_STATUS RecordStatus = BootServices->InstallProtocolInterface(
      &ImageHandle, &DISPLAY_POLICY_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, Policy);
  if (!EFI_ERROR(RecordStatus)) {
    InstalledPolicy = Policy;
  }

  UINT32 BootMode = ReadBootMode();
  EFI_HANDLE SignalHandle = NULL;
  CONST EFI_GUID *Signal =
      (BootMode == BOOT_IN_RECOVERY_MODE) ? &RECOVERY_BOOT_SIGNAL_GUID : &NORMAL_BOOT_SIGNAL_GUID;
  EFI_STATUS Status = BootServices->InstallProtocolInterface(&SignalHandle, Signal, EFI_NATIVE_INTERFACE, NULL);
  if (EFI_ERROR(Status) && !EFI_ERROR(RecordStatus)) {
    // The firmware unloads an image whose entry fails. A record left behind
    // would send the graphics output driver into freed code, so it goes. A
    // record the firmware may still have installed (any answer but
    // EFI_SUCCESS, a warning included) must stay allocated: freed, it would be
    // handed out by LocateProtocol as freed pool.
    if (BootServices->UninstallProtocolInterface(ImageHandle, &DISPLAY_POLICY_PROTOCOL_GUID, Policy) == EFI_SUCCESS) {
      BootServices->FreePool(Policy);
      InstalledPolicy = NULL;
    }
  }
  return Status;
}

}  // extern "C"
