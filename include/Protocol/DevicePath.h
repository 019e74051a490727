// Device path node layouts (UEFI, device path protocol): the node header is
// EFI_DEVICE_PATH_PROTOCOL in Uefi/UefiSpec.h; these are the node types and
// the media nodes that name files on a file system or in a firmware volume.
#pragma once

#include <stddef.h>

#include "Uefi/UefiSpec.h"

inline constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID = {
    0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

// The device path of the file an image was loaded from, whole, on the image
// handle.
inline constexpr EFI_GUID EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID = {
    0xBC62157E, 0x3E33, 0x4FEC, {0x99, 0x20, 0x2D, 0x3B, 0x36, 0xD7, 0x50, 0xDF}};

// Node types.
#define HARDWARE_DEVICE_PATH 0x01
#define ACPI_DEVICE_PATH 0x02
#define MESSAGING_DEVICE_PATH 0x03
#define MEDIA_DEVICE_PATH 0x04
#define BBS_DEVICE_PATH 0x05
#define END_DEVICE_PATH_TYPE 0x7F

// End node subtypes.
#define END_INSTANCE_DEVICE_PATH_SUBTYPE 0x01
#define END_ENTIRE_DEVICE_PATH_SUBTYPE 0xFF

// Media node subtypes.
#define MEDIA_HARDDRIVE_DP 0x01
#define MEDIA_CDROM_DP 0x02
#define MEDIA_VENDOR_DP 0x03
#define MEDIA_FILEPATH_DP 0x04
#define MEDIA_PROTOCOL_DP 0x05
#define MEDIA_PIWG_FW_FILE_DP 0x06
#define MEDIA_PIWG_FW_VOL_DP 0x07
#define MEDIA_RELATIVE_OFFSET_RANGE_DP 0x08
#define MEDIA_RAM_DISK_DP 0x09

static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4, "node header is 4 bytes");

// A path name on the file system of the device the path leads to; the name
// is NUL-terminated UCS-2 and fills the rest of the node.
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  CHAR16 PathName[1];
} FILEPATH_DEVICE_PATH;

static_assert(offsetof(FILEPATH_DEVICE_PATH, PathName) == 4, "PathName follows the header");

// A file of a firmware volume, by its file name GUID.
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID FvFileName;
} MEDIA_FW_VOL_FILEPATH_DEVICE_PATH;

static_assert(sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH) == 20, "firmware file node is 20 bytes");
static_assert(offsetof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH, FvFileName) == 4, "FvFileName offset");

// A firmware volume, by its volume name GUID.
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID FvName;
} MEDIA_FW_VOL_DEVICE_PATH;

static_assert(sizeof(MEDIA_FW_VOL_DEVICE_PATH) == 20, "firmware volume node is 20 bytes");

// Node length, little-endian in two bytes that carry no alignment.
static inline UINT16 DevicePathNodeLength(CONST EFI_DEVICE_PATH_PROTOCOL *Node) {
  return (UINT16)(Node->Length[0] | (Node->Length[1] << 8));
}

static inline BOOLEAN IsDevicePathEnd(CONST EFI_DEVICE_PATH_PROTOCOL *Node) {
  return (BOOLEAN)(Node->Type == END_DEVICE_PATH_TYPE &&
                   Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE);
}

static inline CONST EFI_DEVICE_PATH_PROTOCOL *NextDevicePathNode(
    CONST EFI_DEVICE_PATH_PROTOCOL *Node) {
  return (CONST EFI_DEVICE_PATH_PROTOCOL *)((CONST UINT8 *)Node + DevicePathNodeLength(Node));
}
