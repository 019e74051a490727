// What every group of real-firmware checks shares: the check lines on COM1,
// their details, the end of the run, what the memory map says of an
// address, and the lookups several groups make.
#include "CheckReport.h"

#include "ServiceRecorder.h"

extern "C" {

static UINTN ChecksPassed;
static UINTN ChecksFailed;

// Begins a check's line; the caller adds details and ends it with EndReport.
BOOLEAN Report(BOOLEAN Passed, CONST CHAR8 *Name) {
  if (Passed) {
    ChecksPassed++;
  } else {
    ChecksFailed++;
  }
  AppSerialWrite(Passed ? "\r\nDPD-CHECK PASS " : "\r\nDPD-CHECK FAIL ");
  AppSerialWrite(Name);
  AppSerialWrite(":");
  return Passed;
}

VOID EndReport(VOID) { AppSerialWrite("\r\n"); }

// Each detail is one space-separated piece: a text, or a label and a value.
VOID Detail(CONST CHAR8 *Text) {
  AppSerialWrite(" ");
  AppSerialWrite(Text);
}

// An empty label leaves just the value.
VOID DetailLabel(CONST CHAR8 *Label) {
  if (Label[0] != 0) {
    Detail(Label);
  }
  AppSerialWrite(" ");
}

VOID DetailHex(CONST CHAR8 *Label, UINT64 Value) {
  DetailLabel(Label);
  AppSerialWriteHex(Value);
}

VOID DetailDecimal(CONST CHAR8 *Label, UINT64 Value) {
  DetailLabel(Label);
  AppSerialWriteDecimal(Value);
}

VOID DetailStatus(CONST CHAR8 *Label, EFI_STATUS Status) {
  DetailLabel(Label);
  AppSerialWriteStatus(Status);
}

VOID DetailText16(CONST CHAR8 *Label, CONST CHAR16 *Text) {
  DetailLabel(Label);
  AppSerialWrite16(Text);
}

VOID DetailGuid(CONST CHAR8 *Label, CONST EFI_GUID *Guid) {
  DetailLabel(Label);
  AppSerialWriteGuid(Guid);
}

static VOID WriteSummary(VOID) {
  AppSerialWrite("\r\nDPD-CHECK DONE passed=");
  AppSerialWriteDecimal(ChecksPassed);
  AppSerialWrite(" failed=");
  AppSerialWriteDecimal(ChecksFailed);
  AppSerialWrite("\r\n");
}

[[noreturn]] VOID Finish(VOID) {
  // The firmware's own services go back before the machine ends.
  RecorderRemove();
  WriteSummary();
  AppDebugExit((ChecksFailed == 0 && ChecksPassed > 0) ? APP_EXIT_CHECKS_PASSED
                                                       : APP_EXIT_CHECKS_FAILED);
  // Without the exit device the machine is switched off instead, and the
  // harness sees no verdict.
  AppRuntimeServices->ResetSystem(EfiResetShutdown, EFI_ABORTED, 0, NULL);
  for (;;) {
    __asm__ __volatile__("hlt");
  }
}

[[noreturn]] VOID FinishWithoutBootServices(VOID) {
  WriteSummary();
  AppDebugExit((ChecksFailed == 0 && ChecksPassed > 0) ? APP_EXIT_CHECKS_PASSED
                                                       : APP_EXIT_CHECKS_FAILED);
  for (;;) {
    __asm__ __volatile__("cli; hlt");
  }
}

BOOLEAN InMemoryOfType(CONST VOID *Start, UINTN Length, UINT32 Expected) {
  UINT32 First = 0xFFFFFFFF;
  UINT32 Last = 0xFFFFFFFF;
  return (BOOLEAN)(!EFI_ERROR(MemoryTypeAt(Start, &First)) &&
                   !EFI_ERROR(MemoryTypeAt((CONST UINT8 *)Start + Length - 1, &Last)) &&
                   First == Expected && Last == Expected);
}

VOID *FindConfigurationTable(CONST EFI_GUID *Guid) {
  for (UINTN Index = 0; Index < AppSystemTable->NumberOfTableEntries; Index++) {
    if (AppGuidEqual(&AppSystemTable->ConfigurationTable[Index].VendorGuid, Guid)) {
      return AppSystemTable->ConfigurationTable[Index].VendorTable;
    }
  }
  return NULL;
}

VOID FreeIfSet(VOID *Buffer) {
  if (Buffer != NULL) {
    AppBootServices->FreePool(Buffer);
  }
}

UINTN CountHandles(CONST EFI_GUID *Protocol, EFI_HANDLE *First) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = NULL;
  *First = NULL;
  if (EFI_ERROR(
          AppBootServices->LocateHandleBuffer(ByProtocol, Protocol, NULL, &Count, &Handles))) {
    return 0;
  }
  if (Count > 0) {
    *First = Handles[0];
  }
  FreeIfSet(Handles);
  return Count;
}

}  // extern "C"
