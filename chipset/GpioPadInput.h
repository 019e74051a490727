// Reading a GPIO pad of the platform controller hub. A pad value is
//   series << 24 | group index << 16 | pad number
// where the series (that of the chip the value was written for) is not
// examined by any read.
#pragma once

#include "GpioGroupTables.h"
#include "Uefi/UefiBaseType.h"

// The sideband register window: register Offset of the block of port PortId.
#define SIDEBAND_REGISTER_WINDOW 0xFD000000U
#define SIDEBAND_REGISTER_ADDRESS(PortId, Offset) \
  (SIDEBAND_REGISTER_WINDOW | ((UINT32)(PortId) << 16) | (UINT32)(Offset))

// Each pad has two 32-bit configuration registers; the first holds the
// input state in bit 1.
#define GPIO_PAD_CONFIG_SIZE 8
#define GPIO_PAD_INPUT_STATE 0x2

extern "C" {

CONST GPIO_GROUP_ENTRY *GetGpioGroupTable(OUT UINTN *RowCount);
UINT32 PadGroupIndex(IN UINT32 Pad);
UINT32 PadNumberInGroup(IN UINT32 Pad);
EFI_STATUS ReadPadConfig(IN UINT32 Pad, IN UINT32 Mask, OUT UINT32 *Value);
EFI_STATUS ReadPadInput(IN UINT32 Pad, OUT UINT32 *Value);

}  // extern "C"
