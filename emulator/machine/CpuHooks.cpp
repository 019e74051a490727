// The instruction hooks a host image imports, bound to the active machine.
#include "EmulatedCpu.h"
#include "machine/Machine.h"

extern "C" {

UINT32 EmulatedCpuIn(UINT16 Port, UINT8 Width) { return emu::Machine::Current().In(Port, Width); }
VOID EmulatedCpuOut(UINT16 Port, UINT8 Width, UINT32 Value) { emu::Machine::Current().Out(Port, Width, Value); }
UINT64 EmulatedCpuLoad(UINT64 Address, UINT8 Width) { return emu::Machine::Current().Load(Address, Width); }
UINT64 EmulatedCpuReadFlags(VOID) { return emu::Machine::Current().ReadFlags(); }
VOID EmulatedCpuDisableInterrupts(VOID) { emu::Machine::Current().DisableInterrupts(); }
VOID EmulatedCpuEnableInterrupts(VOID) { emu::Machine::Current().EnableInterrupts(); }
UINT64 EmulatedCpuReadTimeStampCounter(VOID) { return emu::Machine::Current().ReadTimeStampCounter(); }
VOID EmulatedCpuPause(VOID) { emu::Machine::Current().Pause(); }

}  // extern "C"
