// The binding to the variable services: inside SMM the SMM system table and
// the SMM variable protocol, at once or when it is installed; outside SMM a
// copy of the runtime services pointer, handed to the pointer registry, and
// membership of the ExitBootServices event group.
#pragma once

#include "Pi/PiSmmCis.h"

extern "C" {

extern EFI_SMM_SYSTEM_TABLE2 *SmmSystemTable;
extern VOID *SmmVariableInterface;
extern VOID *SmmVariableRegistration;
extern EFI_RUNTIME_SERVICES *RuntimeServicesCopy;
// Its address went to a registry at start-up (whatever the registry answered).
extern BOOLEAN RuntimeServicesCopyHandedOver;
extern EFI_EVENT BootServicesEndEvent;
extern BOOLEAN BootServicesEnded;

EFI_STATUS BindVariableServices(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS UnbindVariableServices(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
VOID EFIAPI OnBootServicesEnd(IN EFI_EVENT Event, IN VOID *Context);
EFI_STATUS EFIAPI OnSmmVariableInstalled(IN CONST EFI_GUID *Protocol, IN VOID *Interface, IN EFI_HANDLE Handle);

}  // extern "C"
