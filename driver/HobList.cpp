#include "DisplayPolicy.h"
#include "Guid/HobList.h"
#include "Library/BaseHelpers.h"
#include "ModuleState.h"
#include "Pi/PiHob.h"
#include "StartupRoutines.h"

extern "C" {

VOID *HobList = NULL;

EFI_STATUS FindHobList(IN EFI_HANDLE Image, IN EFI_SYSTEM_TABLE *Table) {
  (VOID)Image;
  (VOID)Table;
  return FindConfigurationTable(&EFI_HOB_LIST_GUID, &HobList);
}

UINT32 ReadBootMode(VOID) {
  // DXE always hands over a HOB list; without one there is no boot mode to
  // read, and the boot is treated as a normal one.
  if (HobList == NULL) {
    return BOOT_WITH_FULL_CONFIGURATION;
  }
  return ((CONST EFI_HOB_HANDOFF_INFO_TABLE *)HobList)->BootMode;
}

}  // extern "C"
