// The processor's interrupt flag, held off around each PCI configuration
// access through the port pair.
#pragma once

#include "Uefi/UefiBaseType.h"

#define EFLAGS_INTERRUPT_FLAG 0x200

extern "C" {

BOOLEAN SuspendInterrupts(VOID);
BOOLEAN ResumeInterrupts(IN BOOLEAN InterruptState);

}  // extern "C"
