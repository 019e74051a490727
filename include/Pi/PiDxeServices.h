// The DXE services table (PI, DXE core interface): the global coherency
// domain services for memory and I/O space, and the dispatcher services
// through which a firmware volume found after boot is mounted and its
// drivers are run. The table is found in the system table's configuration
// table under DXE_SERVICES_TABLE_GUID.
#pragma once

#include <stddef.h>

#include "Uefi/UefiSpec.h"

inline constexpr EFI_GUID DXE_SERVICES_TABLE_GUID = {
    0x05AD34BA, 0x6F02, 0x4214, {0x95, 0x2E, 0x4D, 0xA0, 0x39, 0x8E, 0x2B, 0xB9}};

#define DXE_SERVICES_SIGNATURE 0x565245535f455844ULL  // "DXE_SERV"

typedef enum : UINT32 {
  EfiGcdMemoryTypeNonExistent,
  EfiGcdMemoryTypeReserved,
  EfiGcdMemoryTypeSystemMemory,
  EfiGcdMemoryTypeMemoryMappedIo,
  EfiGcdMemoryTypePersistent,
  EfiGcdMemoryTypeMoreReliable,
  EfiGcdMemoryTypeUnaccepted,
  EfiGcdMemoryTypeMaximum
} EFI_GCD_MEMORY_TYPE;

typedef enum : UINT32 {
  EfiGcdIoTypeNonExistent,
  EfiGcdIoTypeReserved,
  EfiGcdIoTypeIo,
  EfiGcdIoTypeMaximum
} EFI_GCD_IO_TYPE;

typedef enum : UINT32 {
  EfiGcdAllocateAnySearchBottomUp,
  EfiGcdAllocateMaxAddressSearchBottomUp,
  EfiGcdAllocateAddress,
  EfiGcdAllocateAnySearchTopDown,
  EfiGcdAllocateMaxAddressSearchTopDown,
  EfiGcdMaxAllocateType
} EFI_GCD_ALLOCATE_TYPE;

static_assert(sizeof(EFI_GCD_MEMORY_TYPE) == 4 && sizeof(EFI_GCD_IO_TYPE) == 4 &&
                  sizeof(EFI_GCD_ALLOCATE_TYPE) == 4,
              "enums are 32 bits");

typedef struct {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  UINT64 Capabilities;
  UINT64 Attributes;
  EFI_GCD_MEMORY_TYPE GcdMemoryType;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
} EFI_GCD_MEMORY_SPACE_DESCRIPTOR;

static_assert(sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR) == 56, "memory space descriptor layout");
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, ImageHandle) == 40, "ImageHandle offset");

typedef struct {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  EFI_GCD_IO_TYPE GcdIoType;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
} EFI_GCD_IO_SPACE_DESCRIPTOR;

static_assert(sizeof(EFI_GCD_IO_SPACE_DESCRIPTOR) == 40, "I/O space descriptor layout");

typedef EFI_STATUS(EFIAPI *EFI_ADD_MEMORY_SPACE)(IN EFI_GCD_MEMORY_TYPE GcdMemoryType,
                                                 IN EFI_PHYSICAL_ADDRESS BaseAddress,
                                                 IN UINT64 Length, IN UINT64 Capabilities);
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_MEMORY_SPACE)(IN EFI_GCD_ALLOCATE_TYPE GcdAllocateType,
                                                      IN EFI_GCD_MEMORY_TYPE GcdMemoryType,
                                                      IN UINTN Alignment, IN UINT64 Length,
                                                      IN OUT EFI_PHYSICAL_ADDRESS *BaseAddress,
                                                      IN EFI_HANDLE ImageHandle,
                                                      IN EFI_HANDLE DeviceHandle OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_FREE_MEMORY_SPACE)(IN EFI_PHYSICAL_ADDRESS BaseAddress,
                                                  IN UINT64 Length);
typedef EFI_STATUS(EFIAPI *EFI_REMOVE_MEMORY_SPACE)(IN EFI_PHYSICAL_ADDRESS BaseAddress,
                                                    IN UINT64 Length);
typedef EFI_STATUS(EFIAPI *EFI_GET_MEMORY_SPACE_DESCRIPTOR)(
    IN EFI_PHYSICAL_ADDRESS BaseAddress, OUT EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Descriptor);
typedef EFI_STATUS(EFIAPI *EFI_SET_MEMORY_SPACE_ATTRIBUTES)(IN EFI_PHYSICAL_ADDRESS BaseAddress,
                                                            IN UINT64 Length, IN UINT64 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_GET_MEMORY_SPACE_MAP)(
    OUT UINTN *NumberOfDescriptors, OUT EFI_GCD_MEMORY_SPACE_DESCRIPTOR **MemorySpaceMap);
