// Configuration table with the time-stamp counter frequency: one
// little-endian UINT64 in Hz, published by the first image of a boot that
// measures it.
#pragma once

#include "Uefi/UefiBaseType.h"

inline constexpr EFI_GUID TSC_FREQUENCY_TABLE_GUID = {
    0xDBA6A7E3, 0xBB57, 0x4BE7, {0x8A, 0xF8, 0xD5, 0x78, 0xDB, 0x7E, 0x56, 0x87}};
