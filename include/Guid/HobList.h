#pragma once

#include "Uefi/UefiBaseType.h"

// Configuration table whose VendorTable is the first HOB of the list.
inline constexpr EFI_GUID EFI_HOB_LIST_GUID = {
    0x7739F24C, 0x93D7, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
