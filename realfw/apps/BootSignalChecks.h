// What the entry publishes beside the record: the boot signal of the boot's
// mode, alone on a handle of its own (boot-signal, boot-signal-handle), and,
// on this machine's chip, which the driver does not know, no TSC frequency
// table (tsc-table).
#pragma once

#include "AppSupport.h"
#include "PolicyRecordChecks.h"

extern "C" {

// Volume is the volume the driver came from, if any; NoHobList says the
// firmware gives none, so the boot counts as a normal one.
VOID CheckBootSignal(IN CONST DRIVER_VIEW *Driver, IN EFI_HANDLE Volume, IN BOOLEAN NoHobList);
VOID CheckNoTscTable(VOID);

}  // extern "C"
