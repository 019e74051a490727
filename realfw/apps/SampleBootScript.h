// The boot-script table a table-building image leaves in the shared record
// in the real-firmware runs: contents of a known pattern on a page of their
// own, the rest of the page a pattern the driver's close must not touch.
#pragma once

#include "AppSupport.h"
#include "Guid/BootScriptTable.h"

#define SAMPLE_BOOT_SCRIPT_LENGTH 0x100

inline VOID FillSampleBootScript(IN OUT BOOT_SCRIPT_TABLE_STATE *Record, IN EFI_PHYSICAL_ADDRESS Page) {
  UINT8 *Table = (UINT8 *)Page;
  memset(Table, 0xCC, EFI_PAGE_SIZE);
  for (UINTN Index = 0; Index < SAMPLE_BOOT_SCRIPT_LENGTH; Index++) {
    Table[Index] = (UINT8)(0x10 + Index * 7);
  }
  Record->ScriptBase = Page;
  Record->ScriptLength = SAMPLE_BOOT_SCRIPT_LENGTH;
  Record->ScriptPages = 1;
}
