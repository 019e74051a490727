#include "PointerRegistryBinding.h"

#include "Library/BaseHelpers.h"
#include "ModuleState.h"
#include "Protocol/LoadedImage.h"
#include "SmmProbe.h"

extern "C" {

POINTER_REGISTRY_PROTOCOL *PointerRegistry = NULL;
EFI_EVENT PointerRegistryEvent = NULL;
BOOLEAN IsRuntimeImage = FALSE;

// A success that hands back no interface counts as no registry.
static POINTER_REGISTRY_PROTOCOL *LocatePointerRegistry(VOID) {
  POINTER_REGISTRY_PROTOCOL *Found = NULL;
  EFI_STATUS Status = BootServices->LocateProtocol(&POINTER_REGISTRY_PROTOCOL_GUID, NULL, (VOID **)&Found);
  return EFI_ERROR(Status) ? NULL : Found;
}

EFI_STATUS BindPointerRegistry(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  (VOID)SystemTable;
  // Inside SMM the registry is not used at all.
  if (RunsInSmm) {
    return EFI_SUCCESS;
  }
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = NULL;
  EFI_STATUS Status = BootServices->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (VOID **)&LoadedImage);
  IsRuntimeImage =
      (BOOLEAN)(!EFI_ERROR(Status) && LoadedImage != NULL && LoadedImage->ImageCodeType == EfiRuntimeServicesCode);

  PointerRegistry = LocatePointerRegistry();
  if (PointerRegistry == NULL) {
    VOID *Registration = NULL;
    EFI_EVENT Event = NotifyOnProtocolInstall(&POINTER_REGISTRY_PROTOCOL_GUID, TPL_CALLBACK,
                                              OnPointerRegistryInstalled, NULL, &Registration);
    // Its first run, inside the call, may already have bound the registry
    // and closed the event; a closed event is never kept.
    if (PointerRegistry == NULL) {
      PointerRegistryEvent = Event;
    }
  } else if (IsRuntimeImage) {
    RegisterPointer((VOID **)&PointerRegistry);
  }
  return EFI_SUCCESS;
}

VOID EFIAPI OnPointerRegistryInstalled(IN EFI_EVENT Event, IN VOID *Context) {
  (VOID)Context;
  POINTER_REGISTRY_PROTOCOL *Found = LocatePointerRegistry();
  if (Found == NULL) {
    return;  // the event stays open for the next installation
  }
  PointerRegistry = Found;
  if (IsRuntimeImage) {
    RegisterPointer((VOID **)&PointerRegistry);
  }
  // Closed, the tear-down must not close it again; one the firmware kept
  // still leads here, and stays the tear-down's to close.
  PointerRegistryEvent = BootServices->CloseEvent(Event) == EFI_SUCCESS ? NULL : Event;
}

BOOLEAN PointerRegistryBound(VOID) { return (BOOLEAN)(PointerRegistry != NULL && IsRuntimeImage); }

EFI_STATUS RegisterPointer(IN VOID **Pointer) {
  if (!PointerRegistryBound()) {
    return EFI_ABORTED;
  }
  return PointerRegistry->AddPointer(Pointer);
}

EFI_STATUS UnregisterPointer(IN VOID **Pointer) {
  if (!PointerRegistryBound()) {
    return EFI_ABORTED;
  }
  return PointerRegistry->RemovePointer(Pointer);
}

// A removal that finds nothing is taken back all the same: the registry
// holds no address of ours. Any other answer, EFI_ABORTED among them, is the
// registry's own and may leave the address with it.
BOOLEAN PointerTakenBack(IN EFI_STATUS Status) { return (BOOLEAN)(Status == EFI_SUCCESS || Status == EFI_NOT_FOUND); }

// EFI_SUCCESS when nothing of the binding is left pointing into the image;
// otherwise the firmware's answer to what it would not take back.
EFI_STATUS UnbindPointerRegistry(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  (VOID)ImageHandle;
  (VOID)SystemTable;
  EFI_STATUS Result = EFI_SUCCESS;
  if (PointerRegistryEvent != NULL) {
    Result = BootServices->CloseEvent(PointerRegistryEvent);
  }
  if (PointerRegistryBound()) {
    EFI_STATUS Status = UnregisterPointer((VOID **)&PointerRegistry);
    Result = PointerTakenBack(Status) ? Result : Status;
  }
  return Result;
}

}  // extern "C"
