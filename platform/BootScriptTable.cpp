#include "BootScriptTable.h"

#include "Library/BaseHelpers.h"
#include "Library/UnalignedAccess.h"
#include "LockBoxClient.h"
#include "ModuleState.h"
#include "PcdAccess.h"
#include "Protocol/SmmBase2.h"
#include "Protocol/SmmReadyToLock.h"
#include "SmmProbe.h"
#include "SmramRanges.h"
#include "VariableServicesBinding.h"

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

// The record belongs to the images that build the table. One that leaves no
// room for the terminator within its pages gets nothing written into it.
static BOOLEAN BootScriptTableHasRoom(IN CONST BOOT_SCRIPT_TABLE_STATE *State) {
  return (BOOLEAN)((UINT64)State->ScriptLength + BOOT_SCRIPT_TERMINATOR_SIZE <=
                   (UINT64)State->ScriptPages * EFI_PAGE_SIZE);
}

// Whether the record still holds the zeros its creator put there: no image
// has put a table in it, or marked it.
static BOOLEAN RecordAsCreated(IN CONST BOOT_SCRIPT_TABLE_STATE *State) {
  return (BOOLEAN)((ReadUnaligned64(State) | ReadUnaligned64(&State->ScriptLength)) == 0);
}

// The creator's record goes back when it cannot be locked: left in the
// token, the next image would take it, register nothing, and the table would
// never be closed or saved. The token is cleared first; then the page goes
// back with the notification (when there is one) only if the record is still
// as it was made. A record another image has put its table in, or one whose
// notification the firmware keeps, stays the shared record, the token naming
// it again: the notification closes and saves it at the lock. EFI_SUCCESS
// when the page went back.
static EFI_STATUS ReleaseSharedRecord(VOID) {
  UINT64 Record = (UINT64)(UINTN)CurrentScriptState;
  WritePcd64(&BOOT_SCRIPT_TOKEN_SPACE_GUID, BOOT_SCRIPT_STATE_TOKEN, 0);
  if (ReadPcd64(&BOOT_SCRIPT_TOKEN_SPACE_GUID, BOOT_SCRIPT_STATE_TOKEN) != 0) {
    return EFI_ACCESS_DENIED;
  }
  EFI_STATUS Status = EFI_ACCESS_DENIED;
  if (RecordAsCreated(CurrentScriptState)) {
    Status = DxeSmmReadyToLockEvent == NULL ? EFI_SUCCESS : BootServices->CloseEvent(DxeSmmReadyToLockEvent);
    if (Status == EFI_SUCCESS) {
      DxeSmmReadyToLockEvent = NULL;
      BootServices->FreePages(Record, 1);
      CurrentScriptState = NULL;
      return EFI_SUCCESS;
    }
  }
  WritePcd64(&BOOT_SCRIPT_TOKEN_SPACE_GUID, BOOT_SCRIPT_STATE_TOKEN, Record);
  return Status;
}

// Outside SMM: the record every image shares, created by the first image,
// which also waits for the platform's lock to close and save the table.
static EFI_STATUS SetUpSharedRecord(VOID) {
  UINT64 Record = ReadPcd64(&BOOT_SCRIPT_TOKEN_SPACE_GUID, BOOT_SCRIPT_STATE_TOKEN);
  BOOLEAN Created = FALSE;
  if (Record == 0) {
    EFI_PHYSICAL_ADDRESS Page = 0xFFFFFFFF;
    // AllocatePages has no warnings: any other answer gave no page, and the
    // slot may still hold the limit, as it does after a success that
    // allocated nothing (a page starts on a page boundary; the limit does not).
    if (BootServices->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 1, &Page) != EFI_SUCCESS ||
        (Page & EFI_PAGE_MASK) != 0) {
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
    // Nothing would ever close a record no notification waits on, and an
    // image that found it would wait on none either.
    if (DxeSmmReadyToLockEvent == NULL) {
      ReleaseSharedRecord();
      return EFI_OUT_OF_RESOURCES;
    }
  }
  return EFI_SUCCESS;
}

// The SMM copy an SMM load of the driver made and published, as SMM keeps
// it: the SMM system table and its configuration tables lie in SMRAM.
static BOOT_SCRIPT_TABLE_STATE *FindSmmCopy(IN CONST EFI_SMM_SYSTEM_TABLE2 *Smst) {
  for (UINTN Index = 0; Index < Smst->NumberOfTableEntries; Index++) {
    if (GuidEqual(&Smst->SmmConfigurationTable[Index].VendorGuid, &BOOT_SCRIPT_SMM_COPY_GUID)) {
      return (BOOT_SCRIPT_TABLE_STATE *)Smst->SmmConfigurationTable[Index].VendorTable;
    }
  }
  return NULL;
}

