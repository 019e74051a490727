#include "BootScriptTable.h"

#include "Library/BaseHelpers.h"
#include "Library/UnalignedAccess.h"
#include "LockBoxClient.h"
#include "ModuleState.h"
#include "PcdAccess.h"
#include "Protocol/SmmBase2.h"
#include "Protocol/SmmReadyToLock.h"

// What each LockBox entry holds, read from the current record at save time.
typedef enum : UINT32 {
  BootScriptPages,     // the table's pages, from ScriptBase
  BootScriptContents,  // the contents and the terminator, from ScriptBase
  BootScriptAddress,   // the record's first 8 bytes: ScriptBase itself
} BOOT_SCRIPT_LOCK_BOX_SOURCE;

// The GUID is held by value: a table of pointers would need base
// relocations, which the image does without.
typedef struct {
  EFI_GUID Guid;
  BOOT_SCRIPT_LOCK_BOX_SOURCE Source;
  BOOLEAN RestoreInPlace;
} BOOT_SCRIPT_LOCK_BOX_ENTRY;

// Saved in this order; the S3 resume path restores the pages in place.
static constexpr BOOT_SCRIPT_LOCK_BOX_ENTRY BootScriptLockBoxEntries[] = {
    {BOOT_SCRIPT_DATA_LOCK_BOX_GUID, BootScriptPages, TRUE},
    {BOOT_SCRIPT_CONTENT_LOCK_BOX_GUID, BootScriptContents, FALSE},
    {BOOT_SCRIPT_HEADER_LOCK_BOX_GUID, BootScriptAddress, TRUE},
};

static constexpr UINT8 BootScriptTerminator[BOOT_SCRIPT_TERMINATOR_SIZE] = {0xFF, 0x00, 0x03};

extern "C" {

BOOT_SCRIPT_TABLE_STATE *CurrentScriptState = NULL;
BOOT_SCRIPT_TABLE_STATE *SmmScriptState = NULL;
EFI_EVENT DxeSmmReadyToLockEvent = NULL;
VOID *SmmReadyToLockRegistration = NULL;
static EFI_SMM_SYSTEM_TABLE2 *ScriptSmst = NULL;

// The record belongs to the images that build the table. One that leaves no
// room for the terminator within its pages gets nothing written into it.
static BOOLEAN BootScriptTableHasRoom(IN CONST BOOT_SCRIPT_TABLE_STATE *State) {
  return (BOOLEAN)((UINT64)State->ScriptLength + BOOT_SCRIPT_TERMINATOR_SIZE <=
                   (UINT64)State->ScriptPages * EFI_PAGE_SIZE);
}

EFI_STATUS SetUpBootScriptTable(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  (VOID)ImageHandle;
  (VOID)SystemTable;
  // Without a PCD no other image could find the record, so there is nothing
  // to share and nothing is allocated.
  if (LocatePcdProtocol() == NULL) {
    return EFI_NOT_FOUND;
  }
  UINT64 Record = ReadPcd64(&BOOT_SCRIPT_TOKEN_SPACE_GUID, BOOT_SCRIPT_STATE_TOKEN);
  BOOLEAN Created = FALSE;
  if (Record == 0) {
    EFI_PHYSICAL_ADDRESS Page = 0xFFFFFFFF;
    // AllocatePages has no warnings: any other answer gave no page, and the
    // slot may still hold the limit.
    if (BootServices->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 1, &Page) != EFI_SUCCESS) {
      return EFI_OUT_OF_RESOURCES;
    }
    Record = WritePcd64(&BOOT_SCRIPT_TOKEN_SPACE_GUID, BOOT_SCRIPT_STATE_TOKEN, Page);
    // A database that did not keep the address leaves a record no other
    // image can find, which nothing would ever free.
    if (ReadPcd64(&BOOT_SCRIPT_TOKEN_SPACE_GUID, BOOT_SCRIPT_STATE_TOKEN) != Page) {
      BootServices->FreePages(Page, 1);
      return EFI_NOT_FOUND;
    }
    ZeroBytes((VOID *)(UINTN)Record, sizeof(BOOT_SCRIPT_TABLE_STATE));
    Created = TRUE;
  }
  // Set before the notification is registered: its first run comes at once,
  // and finds the record when the platform has locked already.
  CurrentScriptState = (BOOT_SCRIPT_TABLE_STATE *)(UINTN)Record;
  if (Created) {
    VOID *Registration = NULL;
    DxeSmmReadyToLockEvent = NotifyOnProtocolInstall(&EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, TPL_CALLBACK,
                                                     OnDxeSmmReadyToLock, NULL, &Registration);
  }

  EFI_SMM_BASE2_PROTOCOL *SmmBase = NULL;
  if (EFI_ERROR(BootServices->LocateProtocol(&EFI_SMM_BASE2_PROTOCOL_GUID, NULL, (VOID **)&SmmBase)) ||
      SmmBase == NULL) {
    return EFI_SUCCESS;
  }
  BOOLEAN InSmram = FALSE;
  if (EFI_ERROR(SmmBase->InSmm(SmmBase, &InSmram)) || !InSmram) {
    return EFI_SUCCESS;
  }
  EFI_SMM_SYSTEM_TABLE2 *Smst = NULL;
  if (EFI_ERROR(SmmBase->GetSmstLocation(SmmBase, &Smst)) || Smst == NULL) {
    return EFI_SUCCESS;
  }
  UINT64 SmmRecord = ReadPcd64(&BOOT_SCRIPT_TOKEN_SPACE_GUID, BOOT_SCRIPT_SMM_STATE_TOKEN);
  if (SmmRecord == 0) {
    VOID *Copy = NULL;
    if (EFI_ERROR(Smst->SmmAllocatePool(EfiRuntimeServicesData, sizeof(BOOT_SCRIPT_TABLE_STATE), &Copy)) ||
        Copy == NULL) {
      return EFI_OUT_OF_RESOURCES;
    }
    SmmRecord = WritePcd64(&BOOT_SCRIPT_TOKEN_SPACE_GUID, BOOT_SCRIPT_SMM_STATE_TOKEN, (UINT64)(UINTN)Copy);
    if (ReadPcd64(&BOOT_SCRIPT_TOKEN_SPACE_GUID, BOOT_SCRIPT_SMM_STATE_TOKEN) != SmmRecord) {
      Smst->SmmFreePool(Copy);
      return EFI_NOT_FOUND;
    }
    ZeroBytes(Copy, sizeof(BOOT_SCRIPT_TABLE_STATE));
  }
  SmmScriptState = (BOOT_SCRIPT_TABLE_STATE *)(UINTN)SmmRecord;
  ScriptSmst = Smst;
  // Not examined: without the notification the SMM copy is never taken over.
  Smst->SmmRegisterProtocolNotify(&EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID, OnSmmReadyToLock,
                                  &SmmReadyToLockRegistration);
  return EFI_SUCCESS;
}

