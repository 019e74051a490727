// The processor instructions the driver uses, one routine per instruction.
// The firmware image executes them (x64/); the host build hands each one to
// the emulated machine (host/). Nothing above this layer differs between the
// two builds.
#pragma once

#include "Uefi/UefiBaseType.h"

extern "C" {

UINT8 CpuIn8(UINT16 Port);
UINT16 CpuIn16(UINT16 Port);
UINT32 CpuIn32(UINT16 Port);
VOID CpuOut8(UINT16 Port, UINT8 Value);
VOID CpuOut16(UINT16 Port, UINT16 Value);
VOID CpuOut32(UINT16 Port, UINT32 Value);
UINT16 CpuLoad16(UINTN Address);
UINT32 CpuLoad32(UINTN Address);
UINT64 CpuReadFlags(VOID);   // pushfq
VOID CpuDisableInterrupts(VOID);  // cli
VOID CpuEnableInterrupts(VOID);   // sti
UINT64 CpuReadTimeStampCounter(VOID);  // rdtsc
VOID CpuPause(VOID);

}  // extern "C"