// Inside SMM: the SMM copy, taken over at SMM ready-to-lock. Nothing here is
// handed to code outside SMM (its code lies in SMRAM), and nothing that code
// outside SMM controls decides where SMM writes: the record outside is only
// ever read, and the copy is the one SMM published itself. Token 0x30001 is
// written for other images and read only to tell whether it still agrees:
// EFI_WARN_STALE_DATA when it named something else.
static EFI_STATUS SetUpSmmCopy(IN EFI_SMM_SYSTEM_TABLE2 *Smst) {
  if (EFI_ERROR(ReadSmramRanges())) {
    return EFI_NOT_FOUND;
  }
  // The record outside SMM is the DXE load's to create; one that reaches
  // into SMRAM is not taken.
  UINT64 Record = ReadPcd64(&BOOT_SCRIPT_TOKEN_SPACE_GUID, BOOT_SCRIPT_STATE_TOKEN);
  if (Record != 0 && SmramOverlap(Record, sizeof(BOOT_SCRIPT_TABLE_STATE)) == SmramNone) {
    CurrentScriptState = (BOOT_SCRIPT_TABLE_STATE *)(UINTN)Record;
  }
  BOOT_SCRIPT_TABLE_STATE *Copy = FindSmmCopy(Smst);
  if (Copy == NULL) {
    if (EFI_ERROR(Smst->SmmAllocatePool(EfiRuntimeServicesData, sizeof(BOOT_SCRIPT_TABLE_STATE), (VOID **)&Copy)) ||
        Copy == NULL) {
      return EFI_OUT_OF_RESOURCES;
    }
    ZeroBytes(Copy, sizeof(BOOT_SCRIPT_TABLE_STATE));
    // Unpublished, no later SMM load would find it.
    EFI_STATUS Status =
        Smst->SmmInstallConfigurationTable(Smst, &BOOT_SCRIPT_SMM_COPY_GUID, Copy, sizeof(BOOT_SCRIPT_TABLE_STATE));
    if (EFI_ERROR(Status)) {
      Smst->SmmFreePool(Copy);
      return Status;
    }
    // For other images, which find the copy there or not at all.
    WritePcd64(&BOOT_SCRIPT_TOKEN_SPACE_GUID, BOOT_SCRIPT_SMM_STATE_TOKEN, (UINT64)(UINTN)Copy);
  }
  SmmScriptState = Copy;
  // Not examined: without the notification the SMM copy is never taken over.
  Smst->SmmRegisterProtocolNotify(&EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID, OnSmmReadyToLock,
                                  &SmmReadyToLockRegistration);
  // Compared, never followed.
  return ReadPcd64(&BOOT_SCRIPT_TOKEN_SPACE_GUID, BOOT_SCRIPT_SMM_STATE_TOKEN) == (UINT64)(UINTN)Copy
             ? EFI_SUCCESS
             : EFI_WARN_STALE_DATA;
}

EFI_STATUS SetUpBootScriptTable(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  (VOID)ImageHandle;
  (VOID)SystemTable;
  // Without a PCD no other image could find the record, so there is nothing
  // to share and nothing is allocated.
  if (LocatePcdProtocol() == NULL) {
    return EFI_NOT_FOUND;
  }
  if (!RunsInSmm) {
    return SetUpSharedRecord();
  }
  // The table the variable-services binding took from GetSmstLocation; in
  // SMM without it nothing is set up, outside SMRAM or in.
  if (SmmSystemTable == NULL) {
    return EFI_SUCCESS;
  }
  return SetUpSmmCopy(SmmSystemTable);
}

// The firmware unloads an image whose entry failed: no notification may
// still call into it. EFI_SUCCESS when none does; otherwise the image stays.
// Only a DXE load gets here: in SMM the entry publishes nothing and always
// succeeds, so its SMM notification never has to go.
EFI_STATUS CancelBootScriptNotifications(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  (VOID)ImageHandle;
  (VOID)SystemTable;
  return DxeSmmReadyToLockEvent == NULL ? EFI_SUCCESS : ReleaseSharedRecord();
}

VOID EFIAPI OnDxeSmmReadyToLock(IN EFI_EVENT Event, IN VOID *Context) {
  (VOID)Event;
  (VOID)Context;
  VOID *Interface = NULL;
  if (EFI_ERROR(BootServices->LocateProtocol(&EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, NULL, &Interface))) {
    return;
  }
  // Whichever image sharing the record comes first closes and saves it. An
  // image that gave its record back after a CloseEvent that answered
  // success without closing still gets this call, with nothing to close.
  if (CurrentScriptState == NULL || CurrentScriptState->Locked != 0) {
    return;
  }
  CloseBootScriptTable();
  CurrentScriptState->Locked = 1;
  SaveBootScriptTable();
}

// A table that reaches into SMRAM is not handed on to SMM's users of the
// copy.
static BOOLEAN TableOutsideSmram(IN CONST BOOT_SCRIPT_TABLE_STATE *State) {
  if (State->ScriptBase == 0) {
    return TRUE;
  }
  UINT64 Span = (UINT64)State->ScriptPages * EFI_PAGE_SIZE;
  UINT64 Contents = (UINT64)State->ScriptLength + BOOT_SCRIPT_TERMINATOR_SIZE;
  return (BOOLEAN)(SmramOverlap(State->ScriptBase, Contents > Span ? Contents : Span) == SmramNone);
}

// Runs in SMM, where no boot service may be called: the close and save are
// the DXE notification's, made through SMM communication from outside SMM.
EFI_STATUS EFIAPI OnSmmReadyToLock(IN CONST EFI_GUID *Protocol, IN VOID *Interface, IN EFI_HANDLE Handle) {
  (VOID)Protocol;
  (VOID)Interface;
  (VOID)Handle;
  if (CurrentScriptState == SmmScriptState) {
    return EFI_SUCCESS;
  }
  if (CurrentScriptState != NULL && SmmScriptState->ScriptBase == 0) {
    // Code outside SMM can change the record at any moment: it is read once,
    // into SMRAM, and only what was read is used.
    BOOT_SCRIPT_TABLE_STATE Snapshot;
    CONST volatile UINT64 *Outside = (CONST volatile UINT64 *)CurrentScriptState;
    UINT64 Words[2] = {Outside[0], Outside[1]};
    CopyBytes(&Snapshot, Words, sizeof(Snapshot));
    if (TableOutsideSmram(&Snapshot)) {
      CopyBytes(SmmScriptState, &Snapshot, sizeof(Snapshot));
    }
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
