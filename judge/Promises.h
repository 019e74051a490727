// What the driver promises a board, as the judge states it for itself. None
// of it comes from the driver's own headers: a driver whose constant drifted
// must be caught, not followed. What the judge does share with the driver
// comes from include/, and is a published interface: the UEFI and PI
// GUIDs and layouts, the record the graphics output driver reads, and the
// boot-script record, PCD tokens and LockBox entries other images share.
#pragma once

#include "Board.h"
#include "Uefi/UefiBaseType.h"

#include <cstdint>

namespace judge {

// The two video table files, as integrators name them in their volumes
// (docs/VideoTables.md): file B where the strap reads 1, file A otherwise.
inline constexpr EFI_GUID VideoTableFileA = {
    0xB7C66F25, 0xC564, 0x49CC, {0x21, 0x89, 0x48, 0x74, 0x23, 0xD5, 0x45, 0x66}};
inline constexpr EFI_GUID VideoTableFileB = {
    0x226845F2, 0x48D4, 0x4E1F, {0x55, 0x8D, 0x00, 0x4A, 0x53, 0x41, 0x2F, 0xC9}};

// The ACPI I/O base the driver gives a PMC that decodes none, and the
// decode enable (bit 7 of register 0x44) it sets beside the other bits.
inline constexpr uint16_t FallbackAcpiBase = 0x1800;
inline constexpr uint8_t AcpiDecodeEnable = 0x80;

// A PM timer that does not count: the calibration gives up after 32,768
// reads of its wait (about 25 ms on hardware), 32,769 with the read that
// starts it, and publishes nothing.
inline constexpr uint32_t StuckTimerReads = 32769;

// The chips whose LPC bridge the driver knows: series 9D4x and A14x.
bool KnownChip(uint16_t LpcDeviceId);
// The file the strap selects on a board.
const EFI_GUID &SelectedFile(const emu::BoardConfig &Board);

}  // namespace judge
