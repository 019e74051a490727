// What the built-in lock double shares with the check application. The
// double is a test-side DXE driver, never shipped, put into the firmware image
// with the driver for a run on OVMF's SMM build, where the platform's own
// boot manager locks: it patches the firmware's SMM communication so that
// every message that reaches it is kept (LockBoxDouble.h), and once the
// driver's entry has installed its record it plays a table-building image
// and puts a table into the shared boot-script record. It stays resident.
#pragma once

#include "LockBoxDouble.h"

// Not a protocol of any firmware: the double's own, for the tests.
inline constexpr EFI_GUID BUILT_IN_LOCK_DOUBLE_GUID = {
    0xFD73573E, 0x1BC2, 0x468B, {0xA8, 0xEE, 0xFC, 0x40, 0x86, 0xDA, 0x7C, 0xA3}};

typedef struct {
  UINTN(EFIAPI *MessageCount)(VOID);
  CONST LOCK_BOX_DOUBLE_MESSAGE *(EFIAPI *Message)(IN UINTN Index);
  EFI_STATUS Patched;  // EFI_NOT_READY until SMM communication was there and patched
  EFI_STATUS Filled;   // EFI_NOT_READY until the driver's record was there and got its table
  EFI_PHYSICAL_ADDRESS Table;
} BUILT_IN_LOCK_DOUBLE_PROTOCOL;
