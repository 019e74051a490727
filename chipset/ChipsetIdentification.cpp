#include "ChipsetIdentification.h"

#include "Mmio.h"
#include "PcieWindow.h"

namespace {

constexpr UINT16 SeriesA14xDeviceIds[] = {0xA140, 0xA141, 0xA142, 0xA143, 0xA144, 0xA145, 0xA146, 0xA147,
                                          0xA148, 0xA149, 0xA14A, 0xA14B, 0xA14D, 0xA14E, 0xA14F, 0xA150};
constexpr UINT16 Series9D4xDeviceIds[] = {0x9D40, 0x9D41, 0x9D42, 0x9D43, 0x9D46, 0x9D48};

static_assert(sizeof(SeriesA14xDeviceIds) / sizeof(SeriesA14xDeviceIds[0]) == 16, "16 series A14x IDs");
static_assert(sizeof(Series9D4xDeviceIds) / sizeof(Series9D4xDeviceIds[0]) == 6, "6 series 9D4x IDs");

template <UINTN Count>
BOOLEAN IsListed(UINT16 DeviceId, CONST UINT16 (&List)[Count]) {
  for (UINTN Index = 0; Index < Count; Index++) {
    if (List[Index] == DeviceId) {
      return TRUE;
    }
  }
  return FALSE;
}

UINT16 ReadLpcDeviceId(VOID) {
  return MmioRead16(PcieConfigAddress(LPC_BRIDGE_BUS, LPC_BRIDGE_DEVICE, LPC_BRIDGE_FUNCTION) +
                    PCI_DEVICE_ID_OFFSET);
}

}  // namespace

extern "C" {

// Fixed once a listed ID has been read; an unlisted ID leaves them
// undetermined, so the ID is read again at the next call.
CHIPSET_SERIES ChipsetSeriesCache = ChipsetSeriesUndetermined;
CHIPSET_GENERATION ChipsetGenerationCache = ChipsetGenerationUndetermined;

CHIPSET_SERIES GetChipsetSeries(VOID) {
  if (ChipsetSeriesCache != ChipsetSeriesUndetermined) {
    return ChipsetSeriesCache;
  }
  UINT16 DeviceId = ReadLpcDeviceId();
  CHIPSET_SERIES Series = ChipsetSeriesUndetermined;
  if (IsListed(DeviceId, SeriesA14xDeviceIds)) {
    Series = ChipsetSeriesA14x;
  } else if (IsListed(DeviceId, Series9D4xDeviceIds)) {
    Series = ChipsetSeries9D4x;
  }
  ChipsetSeriesCache = Series;
  return Series;
}

CHIPSET_GENERATION GetChipsetGeneration(VOID) {
  if (ChipsetGenerationCache != ChipsetGenerationUndetermined) {
    return ChipsetGenerationCache;
  }
  UINT16 DeviceId = ReadLpcDeviceId();
  CHIPSET_GENERATION Generation = (IsListed(DeviceId, SeriesA14xDeviceIds) || IsListed(DeviceId, Series9D4xDeviceIds))
                                      ? ChipsetGenerationSupported
                                      : ChipsetGenerationUndetermined;
  ChipsetGenerationCache = Generation;
  return Generation;
}

}  // extern "C"
