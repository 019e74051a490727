#pragma once

#include "Uefi/UefiSpec.h"

extern "C" {

EFI_STATUS EFIAPI ImageEntryPoint(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
VOID RunStartupRoutines(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS RunTeardownRoutines(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

}  // extern "C"
