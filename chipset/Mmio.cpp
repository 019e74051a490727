#include "Mmio.h"

#include "CpuInstructions.h"

extern "C" {

UINT16 MmioRead16(IN UINTN Address) {
  CompilerBarrier();
  UINT16 Value = CpuLoad16(Address);
  CompilerBarrier();
  return Value;
}

UINT32 MmioRead32(IN UINTN Address) {
  CompilerBarrier();
  UINT32 Value = CpuLoad32(Address);
  CompilerBarrier();
  return Value;
}

}  // extern "C"
