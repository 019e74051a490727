// Which platform controller hub this is, told by its LPC bridge's device ID.
#pragma once

#include "Uefi/UefiBaseType.h"

typedef UINT32 CHIPSET_SERIES;
#define ChipsetSeriesA14x ((CHIPSET_SERIES)1)
#define ChipsetSeries9D4x ((CHIPSET_SERIES)2)
#define ChipsetSeriesUndetermined ((CHIPSET_SERIES)3)

typedef UINT32 CHIPSET_GENERATION;
#define ChipsetGenerationSupported ((CHIPSET_GENERATION)1)
#define ChipsetGenerationUndetermined ((CHIPSET_GENERATION)2)

// The LPC bridge: bus 0, device 31, function 0; its device ID at offset 2.
#define LPC_BRIDGE_BUS 0
#define LPC_BRIDGE_DEVICE 31
#define LPC_BRIDGE_FUNCTION 0
#define PCI_DEVICE_ID_OFFSET 2

extern "C" {

extern CHIPSET_SERIES ChipsetSeriesCache;
extern CHIPSET_GENERATION ChipsetGenerationCache;

CHIPSET_SERIES GetChipsetSeries(VOID);
CHIPSET_GENERATION GetChipsetGeneration(VOID);

}  // extern "C"
