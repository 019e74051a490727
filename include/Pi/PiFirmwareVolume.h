// Firmware volume layouts (PI, volume 3): the volume header with its block
// map, the extended header that names the volume, and the attribute bits a
// volume advertises. The builder in tools/fv writes these records and the
// emulated platform reads them back.
#pragma once

#include "Uefi/UefiBaseType.h"

#include <stddef.h>

typedef UINT32 EFI_FVB_ATTRIBUTES_2;

#define EFI_FVB2_READ_DISABLED_CAP 0x00000001U
#define EFI_FVB2_READ_ENABLED_CAP 0x00000002U
#define EFI_FVB2_READ_STATUS 0x00000004U
#define EFI_FVB2_WRITE_DISABLED_CAP 0x00000008U
#define EFI_FVB2_WRITE_ENABLED_CAP 0x00000010U
#define EFI_FVB2_WRITE_STATUS 0x00000020U
#define EFI_FVB2_LOCK_CAP 0x00000040U
#define EFI_FVB2_LOCK_STATUS 0x00000080U
#define EFI_FVB2_STICKY_WRITE 0x00000200U
#define EFI_FVB2_MEMORY_MAPPED 0x00000400U
// Set: erased flash reads as ones, and file state bits are written as zeros.
#define EFI_FVB2_ERASE_POLARITY 0x00000800U
#define EFI_FVB2_READ_LOCK_CAP 0x00001000U
#define EFI_FVB2_READ_LOCK_STATUS 0x00002000U
#define EFI_FVB2_WRITE_LOCK_CAP 0x00004000U
#define EFI_FVB2_WRITE_LOCK_STATUS 0x00008000U
// The volume's base must be a multiple of 2^N bytes, N in bits 16..20.
#define EFI_FVB2_ALIGNMENT 0x001F0000U
#define EFI_FVB2_ALIGNMENT_1 0x00000000U
#define EFI_FVB2_ALIGNMENT_2 0x00010000U
#define EFI_FVB2_ALIGNMENT_4 0x00020000U
#define EFI_FVB2_ALIGNMENT_8 0x00030000U
#define EFI_FVB2_ALIGNMENT_16 0x00040000U
#define EFI_FVB2_ALIGNMENT_32 0x00050000U
#define EFI_FVB2_ALIGNMENT_64 0x00060000U
#define EFI_FVB2_ALIGNMENT_128 0x00070000U
#define EFI_FVB2_ALIGNMENT_256 0x00080000U
#define EFI_FVB2_ALIGNMENT_512 0x00090000U
#define EFI_FVB2_ALIGNMENT_1K 0x000A0000U
#define EFI_FVB2_ALIGNMENT_2K 0x000B0000U
#define EFI_FVB2_ALIGNMENT_4K 0x000C0000U
#define EFI_FVB2_ALIGNMENT_8K 0x000D0000U
#define EFI_FVB2_ALIGNMENT_16K 0x000E0000U
#define EFI_FVB2_ALIGNMENT_32K 0x000F0000U
#define EFI_FVB2_ALIGNMENT_64K 0x00100000U
#define EFI_FVB2_ALIGNMENT_128K 0x00110000U
#define EFI_FVB2_ALIGNMENT_256K 0x00120000U
#define EFI_FVB2_ALIGNMENT_512K 0x00130000U
#define EFI_FVB2_ALIGNMENT_1M 0x00140000U
#define EFI_FVB2_ALIGNMENT_2M 0x00150000U
#define EFI_FVB2_ALIGNMENT_4M 0x00160000U
#define EFI_FVB2_ALIGNMENT_8M 0x00170000U
#define EFI_FVB2_ALIGNMENT_16M 0x00180000U
#define EFI_FVB2_ALIGNMENT_32M 0x00190000U
#define EFI_FVB2_ALIGNMENT_64M 0x001A0000U
#define EFI_FVB2_ALIGNMENT_128M 0x001B0000U
#define EFI_FVB2_ALIGNMENT_256M 0x001C0000U
#define EFI_FVB2_ALIGNMENT_512M 0x001D0000U
#define EFI_FVB2_ALIGNMENT_1G 0x001E0000U
#define EFI_FVB2_ALIGNMENT_2G 0x001F0000U
#define EFI_FVB2_WEAK_ALIGNMENT 0x80000000U

// One run of equally sized blocks; a zero entry ends the map.
typedef struct {
  UINT32 NumBlocks;
  UINT32 Length;
} EFI_FV_BLOCK_MAP;

