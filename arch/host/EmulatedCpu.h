// The emulated machine's side of the instruction layer in the host build. The
// driver image imports these names; the emulator's image loader binds them to
// the machine the image runs on.
#pragma once

#include "Uefi/UefiBaseType.h"

extern "C" {

UINT32 EmulatedCpuIn(UINT16 Port, UINT8 Width);
VOID EmulatedCpuOut(UINT16 Port, UINT8 Width, UINT32 Value);
UINT64 EmulatedCpuLoad(UINT64 Address, UINT8 Width);
UINT64 EmulatedCpuReadFlags(VOID);
VOID EmulatedCpuDisableInterrupts(VOID);
VOID EmulatedCpuEnableInterrupts(VOID);
UINT64 EmulatedCpuReadTimeStampCounter(VOID);
VOID EmulatedCpuPause(VOID);

}  // extern "C"
