// What the harness sets beside the emulator's (realfw/harness/compare.py):
// the protocols on a handle (DPD-PROTOCOLS), the shape of a device path
// (DPD-DEVICE-PATH), what the machine shows the driver (DPD-FACT), and the
// driver's recorded calls (DPD-PHASE, DPD-CALL; ServiceRecorder.h) with the
// check of the record (call-record). No address is written.
#pragma once

#include "AppSupport.h"
#include "PolicyRecordChecks.h"

extern "C" {

// "DPD-PROTOCOLS <what> <GUID>..." in the order the firmware gives them;
// "DPD-PROTOCOLS <what> error <status>" when it gives none.
VOID WriteProtocolsLine(CONST CHAR8 *What, EFI_HANDLE Handle);
// What the entry left on the driver's image handle and what it was loaded
// from (and the volume's handle and path, with a volume), then the parts of
// the machine the driver reads.
VOID WriteDriverFacts(IN CONST DRIVER_VIEW *Driver, IN EFI_HANDLE Volume);
// Takes the recorder's shims out and writes the driver's calls.
VOID ReportDriverCalls(IN CONST DRIVER_VIEW *Driver);

}  // extern "C"
