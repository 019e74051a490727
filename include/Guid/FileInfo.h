// The generic file information record that EFI_FILE_PROTOCOL GetInfo returns
// for EFI_FILE_INFO_ID (UEFI, media access).
#pragma once

#include <stddef.h>

#include "Uefi/UefiSpec.h"

inline constexpr EFI_GUID EFI_FILE_INFO_ID = {
    0x09576E92, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

static_assert(sizeof(EFI_TIME) == 16, "EFI_TIME is 16 bytes");

// Size is the whole record's, the NUL-terminated file name included.
typedef struct {
  UINT64 Size;
  UINT64 FileSize;
  UINT64 PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  UINT64 Attribute;
  CHAR16 FileName[1];
} EFI_FILE_INFO;

// The fixed part, without the file name.
#define SIZE_OF_EFI_FILE_INFO offsetof(EFI_FILE_INFO, FileName)

static_assert(offsetof(EFI_FILE_INFO, FileSize) == 8, "FileSize offset");
static_assert(offsetof(EFI_FILE_INFO, CreateTime) == 24, "CreateTime offset");
static_assert(offsetof(EFI_FILE_INFO, Attribute) == 72, "Attribute offset");
static_assert(offsetof(EFI_FILE_INFO, FileName) == 80, "FileName follows the fixed part");
