#include "GpioPadInput.h"

#include "ChipsetIdentification.h"
#include "Mmio.h"

extern "C" {

CONST GPIO_GROUP_ENTRY *GetGpioGroupTable(OUT UINTN *RowCount) {
  if (GetChipsetGeneration() != ChipsetGenerationSupported) {
    *RowCount = 0;
    return NULL;
  }
  if (GetChipsetSeries() == ChipsetSeries9D4x) {
    *RowCount = GPIO_GROUP_COUNT_9D4X;
    return GpioGroupTable9D4x;
  }
  *RowCount = GPIO_GROUP_COUNT_A14X;
  return GpioGroupTableA14x;
}

UINT32 PadGroupIndex(IN UINT32 Pad) { return (Pad >> 16) & 0xFF; }

UINT32 PadNumberInGroup(IN UINT32 Pad) { return Pad & 0xFFFF; }

EFI_STATUS ReadPadConfig(IN UINT32 Pad, IN UINT32 Mask, OUT UINT32 *Value) {
  UINT32 Group = PadGroupIndex(Pad);
  UINT32 Number = PadNumberInGroup(Pad);
  UINTN RowCount = 0;
  CONST GPIO_GROUP_ENTRY *Table = GetGpioGroupTable(&RowCount);
  if (Group >= RowCount) {
    return EFI_INVALID_PARAMETER;
  }
  CONST GPIO_GROUP_ENTRY *Row = &Table[Group];
  if (Number >= Row->PadCount) {
    return EFI_INVALID_PARAMETER;
  }
  UINT16 Offset = (UINT16)(Row->PadConfigOffset + Number * GPIO_PAD_CONFIG_SIZE);
  *Value = MmioRead32(SIDEBAND_REGISTER_ADDRESS(Row->PortId, Offset)) & Mask;
  return EFI_SUCCESS;
}

EFI_STATUS ReadPadInput(IN UINT32 Pad, OUT UINT32 *Value) {
  EFI_STATUS Status = ReadPadConfig(Pad, GPIO_PAD_INPUT_STATE, Value);
  // Shifted also after a failed read, when it works on the caller's value.
  *Value >>= 1;
  return Status;
}

}  // extern "C"
