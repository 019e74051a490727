#include "SmramRanges.h"

#include "ModuleState.h"

extern "C" {

EFI_SMRAM_DESCRIPTOR SmramMap[SMRAM_MAP_CAPACITY];
UINTN SmramRegionCount = 0;

EFI_STATUS ReadSmramRanges(VOID) {
  SmramRegionCount = 0;
  EFI_SMM_ACCESS2_PROTOCOL *Access = NULL;
  if (EFI_ERROR(BootServices->LocateProtocol(&EFI_SMM_ACCESS2_PROTOCOL_GUID, NULL, (VOID **)&Access)) ||
      Access == NULL) {
    return EFI_NOT_FOUND;
  }
  UINTN Size = sizeof(SmramMap);
  EFI_STATUS Status = Access->GetCapabilities(Access, &Size, SmramMap);
  // A map that does not fit is no map: part of SMRAM would count as outside.
  if (EFI_ERROR(Status) || Size > sizeof(SmramMap)) {
    return EFI_NOT_FOUND;
  }
  SmramRegionCount = Size / sizeof(EFI_SMRAM_DESCRIPTOR);
  // Nor is one that leaves out this image's own state, which lies in SMRAM:
  // an empty map, or one a success without the work left as it was, would
  // have every address count as outside.
  if (SmramOverlap((UINT64)(UINTN)SmramMap, sizeof(SmramMap)) != SmramWhole) {
    SmramRegionCount = 0;
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

SMRAM_OVERLAP SmramOverlap(IN UINT64 Address, IN UINT64 Length) {
  UINT64 End = Address + Length;
  if (End < Address) {
    return SmramPart;
  }
  SMRAM_OVERLAP Found = SmramNone;
  for (UINTN Index = 0; Index < SmramRegionCount; Index++) {
    UINT64 Start = SmramMap[Index].CpuStart;
    UINT64 RegionEnd = Start + SmramMap[Index].PhysicalSize;
    if (RegionEnd < Start) {
      RegionEnd = ~0ull;  // a region up to the top of memory
    }
    if (Length != 0 && Address >= Start && End <= RegionEnd) {
      return SmramWhole;
    }
    if (Address < RegionEnd && End > Start) {
      Found = SmramPart;
    }
  }
  return Found;
}

}  // extern "C"
