// The checks of a run under Secure Boot: the firmware enforces it
// (secure-boot), and an unsigned driver is refused with nothing of it left
// (driver-refused, nothing-published).
#pragma once

#include "AppSupport.h"

extern "C" {

VOID CheckSecureBootOn(VOID);
// LoadStatus is the status the load of the driver ended with.
VOID CheckDriverRefused(IN UINT64 LoadStatus);

}  // extern "C"
