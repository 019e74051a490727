// The image's module state: written once by the start-up routines, only read
// afterwards. Each load of the image has its own copy.
#pragma once

#include "Uefi/UefiSpec.h"

extern "C" {

extern EFI_HANDLE ImageHandle;
extern EFI_SYSTEM_TABLE *SystemTable;
extern EFI_BOOT_SERVICES *BootServices;
extern EFI_RUNTIME_SERVICES *RuntimeServices;
extern VOID *HobList;

}  // extern "C"
