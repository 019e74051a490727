// EFI_SMM_ACCESS2_PROTOCOL (PI, volume 4): the platform's control of SMRAM
// and its description of where SMRAM lies, a boot-time DXE protocol.
#pragma once

#include "Uefi/UefiBaseType.h"

#include <stddef.h>

inline constexpr EFI_GUID EFI_SMM_ACCESS2_PROTOCOL_GUID = {
    0xC2702B74, 0x800C, 0x4131, {0x87, 0x46, 0x8F, 0xB5, 0xB8, 0x9C, 0xE4, 0xAC}};

// One region of SMRAM. CpuStart is where the processor sees it in SMM.
typedef struct {
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_PHYSICAL_ADDRESS CpuStart;
  UINT64 PhysicalSize;
  UINT64 RegionState;
} EFI_SMRAM_DESCRIPTOR;

static_assert(sizeof(EFI_SMRAM_DESCRIPTOR) == 32, "SMRAM descriptor is four 64-bit fields");
static_assert(offsetof(EFI_SMRAM_DESCRIPTOR, CpuStart) == 8, "CpuStart offset");
static_assert(offsetof(EFI_SMRAM_DESCRIPTOR, PhysicalSize) == 16, "PhysicalSize offset");
static_assert(offsetof(EFI_SMRAM_DESCRIPTOR, RegionState) == 24, "RegionState offset");

typedef struct EFI_SMM_ACCESS2_PROTOCOL EFI_SMM_ACCESS2_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_SMM_OPEN2)(IN EFI_SMM_ACCESS2_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_SMM_CLOSE2)(IN EFI_SMM_ACCESS2_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_SMM_LOCK2)(IN EFI_SMM_ACCESS2_PROTOCOL *This);
// EFI_BUFFER_TOO_SMALL, with the size needed, when the map does not fit.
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
static_assert(offsetof(EFI_SMM_ACCESS2_PROTOCOL, LockState) == 32, "LockState offset");
static_assert(offsetof(EFI_SMM_ACCESS2_PROTOCOL, OpenState) == 33, "OpenState offset");
static_assert(sizeof(EFI_SMM_ACCESS2_PROTOCOL) == 40, "SMM access protocol size");
