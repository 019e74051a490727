// What the PCD token shim (PcdTokenShim.cpp, a test-side DXE driver built
// into the real-firmware image next to DisplayPolicyDxe) leaves for the check
// application: an interface under PCD_TOKEN_SHIM_GUID on a handle of its own.
#pragma once

#include "Protocol/PiPcd.h"

// The shim's marker protocol.
inline constexpr EFI_GUID PCD_TOKEN_SHIM_GUID = {
    0x5CF5F2D1, 0x7E7A, 0x4D5B, {0x9C, 0x64, 0x2E, 0x18, 0x6F, 0x0B, 0x9D, 0x31}};

// The token space and tokens of the driver's S3 boot-script state record,
// which OVMF's PCD database does not carry.
inline constexpr EFI_GUID PCD_TOKEN_SHIM_TOKEN_SPACE_GUID = {
    0xA1AFF049, 0xFDEB, 0x442A, {0xB3, 0x20, 0x13, 0xAB, 0x4C, 0xB7, 0x2B, 0xBC}};
#define PCD_TOKEN_SHIM_FIRST_TOKEN 0x30000
#define PCD_TOKEN_SHIM_TOKENS 2

#define PCD_TOKEN_SHIM_SIGNATURE 0x4D494853444350ULL  // "PCDSHIM"

typedef struct {
  UINT64 Signature;
  EFI_STATUS ReinstallStatus;              // of the PCD protocol with the wrapper
  BOOLEAN DisplayPolicyAtEntry;            // the record was installed before the shim ran
  EFI_PCD_PROTOCOL *Original;              // the firmware's interface
  EFI_PCD_PROTOCOL *Wrapper;               // what the PCD protocol's handle now carries
  UINT64 Tokens[PCD_TOKEN_SHIM_TOKENS];    // tokens 0x30000 and 0x30001
  UINT64 Reads[PCD_TOKEN_SHIM_TOKENS];     // Get64 calls served for each
  UINT64 Writes[PCD_TOKEN_SHIM_TOKENS];    // Set64 calls served for each
} PCD_TOKEN_SHIM;
