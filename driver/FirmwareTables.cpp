#include "ModuleState.h"
#include "StartupRoutines.h"

extern "C" {

EFI_HANDLE ImageHandle = NULL;
EFI_SYSTEM_TABLE *SystemTable = NULL;
EFI_BOOT_SERVICES *BootServices = NULL;
EFI_RUNTIME_SERVICES *RuntimeServices = NULL;

EFI_STATUS SaveBootServicesTables(IN EFI_HANDLE Image, IN EFI_SYSTEM_TABLE *Table) {
  ImageHandle = Image;
  SystemTable = Table;
  BootServices = Table->BootServices;
  return EFI_SUCCESS;
}

EFI_STATUS SaveRuntimeServicesTable(IN EFI_HANDLE Image, IN EFI_SYSTEM_TABLE *Table) {
  (VOID)Image;
  RuntimeServices = Table->RuntimeServices;
  return EFI_SUCCESS;
}

}  // extern "C"
