#include "SmmProbe.h"

#include "ModuleState.h"

extern "C" {

BOOLEAN RunsInSmm = FALSE;
EFI_SMM_BASE2_PROTOCOL *SmmBase = NULL;

EFI_STATUS ProbeSmm(VOID) {
  EFI_SMM_BASE2_PROTOCOL *Found = NULL;
  if (EFI_ERROR(BootServices->LocateProtocol(&EFI_SMM_BASE2_PROTOCOL_GUID, NULL, (VOID **)&Found)) ||
      Found == NULL) {
    return EFI_NOT_FOUND;
  }
  SmmBase = Found;
  BOOLEAN InSmram = FALSE;
  Found->InSmm(Found, &InSmram);
  RunsInSmm = InSmram;
  return EFI_SUCCESS;
}

}  // extern "C"
