// A test-side DXE driver, never shipped: it makes the firmware's PCD
// protocol carry the two boot-script tokens (0x30000 and 0x30001 of the
// boot-script token space), which a board's PCD database must carry and
// OVMF's does not (its Get64 of them answers an arbitrary value and its Set64
// halts the machine). It puts Get64 and Set64 of its own into the located
// EFI_PCD_PROTOCOL: those serve the two tokens from its own storage and hand
// every other call to the firmware's. It stays resident, and installs
// BOOT_SCRIPT_PCD_DOUBLE_GUID with its storage for the check application.
#include "AppSupport.h"
#include "BootScriptPcdDouble.h"
#include "Guid/BootScriptTable.h"
#include "Protocol/Pcd.h"

static BOOT_SCRIPT_PCD_DOUBLE Double;
static EFI_PCD_PROTOCOL_GET_64 FirmwareGet64;
static EFI_PCD_PROTOCOL_SET_64 FirmwareSet64;

// 0 or 1 for one of the two tokens, -1 for any other.
static INTN TokenIndex(CONST EFI_GUID *Guid, UINTN TokenNumber) {
  if (Guid == NULL || !AppGuidEqual(Guid, &BOOT_SCRIPT_TOKEN_SPACE_GUID)) {
    return -1;
  }
  if (TokenNumber == BOOT_SCRIPT_STATE_TOKEN) {
    return 0;
  }
  return TokenNumber == BOOT_SCRIPT_SMM_STATE_TOKEN ? 1 : -1;
}

static VOID Keep(INTN Index, BOOLEAN Set, UINT64 Value, VOID *ReturnAddress) {
  if (Double.CallCount < BOOT_SCRIPT_PCD_DOUBLE_MAX_CALLS) {
    BOOT_SCRIPT_PCD_CALL *Call = &Double.Calls[Double.CallCount];
    Call->ReturnAddress = (UINT64)ReturnAddress;
    Call->Value = Value;
    Call->Token = (UINT8)Index;
    Call->Set = Set;
  }
  Double.CallCount++;
}

static UINT64 EFIAPI DoubleGet64(IN CONST EFI_GUID *Guid, IN UINTN TokenNumber) {
  INTN Index = TokenIndex(Guid, TokenNumber);
  if (Index < 0) {
    Double.Forwarded++;
    return FirmwareGet64(Guid, TokenNumber);
  }
  Double.Gets[Index]++;
  Keep(Index, FALSE, Double.Values[Index], __builtin_return_address(0));
  return Double.Values[Index];
}

static EFI_STATUS EFIAPI DoubleSet64(IN CONST EFI_GUID *Guid, IN UINTN TokenNumber, IN UINT64 Value) {
  INTN Index = TokenIndex(Guid, TokenNumber);
  if (Index < 0) {
    Double.Forwarded++;
    return FirmwareSet64(Guid, TokenNumber, Value);
  }
  Double.Sets[Index]++;
  Double.Values[Index] = Value;
  Keep(Index, TRUE, Value, __builtin_return_address(0));
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI PcdDoubleEntryPoint(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  AppSaveTables(ImageHandle, SystemTable);
  EFI_PCD_PROTOCOL *Pcd = NULL;
  EFI_STATUS Status = AppBootServices->LocateProtocol(&EFI_PCD_PROTOCOL_GUID, NULL, (VOID **)&Pcd);
  AppSerialWrite("\r\nDPD-PCD-DOUBLE ");
  if (EFI_ERROR(Status) || Pcd == NULL) {
    AppSerialWrite("no PCD protocol: ");
    AppSerialWriteStatus(Status);
    AppSerialWrite("\r\n");
    return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  }
  EFI_HANDLE Handle = NULL;
  Status = AppBootServices->InstallProtocolInterface(&Handle, &BOOT_SCRIPT_PCD_DOUBLE_GUID, EFI_NATIVE_INTERFACE,
                                                     &Double);
  if (EFI_ERROR(Status)) {
    AppSerialWrite("cannot install its protocol: ");
    AppSerialWriteStatus(Status);
    AppSerialWrite("\r\n");
    return Status;
  }
  // Interrupts off while the two slots change, so that no timer callback
  // reads one of them half replaced.
  EFI_TPL Old = AppBootServices->RaiseTPL(TPL_HIGH_LEVEL);
  FirmwareGet64 = Pcd->Get64;
  FirmwareSet64 = Pcd->Set64;
  Pcd->Get64 = DoubleGet64;
  Pcd->Set64 = DoubleSet64;
  AppBootServices->RestoreTPL(Old);
  AppSerialWrite("serves tokens 0x30000 and 0x30001 of ");
  AppSerialWriteGuid(&BOOT_SCRIPT_TOKEN_SPACE_GUID);
  AppSerialWrite("\r\n");
  return EFI_SUCCESS;
}
