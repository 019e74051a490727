// EFI_SMM_BASE2_PROTOCOL (PI, volume 4): tells an image whether it runs in
// SMRAM and hands it the SMM system table.
#pragma once

#include "Pi/PiSmmCis.h"

inline constexpr EFI_GUID EFI_SMM_BASE2_PROTOCOL_GUID = {
    0xF4CCBFB7, 0xF6E0, 0x47FD, {0x9D, 0xD4, 0x10, 0xA8, 0xF1, 0x50, 0xC1, 0x91}};

typedef struct EFI_SMM_BASE2_PROTOCOL EFI_SMM_BASE2_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_SMM_INSIDE_OUT2)(IN CONST EFI_SMM_BASE2_PROTOCOL *This, OUT BOOLEAN *InSmram);
typedef EFI_STATUS(EFIAPI *EFI_SMM_GET_SMST_LOCATION2)(IN CONST EFI_SMM_BASE2_PROTOCOL *This,
                                                       IN OUT EFI_SMM_SYSTEM_TABLE2 **Smst);

struct EFI_SMM_BASE2_PROTOCOL {
  EFI_SMM_INSIDE_OUT2 InSmm;
  EFI_SMM_GET_SMST_LOCATION2 GetSmstLocation;
};

static_assert(sizeof(EFI_SMM_BASE2_PROTOCOL) == 16, "SMM base protocol is two services");
static_assert(offsetof(EFI_SMM_BASE2_PROTOCOL, GetSmstLocation) == 8, "GetSmstLocation slot");
