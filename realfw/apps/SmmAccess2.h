// EFI_SMM_ACCESS2_PROTOCOL (PI, volume 4): the platform's own description of
// SMRAM, a boot-services protocol. The test-side images read SMRAM's ranges
// from it to tell an address in SMRAM from one outside.
#pragma once

#include "Uefi/UefiBaseType.h"

#include <stddef.h>

inline constexpr EFI_GUID EFI_SMM_ACCESS2_PROTOCOL_GUID = {
    0xC2702B74, 0x800C, 0x4131, {0x87, 0x46, 0x8F, 0xB5, 0xB8, 0x9C, 0xE4, 0xAC}};

typedef struct {
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_PHYSICAL_ADDRESS CpuStart;
  UINT64 PhysicalSize;
  UINT64 RegionState;
} EFI_SMRAM_DESCRIPTOR;

static_assert(sizeof(EFI_SMRAM_DESCRIPTOR) == 32, "SMRAM descriptor is four 64-bit fields");
static_assert(offsetof(EFI_SMRAM_DESCRIPTOR, PhysicalSize) == 16, "PhysicalSize offset");

typedef struct EFI_SMM_ACCESS2_PROTOCOL EFI_SMM_ACCESS2_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_SMM_OPEN2)(IN EFI_SMM_ACCESS2_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_SMM_CLOSE2)(IN EFI_SMM_ACCESS2_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_SMM_LOCK2)(IN EFI_SMM_ACCESS2_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_SMM_CAPABILITIES2)(IN CONST EFI_SMM_ACCESS2_PROTOCOL *This,
                                                  IN OUT UINTN *SmramMapSize,
                                                  IN OUT EFI_SMRAM_DESCRIPTOR *SmramMap);

struct EFI_SMM_ACCESS2_PROTOCOL {
  EFI_SMM_OPEN2 Open;
  EFI_SMM_CLOSE2 Close;
  EFI_SMM_LOCK2 Lock;
  EFI_SMM_CAPABILITIES2 GetCapabilities;
  BOOLEAN LockState;
  BOOLEAN OpenState;
};

static_assert(offsetof(EFI_SMM_ACCESS2_PROTOCOL, GetCapabilities) == 24, "GetCapabilities slot");
static_assert(offsetof(EFI_SMM_ACCESS2_PROTOCOL, LockState) == 32, "LockState follows the services");
