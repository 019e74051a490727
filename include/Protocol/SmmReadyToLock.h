// The protocols the platform installs when it locks SMRAM: first the DXE one
// in the boot-services handle database, then the SMM one inside SMM. Neither
// has an interface that anyone reads.
#pragma once

#include "Uefi/UefiBaseType.h"

inline constexpr EFI_GUID EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID = {
    0x60FF8964, 0xE906, 0x41D0, {0xAF, 0xED, 0xF2, 0x41, 0xE9, 0x74, 0xE0, 0x8E}};

inline constexpr EFI_GUID EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID = {
    0x47B7FA8C, 0xF4BD, 0x4AF6, {0x82, 0x00, 0x33, 0x30, 0x86, 0xF0, 0xD2, 0xC8}};
