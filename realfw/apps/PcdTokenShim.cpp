// A test-side DXE driver, never shipped, for the run in which OVMF's own
// dispatcher starts DisplayPolicyDxe from the firmware image. The driver
// keeps the S3 boot-script state record's address in PCD tokens 0x30000 and
// 0x30001 of its token space, a platform requirement OVMF's PCD database
// does not meet: its Get64 answers an arbitrary value for an unknown token
// and its Set64 halts the machine. This driver stands in for a board's PCD
// database: it puts a wrapper of the firmware's EFI_PCD_PROTOCOL in place
// (ReinstallProtocolInterface), which serves the two tokens from its own
// storage and forwards everything else, and publishes what it did.
//
// Its file's dependency expression is BEFORE <DisplayPolicyDxe's file>, so
// the dispatcher runs it just before the driver, whatever their order in
// the volume.
#include "AppSupport.h"
#include "DisplayPolicyProtocol.h"
#include "PcdTokenShim.h"

static PCD_TOKEN_SHIM Shim;
static EFI_PCD_PROTOCOL Wrapper;

static INTN TokenIndex(CONST EFI_GUID *Guid, UINTN TokenNumber) {
  if (Guid == NULL || !AppGuidEqual(Guid, &PCD_TOKEN_SHIM_TOKEN_SPACE_GUID) ||
      TokenNumber < PCD_TOKEN_SHIM_FIRST_TOKEN ||
      TokenNumber >= PCD_TOKEN_SHIM_FIRST_TOKEN + PCD_TOKEN_SHIM_TOKENS) {
    return -1;
  }
  return (INTN)(TokenNumber - PCD_TOKEN_SHIM_FIRST_TOKEN);
}

static UINT64 EFIAPI ShimGet64(IN CONST EFI_GUID *Guid, IN UINTN TokenNumber) {
  INTN Index = TokenIndex(Guid, TokenNumber);
  if (Index < 0) {
    return Shim.Original->Get64(Guid, TokenNumber);
  }
  Shim.Reads[Index]++;
  return Shim.Tokens[Index];
}

static EFI_STATUS EFIAPI ShimSet64(IN CONST EFI_GUID *Guid, IN UINTN TokenNumber, IN UINT64 Value) {
  INTN Index = TokenIndex(Guid, TokenNumber);
  if (Index < 0) {
    return Shim.Original->Set64(Guid, TokenNumber, Value);
  }
  Shim.Writes[Index]++;
  Shim.Tokens[Index] = Value;
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI ShimEntryPoint(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  AppSaveTables(ImageHandle, SystemTable);
  Shim.Signature = PCD_TOKEN_SHIM_SIGNATURE;
  VOID *Policy = NULL;
  Shim.DisplayPolicyAtEntry =
      (BOOLEAN)!EFI_ERROR(AppBootServices->LocateProtocol(&DISPLAY_POLICY_PROTOCOL_GUID, NULL, &Policy));

  UINTN Count = 0;
  EFI_HANDLE *Handles = NULL;
  EFI_STATUS Status = AppBootServices->LocateHandleBuffer(ByProtocol, &EFI_PCD_PROTOCOL_GUID, NULL, &Count, &Handles);
  if (!EFI_ERROR(Status) && Count != 1) {
    Status = EFI_UNSUPPORTED;  // which one the driver would locate is not ours to say
  }
  if (!EFI_ERROR(Status)) {
    Status = AppBootServices->HandleProtocol(Handles[0], &EFI_PCD_PROTOCOL_GUID, (VOID **)&Shim.Original);
  }
  if (!EFI_ERROR(Status)) {
    Wrapper = *Shim.Original;
    Wrapper.Get64 = ShimGet64;
    Wrapper.Set64 = ShimSet64;
    Shim.Wrapper = &Wrapper;
    Status = AppBootServices->ReinstallProtocolInterface(Handles[0], &EFI_PCD_PROTOCOL_GUID, Shim.Original, &Wrapper);
  }
  Shim.ReinstallStatus = Status;
  if (Handles != NULL) {
    AppBootServices->FreePool(Handles);
  }
  AppSerialWrite("\r\nDPD-SHIM PCD protocol wrapped: ");
  AppSerialWriteStatus(Status);
  AppSerialWrite("\r\n");

  // The marker goes in whatever happened, so that the check can tell.
  EFI_HANDLE MarkerHandle = NULL;
  return AppBootServices->InstallProtocolInterface(&MarkerHandle, &PCD_TOKEN_SHIM_GUID, EFI_NATIVE_INTERFACE, &Shim);
}
