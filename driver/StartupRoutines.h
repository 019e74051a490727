// The start-up and tear-down routines the image entry runs, and the module
// state they set that no other routine reads.
#pragma once

#include "Uefi/UefiSpec.h"

extern "C" {

extern BOOLEAN EmbeddedControllerPresent;

EFI_STATUS SaveBootServicesTables(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS SaveRuntimeServicesTable(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS ProbeEmbeddedController(VOID);
EFI_STATUS FindHobList(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

}  // extern "C"
