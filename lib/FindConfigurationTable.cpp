#include "Library/BaseHelpers.h"
#include "ModuleState.h"

extern "C" EFI_STATUS FindConfigurationTable(IN CONST EFI_GUID *TableGuid, OUT VOID **Table) {
  *Table = NULL;
  for (UINTN Index = 0; Index < SystemTable->NumberOfTableEntries; Index++) {
    EFI_CONFIGURATION_TABLE *Entry = &SystemTable->ConfigurationTable[Index];
    if (GuidEqual(&Entry->VendorGuid, TableGuid)) {
      *Table = Entry->VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}
