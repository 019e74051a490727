// The video table: a raw blob in a firmware volume, one of two files chosen by
// a board strap on a GPIO pad.
#pragma once

#include "Uefi/UefiBaseType.h"

// Group 3, pad 14 of a series 9D4x chip; the same register on series A14x.
#define VIDEO_TABLE_STRAP_PAD 0x0203000EU

// Read when the strap is 1.
inline constexpr EFI_GUID VIDEO_TABLE_FILE_B_GUID = {
    0x226845F2, 0x48D4, 0x4E1F, {0x55, 0x8D, 0x00, 0x4A, 0x53, 0x41, 0x2F, 0xC9}};
// Read for every other strap value.
inline constexpr EFI_GUID VIDEO_TABLE_FILE_A_GUID = {
    0xB7C66F25, 0xC564, 0x49CC, {0x21, 0x89, 0x48, 0x74, 0x23, 0xD5, 0x45, 0x66}};

extern "C" {

UINT8 ReadStrapInput(IN UINT32 Pad);

}  // extern "C"
