#include "PortIo.h"

#include "CpuInstructions.h"

extern "C" {

UINT8 PortRead8(IN UINTN Port) { return CpuIn8((UINT16)Port); }
UINT16 PortRead16(IN UINTN Port) { return CpuIn16((UINT16)Port); }
UINT32 PortRead32(IN UINTN Port) { return CpuIn32((UINT16)Port); }

UINT8 PortWrite8(IN UINTN Port, IN UINT8 Value) {
  CpuOut8((UINT16)Port, Value);
  return Value;
}

UINT16 PortWrite16(IN UINTN Port, IN UINT16 Value) {
  CpuOut16((UINT16)Port, Value);
  return Value;
}

UINT32 PortWrite32(IN UINTN Port, IN UINT32 Value) {
  CpuOut32((UINT16)Port, Value);
  return Value;
}

// The byte is written back even when the mask adds no bit.
UINT8 PortOr8(IN UINTN Port, IN UINT8 Mask) {
  return PortWrite8(Port, (UINT8)(PortRead8(Port) | Mask));
}

}  // extern "C"
