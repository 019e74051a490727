// The display policy record read by the graphics output driver, and the two
// boot-signal GUIDs installed after it.
#pragma once

#include "Uefi/UefiBaseType.h"

#include <stddef.h>

inline constexpr EFI_GUID DISPLAY_POLICY_PROTOCOL_GUID = {
    0xEC2E931B, 0x3281, 0x48A5, {0x81, 0x07, 0xDF, 0x8A, 0x8B, 0xED, 0x3C, 0x5D}};

inline constexpr EFI_GUID RECOVERY_BOOT_SIGNAL_GUID = {
    0x8691BB99, 0x4BFA, 0x4BEB, {0x81, 0x07, 0xA8, 0x14, 0x5B, 0x39, 0x06, 0xA0}};

inline constexpr EFI_GUID NORMAL_BOOT_SIGNAL_GUID = {
    0xF831FC3E, 0x9A5C, 0x45BC, {0x9A, 0x52, 0x8A, 0x1F, 0x2C, 0x10, 0x1C, 0x64}};

#define DISPLAY_POLICY_PROTOCOL_REVISION 3

typedef EFI_STATUS(EFIAPI *DISPLAY_POLICY_GET_LID_STATE)(OUT UINT32 *LidState);
typedef EFI_STATUS(EFIAPI *DISPLAY_POLICY_GET_VIDEO_TABLE)(OUT VOID **VideoTable,
                                                          OUT UINT32 *VideoTableSize);
// The third operation examines no argument; callers may pass anything.
typedef EFI_STATUS(EFIAPI *DISPLAY_POLICY_UNSUPPORTED_SERVICE)(VOID);

typedef struct {
  UINT32 Revision;
  DISPLAY_POLICY_GET_LID_STATE GetLidState;
  DISPLAY_POLICY_GET_VIDEO_TABLE GetVideoTable;
  DISPLAY_POLICY_UNSUPPORTED_SERVICE UnsupportedService;
  EFI_GUID ReservedGuid;
} DISPLAY_POLICY_PROTOCOL;

static_assert(sizeof(DISPLAY_POLICY_PROTOCOL) == 48, "display policy record is 48 bytes");
static_assert(offsetof(DISPLAY_POLICY_PROTOCOL, Revision) == 0, "Revision offset");
static_assert(offsetof(DISPLAY_POLICY_PROTOCOL, GetLidState) == 8, "GetLidState offset");
static_assert(offsetof(DISPLAY_POLICY_PROTOCOL, GetVideoTable) == 16, "GetVideoTable offset");
static_assert(offsetof(DISPLAY_POLICY_PROTOCOL, UnsupportedService) == 24,
              "UnsupportedService offset");
static_assert(offsetof(DISPLAY_POLICY_PROTOCOL, ReservedGuid) == 32, "ReservedGuid offset");
