#include "VariableServicesBinding.h"

#include "Guid/EventGroup.h"
#include "ModuleState.h"
#include "PointerRegistryBinding.h"
#include "Protocol/SmmVariable.h"
#include "SmmProbe.h"

extern "C" {

EFI_SMM_SYSTEM_TABLE2 *SmmSystemTable = NULL;
VOID *SmmVariableInterface = NULL;
VOID *SmmVariableRegistration = NULL;
EFI_RUNTIME_SERVICES *RuntimeServicesCopy = NULL;
BOOLEAN RuntimeServicesCopyHandedOver = FALSE;
EFI_EVENT BootServicesEndEvent = NULL;
BOOLEAN BootServicesEnded = FALSE;

// The SMM base protocol is the one the probe found.
static EFI_STATUS BindSmmVariableServices(VOID) {
  EFI_STATUS Status = SmmBase->GetSmstLocation(SmmBase, &SmmSystemTable);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (SmmSystemTable == NULL) {
    return EFI_NOT_FOUND;
  }
  Status = SmmSystemTable->SmmLocateProtocol(&SMM_VARIABLE_PROTOCOL_GUID, NULL, &SmmVariableInterface);
  if (!EFI_ERROR(Status)) {
    return Status;
  }
  // Never unhooked: the SMM load's entry always succeeds.
  return SmmSystemTable->SmmRegisterProtocolNotify(&SMM_VARIABLE_PROTOCOL_GUID, OnSmmVariableInstalled,
                                                   &SmmVariableRegistration);
}

EFI_STATUS BindVariableServices(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  (VOID)ImageHandle;
  (VOID)SystemTable;
  if (RunsInSmm) {
    return BindSmmVariableServices();
  }
  RuntimeServicesCopy = RuntimeServices;
  // Not examined but for whether a registry was asked at all: one bound only
  // later never had the address, and the tear-down does not take it back.
  RuntimeServicesCopyHandedOver = (BOOLEAN)(RegisterPointer((VOID **)&RuntimeServicesCopy) != EFI_ABORTED);
  return BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnBootServicesEnd, NULL,
                                     &EFI_EVENT_GROUP_EXIT_BOOT_SERVICES, &BootServicesEndEvent);
}

// Runs at each installation of the protocol; the notification stays.
EFI_STATUS EFIAPI OnSmmVariableInstalled(IN CONST EFI_GUID *Protocol, IN VOID *Interface, IN EFI_HANDLE Handle) {
  (VOID)Protocol;
  (VOID)Interface;
  (VOID)Handle;
  return SmmSystemTable->SmmLocateProtocol(&SMM_VARIABLE_PROTOCOL_GUID, NULL, &SmmVariableInterface);
}

VOID EFIAPI OnBootServicesEnd(IN EFI_EVENT Event, IN VOID *Context) {
  (VOID)Context;
  BootServicesEnded = TRUE;
  BootServices->CloseEvent(Event);
}

// EFI_SUCCESS when nothing of the binding is left pointing into the image;
// otherwise the firmware's answer to the last thing it would not take back.
// Each step is taken whatever the others answered.
EFI_STATUS UnbindVariableServices(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  (VOID)ImageHandle;
  (VOID)SystemTable;
  EFI_STATUS Result = EFI_SUCCESS;
  if (BootServicesEndEvent != NULL) {
    EFI_STATUS Status = BootServices->CloseEvent(BootServicesEndEvent);
    Result = Status != EFI_SUCCESS ? Status : Result;
  }
  if (RuntimeServicesCopyHandedOver) {
    EFI_STATUS Status = UnregisterPointer((VOID **)&RuntimeServicesCopy);
    Result = PointerTakenBack(Status) ? Result : Status;
  }
  return Result;
}

}  // extern "C"
