#include "PcdAccess.h"

#include "ModuleState.h"

extern "C" {

EFI_PCD_PROTOCOL *PcdInterface = NULL;

EFI_PCD_PROTOCOL *LocatePcdProtocol(VOID) {
  if (PcdInterface == NULL) {
    EFI_PCD_PROTOCOL *Found = NULL;
    // A success that hands back no interface leaves none kept.
    if (!EFI_ERROR(BootServices->LocateProtocol(&EFI_PCD_PROTOCOL_GUID, NULL, (VOID **)&Found))) {
      PcdInterface = Found;
    }
  }
  return PcdInterface;
}

UINT64 ReadPcd64(IN CONST EFI_GUID *TokenSpace, IN UINTN TokenNumber) {
  EFI_PCD_PROTOCOL *Pcd = LocatePcdProtocol();
  if (Pcd == NULL) {
    return 0;
  }
  return Pcd->Get64(TokenSpace, TokenNumber);
}

UINT64 WritePcd64(IN CONST EFI_GUID *TokenSpace, IN UINTN TokenNumber, IN UINT64 Value) {
  EFI_PCD_PROTOCOL *Pcd = LocatePcdProtocol();
  if (Pcd != NULL) {
    // Not examined: a value the database refuses is simply not shared.
    Pcd->Set64(TokenSpace, TokenNumber, Value);
  }
  return Value;
}

}  // extern "C"
