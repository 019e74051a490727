// The header GUID of messages for the SMM LockBox handler, and its command
// numbers.
#pragma once

#include "Uefi/UefiBaseType.h"

inline constexpr EFI_GUID LOCK_BOX_COMMUNICATION_GUID = {
    0x2A3CFEBD, 0x27E8, 0x4D0A, {0x8B, 0x79, 0xD6, 0x88, 0xC2, 0xA3, 0xE1, 0xC0}};

#define LOCK_BOX_COMMAND_SAVE 1
#define LOCK_BOX_COMMAND_SET_ATTRIBUTES 4

// Restore the entry to the address it was saved from at S3 resume.
#define LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE 0x1ULL
