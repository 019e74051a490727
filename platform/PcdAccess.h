// 64-bit values of the platform configuration database, through the PI PCD
// protocol, located once and kept.
#pragma once

#include "Protocol/Pcd.h"

extern "C" {

extern EFI_PCD_PROTOCOL *PcdInterface;

// The PCD protocol, located on the first call that finds none kept; NULL on
// a platform without one.
EFI_PCD_PROTOCOL *LocatePcdProtocol(VOID);
// 0 without a PCD protocol.
UINT64 ReadPcd64(IN CONST EFI_GUID *TokenSpace, IN UINTN TokenNumber);
// Stores nothing without a PCD protocol; returns the value either way.
UINT64 WritePcd64(IN CONST EFI_GUID *TokenSpace, IN UINTN TokenNumber, IN UINT64 Value);

}  // extern "C"
