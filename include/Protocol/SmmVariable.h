// The SMM variable protocol: the variable services inside SMM. This driver
// only keeps its interface, so its layout is not declared.
#pragma once

#include "Uefi/UefiBaseType.h"

inline constexpr EFI_GUID SMM_VARIABLE_PROTOCOL_GUID = {
    0xED32D533, 0x99E6, 0x4209, {0x9C, 0xC0, 0x2D, 0x72, 0xCD, 0xD9, 0x98, 0xA7}};