static_assert(sizeof(EFI_FV_BLOCK_MAP) == 8, "block map entry is 8 bytes");
static_assert(offsetof(EFI_FV_BLOCK_MAP, NumBlocks) == 0, "NumBlocks offset");
static_assert(offsetof(EFI_FV_BLOCK_MAP, Length) == 4, "Length offset");

#define EFI_FVH_SIGNATURE 0x4856465FU  // "_FVH"
#define EFI_FVH_REVISION 0x02

// The map runs on past BlockMap[0] up to and including its zero entry;
// HeaderLength covers all of it. The 16-bit words of the header sum to zero.
typedef struct {
  UINT8 ZeroVector[16];
  EFI_GUID FileSystemGuid;
  UINT64 FvLength;
  UINT32 Signature;
  EFI_FVB_ATTRIBUTES_2 Attributes;
  UINT16 HeaderLength;
  UINT16 Checksum;
  UINT16 ExtHeaderOffset;  // from the start of the volume; 0 when there is none
  UINT8 Reserved[1];
  UINT8 Revision;
  EFI_FV_BLOCK_MAP BlockMap[1];
} EFI_FIRMWARE_VOLUME_HEADER;

static_assert(sizeof(EFI_FIRMWARE_VOLUME_HEADER) == 64, "volume header with one map entry is 64 bytes");
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, ZeroVector) == 0, "ZeroVector offset");
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid) == 16, "FileSystemGuid offset");
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength) == 32, "FvLength offset");
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature) == 40, "Signature offset");
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Attributes) == 44, "Attributes offset");
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength) == 48, "HeaderLength offset");
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum) == 50, "Checksum offset");
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset) == 52, "ExtHeaderOffset offset");
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Reserved) == 54, "Reserved offset");
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Revision) == 55, "Revision offset");
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap) == 56, "the block map follows the fixed header");

// Names the volume; extension entries follow it, each ExtEntrySize long.
typedef struct {
  EFI_GUID FvName;
  UINT32 ExtHeaderSize;  // this header and all its entries
} EFI_FIRMWARE_VOLUME_EXT_HEADER;

static_assert(sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) == 20, "extended header is 20 bytes");
static_assert(offsetof(EFI_FIRMWARE_VOLUME_EXT_HEADER, FvName) == 0, "FvName offset");
static_assert(offsetof(EFI_FIRMWARE_VOLUME_EXT_HEADER, ExtHeaderSize) == 16, "ExtHeaderSize offset");

typedef struct {
  UINT16 ExtEntrySize;
  UINT16 ExtEntryType;
} EFI_FIRMWARE_VOLUME_EXT_ENTRY;

static_assert(sizeof(EFI_FIRMWARE_VOLUME_EXT_ENTRY) == 4, "extension entry header is 4 bytes");
static_assert(offsetof(EFI_FIRMWARE_VOLUME_EXT_ENTRY, ExtEntrySize) == 0, "ExtEntrySize offset");
static_assert(offsetof(EFI_FIRMWARE_VOLUME_EXT_ENTRY, ExtEntryType) == 2, "ExtEntryType offset");

#define EFI_FV_EXT_TYPE_OEM_TYPE 0x01
#define EFI_FV_EXT_TYPE_GUID_TYPE 0x02
#define EFI_FV_EXT_TYPE_USED_SIZE_TYPE 0x03

typedef struct {
  EFI_FIRMWARE_VOLUME_EXT_ENTRY Hdr;
  UINT32 UsedSize;
} EFI_FIRMWARE_VOLUME_EXT_ENTRY_USED_SIZE_TYPE;

static_assert(sizeof(EFI_FIRMWARE_VOLUME_EXT_ENTRY_USED_SIZE_TYPE) == 8, "used-size entry is 8 bytes");
static_assert(offsetof(EFI_FIRMWARE_VOLUME_EXT_ENTRY_USED_SIZE_TYPE, UsedSize) == 4, "UsedSize offset");

// File systems a volume can be formatted with. FFS3 adds files and sections
// of 16 MiB and more.
inline constexpr EFI_GUID EFI_FIRMWARE_FILE_SYSTEM2_GUID = {
    0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};
inline constexpr EFI_GUID EFI_FIRMWARE_FILE_SYSTEM3_GUID = {
    0x5473C07A, 0x3DCB, 0x4DCA, {0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A}};