typedef EFI_STATUS(EFIAPI *EFI_ADD_IO_SPACE)(IN EFI_GCD_IO_TYPE GcdIoType,
                                             IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length);
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_IO_SPACE)(IN EFI_GCD_ALLOCATE_TYPE GcdAllocateType,
                                                  IN EFI_GCD_IO_TYPE GcdIoType, IN UINTN Alignment,
                                                  IN UINT64 Length,
                                                  IN OUT EFI_PHYSICAL_ADDRESS *BaseAddress,
                                                  IN EFI_HANDLE ImageHandle,
                                                  IN EFI_HANDLE DeviceHandle OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_FREE_IO_SPACE)(IN EFI_PHYSICAL_ADDRESS BaseAddress,
                                              IN UINT64 Length);
typedef EFI_STATUS(EFIAPI *EFI_REMOVE_IO_SPACE)(IN EFI_PHYSICAL_ADDRESS BaseAddress,
                                                IN UINT64 Length);
typedef EFI_STATUS(EFIAPI *EFI_GET_IO_SPACE_DESCRIPTOR)(
    IN EFI_PHYSICAL_ADDRESS BaseAddress, OUT EFI_GCD_IO_SPACE_DESCRIPTOR *Descriptor);
typedef EFI_STATUS(EFIAPI *EFI_GET_IO_SPACE_MAP)(OUT UINTN *NumberOfDescriptors,
                                                 OUT EFI_GCD_IO_SPACE_DESCRIPTOR **IoSpaceMap);

// Runs every driver whose dependencies are met, until none is left to run:
// EFI_SUCCESS when at least one driver was run, EFI_NOT_FOUND when none was,
// EFI_ALREADY_STARTED when the dispatcher is running already.
typedef EFI_STATUS(EFIAPI *EFI_DISPATCH)(VOID);
typedef EFI_STATUS(EFIAPI *EFI_SCHEDULE)(IN EFI_HANDLE FirmwareVolumeHandle,
                                         IN CONST EFI_GUID *FileName);
typedef EFI_STATUS(EFIAPI *EFI_TRUST)(IN EFI_HANDLE FirmwareVolumeHandle,
                                      IN CONST EFI_GUID *FileName);

// Produces a firmware volume handle for a volume held in memory; the memory
// must stay allocated for as long as the volume is in use.
typedef EFI_STATUS(EFIAPI *EFI_PROCESS_FIRMWARE_VOLUME)(IN CONST VOID *FirmwareVolumeHeader,
                                                        IN UINTN Size,
                                                        OUT EFI_HANDLE *FirmwareVolumeHandle);
typedef EFI_STATUS(EFIAPI *EFI_SET_MEMORY_SPACE_CAPABILITIES)(IN EFI_PHYSICAL_ADDRESS BaseAddress,
                                                              IN UINT64 Length,
                                                              IN UINT64 Capabilities);

typedef struct {
  EFI_TABLE_HEADER Hdr;
  // Global coherency domain services.
  EFI_ADD_MEMORY_SPACE AddMemorySpace;
  EFI_ALLOCATE_MEMORY_SPACE AllocateMemorySpace;
  EFI_FREE_MEMORY_SPACE FreeMemorySpace;
  EFI_REMOVE_MEMORY_SPACE RemoveMemorySpace;
  EFI_GET_MEMORY_SPACE_DESCRIPTOR GetMemorySpaceDescriptor;
  EFI_SET_MEMORY_SPACE_ATTRIBUTES SetMemorySpaceAttributes;
  EFI_GET_MEMORY_SPACE_MAP GetMemorySpaceMap;
  EFI_ADD_IO_SPACE AddIoSpace;
  EFI_ALLOCATE_IO_SPACE AllocateIoSpace;
  EFI_FREE_IO_SPACE FreeIoSpace;
  EFI_REMOVE_IO_SPACE RemoveIoSpace;
  EFI_GET_IO_SPACE_DESCRIPTOR GetIoSpaceDescriptor;
  EFI_GET_IO_SPACE_MAP GetIoSpaceMap;
  // Dispatcher services.
  EFI_DISPATCH Dispatch;
  EFI_SCHEDULE Schedule;
  EFI_TRUST Trust;
  // A firmware volume found outside the flash, in a capsule for example.
  EFI_PROCESS_FIRMWARE_VOLUME ProcessFirmwareVolume;
  // Later addition to the global coherency domain services.
  EFI_SET_MEMORY_SPACE_CAPABILITIES SetMemorySpaceCapabilities;
} EFI_DXE_SERVICES;

static_assert(sizeof(EFI_DXE_SERVICES) == 168, "DXE services table is 168 bytes");
static_assert(offsetof(EFI_DXE_SERVICES, AddMemorySpace) == 24, "first service follows the header");
static_assert(offsetof(EFI_DXE_SERVICES, GetIoSpaceMap) == 120, "GetIoSpaceMap slot");
static_assert(offsetof(EFI_DXE_SERVICES, Dispatch) == 128, "Dispatch slot");
static_assert(offsetof(EFI_DXE_SERVICES, ProcessFirmwareVolume) == 152,
              "ProcessFirmwareVolume slot");
static_assert(offsetof(EFI_DXE_SERVICES, SetMemorySpaceCapabilities) == 160,
              "SetMemorySpaceCapabilities is the last slot");
