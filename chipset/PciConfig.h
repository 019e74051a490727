// PCI configuration space through configuration mechanism #1 (address port
// 0xCF8, data ports 0xCFC-0xCFF). An address is one UINTN:
//   bus << 20 | device << 15 | function << 12 | register
// The port mechanism carries register bits 2-7 in the address and bits 0-1
// in the choice of data port; bits 8-11 do not reach the device.
#pragma once

#include "Uefi/UefiBaseType.h"

#define PCI_CONFIG_ADDRESS_PORT 0xCF8
#define PCI_CONFIG_DATA_PORT 0xCFC
#define PCI_CONFIG_ENABLE 0x80000000U

#define PCI_REGISTER_ADDRESS(Bus, Device, Function, Register) \
  (((UINTN)(Bus) << 20) | ((UINTN)(Device) << 15) | ((UINTN)(Function) << 12) | (UINTN)(Register))

extern "C" {

UINT8 PciConfigRead8(IN UINTN Address);
UINT8 PciConfigOr8(IN UINTN Address, IN UINT8 Mask);
UINT16 PciConfigRead16(IN UINTN Address);
UINT16 PciConfigWrite16(IN UINTN Address, IN UINT16 Value);

}  // extern "C"
