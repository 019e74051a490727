#include "CpuInstructions.h"

#include "EmulatedCpu.h"

extern "C" {

UINT8 CpuIn8(UINT16 Port) { return (UINT8)EmulatedCpuIn(Port, 1); }
UINT16 CpuIn16(UINT16 Port) { return (UINT16)EmulatedCpuIn(Port, 2); }
UINT32 CpuIn32(UINT16 Port) { return EmulatedCpuIn(Port, 4); }
VOID CpuOut8(UINT16 Port, UINT8 Value) { EmulatedCpuOut(Port, 1, Value); }
VOID CpuOut16(UINT16 Port, UINT16 Value) { EmulatedCpuOut(Port, 2, Value); }
VOID CpuOut32(UINT16 Port, UINT32 Value) { EmulatedCpuOut(Port, 4, Value); }
UINT16 CpuLoad16(UINTN Address) { return (UINT16)EmulatedCpuLoad(Address, 2); }
UINT32 CpuLoad32(UINTN Address) { return (UINT32)EmulatedCpuLoad(Address, 4); }
UINT64 CpuReadFlags(VOID) { return EmulatedCpuReadFlags(); }
VOID CpuDisableInterrupts(VOID) { EmulatedCpuDisableInterrupts(); }
VOID CpuEnableInterrupts(VOID) { EmulatedCpuEnableInterrupts(); }
UINT64 CpuReadTimeStampCounter(VOID) { return EmulatedCpuReadTimeStampCounter(); }
VOID CpuPause(VOID) { EmulatedCpuPause(); }

}  // extern "C"
