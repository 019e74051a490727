// The real-firmware checks of the runtime binding: the application loads the
// driver twice from its own disk, once as a boot-service driver and once as
// a runtime driver, with a pointer registry of its own installed before the
// loads or only after them, checks what each image handed the registry, then
// ends boot services itself and reports, without boot services, that each
// image's ExitBootServices notification ran and closed its own event.
#pragma once

#include "AppSupport.h"

extern "C" {

// Does not return: the checks end the machine.
[[noreturn]] VOID RunRuntimeBindingChecks(IN EFI_HANDLE OwnDevice, IN CONST CHAR16 *BootServicesDriver,
                                          IN CONST CHAR16 *RuntimeDriver, IN BOOLEAN RegistryFirst);

}  // extern "C"
