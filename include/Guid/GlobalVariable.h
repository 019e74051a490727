// The firmware's global variables (UEFI, boot manager): BootOrder and the
// Boot#### load options live under EFI_GLOBAL_VARIABLE.
#pragma once

#include "Uefi/UefiBaseType.h"

inline constexpr EFI_GUID EFI_GLOBAL_VARIABLE = {
    0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};

// Variable attributes.
#define EFI_VARIABLE_NON_VOLATILE 0x00000001U
#define EFI_VARIABLE_BOOTSERVICE_ACCESS 0x00000002U
#define EFI_VARIABLE_RUNTIME_ACCESS 0x00000004U

// An EFI_LOAD_OPTION is a packed variable-length record, so it has no struct:
// UINT32 Attributes, UINT16 FilePathListLength, then the NUL-terminated UCS-2
// Description, then FilePathListLength bytes of device paths, then optional
// data up to the end of the variable.
#define EFI_LOAD_OPTION_ATTRIBUTES_OFFSET 0
#define EFI_LOAD_OPTION_FILE_PATH_LIST_LENGTH_OFFSET 4
#define EFI_LOAD_OPTION_DESCRIPTION_OFFSET 6

// Load option attributes.
#define LOAD_OPTION_ACTIVE 0x00000001U
#define LOAD_OPTION_FORCE_RECONNECT 0x00000002U
#define LOAD_OPTION_HIDDEN 0x00000008U
#define LOAD_OPTION_CATEGORY 0x00001F00U
#define LOAD_OPTION_CATEGORY_BOOT 0x00000000U
#define LOAD_OPTION_CATEGORY_APP 0x00000100U
