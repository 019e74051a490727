// The PCI Express configuration window (enhanced configuration access): each
// function's 4 KiB configuration space is memory at a fixed offset.
#pragma once

#include "Uefi/UefiBaseType.h"

inline constexpr UINT64 PcieWindowBase = 0xE0000000;

extern "C" {

UINTN PcieConfigAddress(IN UINT32 Bus, IN UINT32 Device, IN UINT32 Function);

}  // extern "C"