// The firmware unloads an image whose entry failed: no notification may
// still call into it.
EFI_STATUS CancelBootScriptNotifications(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  (VOID)ImageHandle;
  (VOID)SystemTable;
  if (DxeSmmReadyToLockEvent != NULL) {
    BootServices->CloseEvent(DxeSmmReadyToLockEvent);
    DxeSmmReadyToLockEvent = NULL;
  }
  if (SmmReadyToLockRegistration != NULL) {
    // A NULL function unhooks the registration.
    ScriptSmst->SmmRegisterProtocolNotify(&EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID, NULL, &SmmReadyToLockRegistration);
    SmmReadyToLockRegistration = NULL;
  }
  return EFI_SUCCESS;
}

VOID EFIAPI OnDxeSmmReadyToLock(IN EFI_EVENT Event, IN VOID *Context) {
  (VOID)Event;
  (VOID)Context;
  VOID *Interface = NULL;
  if (EFI_ERROR(BootServices->LocateProtocol(&EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, NULL, &Interface))) {
    return;
  }
  // Whichever image sharing the record comes first closes and saves it.
  if (CurrentScriptState->Locked != 0) {
    return;
  }
  CloseBootScriptTable();
  CurrentScriptState->Locked = 1;
  SaveBootScriptTable();
}

EFI_STATUS EFIAPI OnSmmReadyToLock(IN CONST EFI_GUID *Protocol, IN VOID *Interface, IN EFI_HANDLE Handle) {
  (VOID)Protocol;
  (VOID)Interface;
  (VOID)Handle;
  if (CurrentScriptState == SmmScriptState) {
    return EFI_SUCCESS;
  }
  OnDxeSmmReadyToLock(NULL, NULL);
  if (SmmScriptState->ScriptBase == 0) {
    CopyBytes(SmmScriptState, CurrentScriptState, sizeof(BOOT_SCRIPT_TABLE_STATE));
  }
  CurrentScriptState = SmmScriptState;
  SmmScriptState->SmmOwned = 1;
  return EFI_SUCCESS;
}

VOID CloseBootScriptTable(VOID) {
  BOOT_SCRIPT_TABLE_STATE *State = CurrentScriptState;
  if (State->ScriptBase == 0 || !BootScriptTableHasRoom(State)) {
    return;
  }
  UINT8 *Table = (UINT8 *)(UINTN)State->ScriptBase;
  CopyBytes(Table + State->ScriptLength, BootScriptTerminator, sizeof(BootScriptTerminator));
  WriteUnaligned32(Table + BOOT_SCRIPT_TABLE_LENGTH_OFFSET, State->ScriptLength + BOOT_SCRIPT_TERMINATOR_SIZE);
}

VOID SaveBootScriptTable(VOID) {
  BOOT_SCRIPT_TABLE_STATE *State = CurrentScriptState;
  // A table without room for its terminator was left open; saving it would
  // hand S3 resume a script with no end.
  if (State->ScriptBase != 0 && !BootScriptTableHasRoom(State)) {
    return;
  }
  for (UINTN Index = 0; Index < sizeof(BootScriptLockBoxEntries) / sizeof(BootScriptLockBoxEntries[0]); Index++) {
    CONST BOOT_SCRIPT_LOCK_BOX_ENTRY *Entry = &BootScriptLockBoxEntries[Index];
    VOID *Source = (VOID *)(UINTN)State->ScriptBase;
    UINTN Length = (UINTN)State->ScriptPages * EFI_PAGE_SIZE;
    if (Entry->Source == BootScriptContents) {
      Length = (UINTN)State->ScriptLength + BOOT_SCRIPT_TERMINATOR_SIZE;
    } else if (Entry->Source == BootScriptAddress) {
      Source = &State->ScriptBase;
      Length = sizeof(State->ScriptBase);
    }
    // Each status is passed over: every entry is tried whatever the others
    // answered, and a refused save leaves only that entry unsaved.
    LockBoxSave(&Entry->Guid, Source, Length);
    if (Entry->RestoreInPlace) {
      LockBoxSetAttributes(&Entry->Guid, LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE);
    }
  }
}

}  // extern "C"
