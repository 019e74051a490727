// The hardware device path node for a range of memory (UEFI, device path
// protocol): firmware names a volume that has no name of its own by the
// memory its image lies in.
#pragma once

#include <stddef.h>

#include "Protocol/DevicePath.h"

// Hardware node subtype.
#define HW_MEMMAP_DP 0x03

// MemoryType is an EFI_MEMORY_TYPE; the range is inclusive, and the node
// carries no alignment in a device path.
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 MemoryType;
  EFI_PHYSICAL_ADDRESS StartingAddress;
  EFI_PHYSICAL_ADDRESS EndingAddress;
} MEMMAP_DEVICE_PATH;

static_assert(sizeof(MEMMAP_DEVICE_PATH) == 24, "memory-mapped node is 24 bytes");
static_assert(offsetof(MEMMAP_DEVICE_PATH, MemoryType) == 4, "MemoryType follows the header");
static_assert(offsetof(MEMMAP_DEVICE_PATH, StartingAddress) == 8, "StartingAddress offset");
static_assert(offsetof(MEMMAP_DEVICE_PATH, EndingAddress) == 16, "EndingAddress offset");
