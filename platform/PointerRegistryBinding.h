// The binding to the pointer registry: at once when it is installed already,
// otherwise through a notification when another driver installs it. Only a
// runtime image hands its pointer variables' addresses over.
#pragma once

#include "Protocol/PointerRegistry.h"
#include "Uefi/UefiSpec.h"

extern "C" {

extern POINTER_REGISTRY_PROTOCOL *PointerRegistry;
extern EFI_EVENT PointerRegistryEvent;
extern BOOLEAN IsRuntimeImage;

EFI_STATUS BindPointerRegistry(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS UnbindPointerRegistry(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
VOID EFIAPI OnPointerRegistryInstalled(IN EFI_EVENT Event, IN VOID *Context);
// EFI_ABORTED while no registry is bound or in an image that is not runtime
// code; otherwise what the registry answered.
EFI_STATUS RegisterPointer(IN VOID **Pointer);
EFI_STATUS UnregisterPointer(IN VOID **Pointer);
// Whether addresses go to a registry: one is bound and the image is runtime
// code. Only then is an UnregisterPointer status the registry's answer.
BOOLEAN PointerRegistryBound(VOID);
// Whether the registry's answer to a removal leaves it holding nothing of
// ours (removed, or never there).
BOOLEAN PointerTakenBack(IN EFI_STATUS Status);

}  // extern "C"
