// What the boot-script PCD double shares with the check application: the
// protocol it installs so that the check can read the two tokens' values and
// how often the driver reached them.
#pragma once

#include "Uefi/UefiBaseType.h"

// Not a protocol of any firmware: the double's own, for the tests.
inline constexpr EFI_GUID BOOT_SCRIPT_PCD_DOUBLE_GUID = {
    0x6F1E5D3C, 0x2B4A, 0x4978, {0x8E, 0x1F, 0x0A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F}};

#define BOOT_SCRIPT_PCD_DOUBLE_MAX_CALLS 24

// One Get64 or Set64 of a token, with the return address of its caller, which
// tells a load of the driver in SMRAM from one outside.
typedef struct {
  UINT64 ReturnAddress;
  UINT64 Value;  // what was set, or answered
  UINT8 Token;   // 0 for 0x30000, 1 for 0x30001
  BOOLEAN Set;
} BOOT_SCRIPT_PCD_CALL;

typedef struct {
  UINT64 Values[2];  // tokens 0x30000 and 0x30001
  UINT32 Gets[2];
  UINT32 Sets[2];
  UINT32 Forwarded;  // calls for other tokens, handed to the firmware's database
  UINT32 CallCount;  // may exceed the calls kept
  BOOT_SCRIPT_PCD_CALL Calls[BOOT_SCRIPT_PCD_DOUBLE_MAX_CALLS];
} BOOT_SCRIPT_PCD_DOUBLE;
