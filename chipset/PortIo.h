// I/O port access: exactly one IN or OUT of the operation's width. The low 16
// bits of the port argument select the port.
#pragma once

#include "Uefi/UefiBaseType.h"

extern "C" {

UINT8 PortRead8(IN UINTN Port);
UINT16 PortRead16(IN UINTN Port);
UINT32 PortRead32(IN UINTN Port);
UINT8 PortWrite8(IN UINTN Port, IN UINT8 Value);
UINT16 PortWrite16(IN UINTN Port, IN UINT16 Value);
UINT32 PortWrite32(IN UINTN Port, IN UINT32 Value);
UINT8 PortOr8(IN UINTN Port, IN UINT8 Mask);

}  // extern "C"
