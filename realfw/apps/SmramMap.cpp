#include "SmramMap.h"

extern "C" {

VOID SmramMapRead(OUT SMRAM_MAP *Map) {
  memset(Map, 0, sizeof(*Map));
  EFI_SMM_ACCESS2_PROTOCOL *Access = NULL;
  Map->Status = AppBootServices->LocateProtocol(&EFI_SMM_ACCESS2_PROTOCOL_GUID, NULL, (VOID **)&Access);
  if (EFI_ERROR(Map->Status) || Access == NULL) {
    return;
  }
  UINTN Size = sizeof(Map->Ranges);
  Map->Status = Access->GetCapabilities(Access, &Size, Map->Ranges);
  if (!EFI_ERROR(Map->Status)) {
    Map->Count = (UINT32)(Size / sizeof(EFI_SMRAM_DESCRIPTOR));
  }
}

BOOLEAN SmramMapContains(IN CONST SMRAM_MAP *Map, IN UINT64 Start, IN UINT64 Length) {
  UINT64 End = Start + Length;
  if (Length == 0 || End < Start) {
    return FALSE;
  }
  for (UINT32 Index = 0; Index < Map->Count; Index++) {
    CONST EFI_SMRAM_DESCRIPTOR *Range = &Map->Ranges[Index];
    if (Start >= Range->CpuStart && End <= Range->CpuStart + Range->PhysicalSize) {
      return TRUE;
    }
  }
  return FALSE;
}

}  // extern "C"
