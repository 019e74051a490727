// What the boot-script PCD double shares with the check application: the
// protocol it installs so that the check can read the two tokens' values and
// how often the driver reached them.
#pragma once

#include "Uefi/UefiBaseType.h"

// Not a protocol of any firmware: the double's own, for the tests.
inline constexpr EFI_GUID BOOT_SCRIPT_PCD_DOUBLE_GUID = {
    0x6F1E5D3C, 0x2B4A, 0x4978, {0x8E, 0x1F, 0x0A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F}};

typedef struct {
  UINT64 Values[2];  // tokens 0x30000 and 0x30001
  UINT32 Gets[2];
  UINT32 Sets[2];
  UINT32 Forwarded;  // calls for other tokens, handed to the firmware's database
} BOOT_SCRIPT_PCD_DOUBLE;
