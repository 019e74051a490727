#include "SmmProbe.h"

#include "ModuleState.h"
#include "Protocol/SmmBase2.h"

extern "C" BOOLEAN RunningInSmm(VOID) {
  EFI_SMM_BASE2_PROTOCOL *SmmBase = NULL;
  if (EFI_ERROR(BootServices->LocateProtocol(&EFI_SMM_BASE2_PROTOCOL_GUID, NULL, (VOID **)&SmmBase)) ||
      SmmBase == NULL) {
    return FALSE;
  }
  // Not examined: the preset FALSE stands when the call writes nothing.
  BOOLEAN InSmram = FALSE;
  SmmBase->InSmm(SmmBase, &InSmram);
  return InSmram;
}
