// What every group of real-firmware checks shares: a check is one line on
// COM1, "DPD-CHECK PASS|FAIL <name>: <detail>", begun with Report, given
// details and ended with EndReport; Finish writes "DPD-CHECK DONE passed=N
// failed=M", puts the firmware's services back and ends the machine.
#pragma once

#include "AppSupport.h"

extern "C" {

// Begins a check's line; the caller adds details and ends it with EndReport.
BOOLEAN Report(BOOLEAN Passed, CONST CHAR8 *Name);
VOID EndReport(VOID);
// Each detail is one space-separated piece: a text, or a label and a value;
// an empty label leaves just the value.
VOID Detail(CONST CHAR8 *Text);
VOID DetailLabel(CONST CHAR8 *Label);
VOID DetailHex(CONST CHAR8 *Label, UINT64 Value);
VOID DetailDecimal(CONST CHAR8 *Label, UINT64 Value);
VOID DetailStatus(CONST CHAR8 *Label, EFI_STATUS Status);
VOID DetailText16(CONST CHAR8 *Label, CONST CHAR16 *Text);
VOID DetailGuid(CONST CHAR8 *Label, CONST EFI_GUID *Guid);
[[noreturn]] VOID Finish(VOID);
// The same once ExitBootServices has run: the serial port and the exit
// device only, no boot service.
[[noreturn]] VOID FinishWithoutBootServices(VOID);

BOOLEAN InMemoryOfType(CONST VOID *Start, UINTN Length, UINT32 Expected);
VOID *FindConfigurationTable(CONST EFI_GUID *Guid);
// FreePool of a buffer the firmware may not have given.
VOID FreeIfSet(VOID *Buffer);
// The handles that carry Protocol, and the first of them (NULL for none).
UINTN CountHandles(CONST EFI_GUID *Protocol, EFI_HANDLE *First);

}  // extern "C"
