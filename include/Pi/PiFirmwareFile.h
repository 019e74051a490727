// Firmware file system layouts (PI, volume 3): the file headers of FFS2 and
// FFS3 volumes, the sections inside files, and the dependency-expression
// opcodes a driver's DXE_DEPEX section is written in.
#pragma once

#include "Uefi/UefiBaseType.h"

#include <stddef.h>

typedef UINT8 EFI_FV_FILETYPE;
typedef UINT8 EFI_FFS_FILE_ATTRIBUTES;
typedef UINT8 EFI_FFS_FILE_STATE;
typedef UINT8 EFI_SECTION_TYPE;

#define EFI_FV_FILETYPE_ALL 0x00  // a search for any type; never stored
#define EFI_FV_FILETYPE_RAW 0x01
#define EFI_FV_FILETYPE_FREEFORM 0x02
#define EFI_FV_FILETYPE_SECURITY_CORE 0x03
#define EFI_FV_FILETYPE_PEI_CORE 0x04
#define EFI_FV_FILETYPE_DXE_CORE 0x05
#define EFI_FV_FILETYPE_PEIM 0x06
#define EFI_FV_FILETYPE_DRIVER 0x07
#define EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER 0x08
#define EFI_FV_FILETYPE_APPLICATION 0x09
#define EFI_FV_FILETYPE_MM 0x0A
#define EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE 0x0B
#define EFI_FV_FILETYPE_COMBINED_MM_DXE 0x0C
#define EFI_FV_FILETYPE_MM_CORE 0x0D
#define EFI_FV_FILETYPE_MM_STANDALONE 0x0E
#define EFI_FV_FILETYPE_MM_CORE_STANDALONE 0x0F
#define EFI_FV_FILETYPE_OEM_MIN 0xC0
#define EFI_FV_FILETYPE_OEM_MAX 0xDF
#define EFI_FV_FILETYPE_DEBUG_MIN 0xE0
#define EFI_FV_FILETYPE_DEBUG_MAX 0xEF
#define EFI_FV_FILETYPE_FFS_MIN 0xF0
#define EFI_FV_FILETYPE_FFS_MAX 0xFF
#define EFI_FV_FILETYPE_FFS_PAD 0xF0

#define FFS_ATTRIB_LARGE_FILE 0x01     // EFI_FFS_FILE_HEADER2; FFS3 volumes only
#define FFS_ATTRIB_DATA_ALIGNMENT_2 0x02  // selects the upper table of data alignments
#define FFS_ATTRIB_FIXED 0x04
#define FFS_ATTRIB_DATA_ALIGNMENT 0x38
#define FFS_ATTRIB_CHECKSUM 0x40       // the file checksum covers the data

// State bits as they read when the volume's erase polarity is 0; with erase
// polarity 1 each one is set by writing it to zero.
#define EFI_FILE_HEADER_CONSTRUCTION 0x01
#define EFI_FILE_HEADER_VALID 0x02
#define EFI_FILE_DATA_VALID 0x04
#define EFI_FILE_MARKED_FOR_UPDATE 0x08
#define EFI_FILE_DELETED 0x10
#define EFI_FILE_HEADER_INVALID 0x20

// The file checksum of a file whose data is not checksummed.
#define FFS_FIXED_CHECKSUM 0xAA

// Checksum.Header makes the header's bytes sum to zero, counting State and
// Checksum.File as zero; Checksum.File does the same for the data.
typedef union {
  struct {
    UINT8 Header;
    UINT8 File;
  } Checksum;
  UINT16 Checksum16;
} EFI_FFS_INTEGRITY_CHECK;

static_assert(sizeof(EFI_FFS_INTEGRITY_CHECK) == 2, "integrity check is 2 bytes");
static_assert(offsetof(EFI_FFS_INTEGRITY_CHECK, Checksum.Header) == 0, "header checksum comes first");
static_assert(offsetof(EFI_FFS_INTEGRITY_CHECK, Checksum.File) == 1, "file checksum comes second");

// Every file starts 8-byte aligned from the start of the volume. Size
// counts the header and the data.
typedef struct {
  EFI_GUID Name;
  EFI_FFS_INTEGRITY_CHECK IntegrityCheck;
  EFI_FV_FILETYPE Type;
  EFI_FFS_FILE_ATTRIBUTES Attributes;
  UINT8 Size[3];
  EFI_FFS_FILE_STATE State;
} EFI_FFS_FILE_HEADER;

static_assert(sizeof(EFI_FFS_FILE_HEADER) == 24, "file header is 24 bytes");
static_assert(offsetof(EFI_FFS_FILE_HEADER, Name) == 0, "Name offset");
static_assert(offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck) == 16, "IntegrityCheck offset");
static_assert(offsetof(EFI_FFS_FILE_HEADER, Type) == 18, "Type offset");
static_assert(offsetof(EFI_FFS_FILE_HEADER, Attributes) == 19, "Attributes offset");
static_assert(offsetof(EFI_FFS_FILE_HEADER, Size) == 20, "Size offset");
static_assert(offsetof(EFI_FFS_FILE_HEADER, State) == 23, "State offset");

// A file of 16 MiB or more: Size is zero and ExtendedSize holds the size.
typedef struct {
  EFI_GUID Name;
  EFI_FFS_INTEGRITY_CHECK IntegrityCheck;
  EFI_FV_FILETYPE Type;
  EFI_FFS_FILE_ATTRIBUTES Attributes;
  UINT8 Size[3];
  EFI_FFS_FILE_STATE State;
  UINT64 ExtendedSize;
} EFI_FFS_FILE_HEADER2;

static_assert(sizeof(EFI_FFS_FILE_HEADER2) == 32, "large file header is 32 bytes");
static_assert(offsetof(EFI_FFS_FILE_HEADER2, Name) == 0, "Name offset");
static_assert(offsetof(EFI_FFS_FILE_HEADER2, IntegrityCheck) == 16, "IntegrityCheck offset");
static_assert(offsetof(EFI_FFS_FILE_HEADER2, Type) == 18, "Type offset");
static_assert(offsetof(EFI_FFS_FILE_HEADER2, Attributes) == 19, "Attributes offset");
static_assert(offsetof(EFI_FFS_FILE_HEADER2, Size) == 20, "Size offset");
static_assert(offsetof(EFI_FFS_FILE_HEADER2, State) == 23, "State offset");
static_assert(offsetof(EFI_FFS_FILE_HEADER2, ExtendedSize) == 24, "ExtendedSize offset");

#define EFI_SECTION_ALL 0x00  // a search for any type; never stored
#define EFI_SECTION_COMPRESSION 0x01
#define EFI_SECTION_GUID_DEFINED 0x02
#define EFI_SECTION_DISPOSABLE 0x03
#define EFI_SECTION_PE32 0x10
#define EFI_SECTION_PIC 0x11
#define EFI_SECTION_TE 0x12
#define EFI_SECTION_DXE_DEPEX 0x13
#define EFI_SECTION_VERSION 0x14
#define EFI_SECTION_USER_INTERFACE 0x15
#define EFI_SECTION_COMPATIBILITY16 0x16
#define EFI_SECTION_FIRMWARE_VOLUME_IMAGE 0x17
#define EFI_SECTION_FREEFORM_SUBTYPE_GUID 0x18
#define EFI_SECTION_RAW 0x19
#define EFI_SECTION_PEI_DEPEX 0x1B
#define EFI_SECTION_MM_DEPEX 0x1C

// Sections start 4-byte aligned from the start of the file's data. Size
// counts the section header and the section's data.
typedef struct {
  UINT8 Size[3];
  EFI_SECTION_TYPE Type;
} EFI_COMMON_SECTION_HEADER;

static_assert(sizeof(EFI_COMMON_SECTION_HEADER) == 4, "section header is 4 bytes");
static_assert(offsetof(EFI_COMMON_SECTION_HEADER, Size) == 0, "Size offset");
static_assert(offsetof(EFI_COMMON_SECTION_HEADER, Type) == 3, "Type offset");

// A section of 16 MiB or more: Size reads 0xFFFFFF and ExtendedSize holds
// the size.
typedef struct {
  UINT8 Size[3];
  EFI_SECTION_TYPE Type;
  UINT32 ExtendedSize;
} EFI_COMMON_SECTION_HEADER2;

static_assert(sizeof(EFI_COMMON_SECTION_HEADER2) == 8, "large section header is 8 bytes");
static_assert(offsetof(EFI_COMMON_SECTION_HEADER2, Size) == 0, "Size offset");
static_assert(offsetof(EFI_COMMON_SECTION_HEADER2, Type) == 3, "Type offset");
static_assert(offsetof(EFI_COMMON_SECTION_HEADER2, ExtendedSize) == 4, "ExtendedSize offset");

// Dependency-expression opcodes. BEFORE, AFTER and PUSH are followed by a
// GUID; an expression ends with END.
#define EFI_DEP_BEFORE 0x00
#define EFI_DEP_AFTER 0x01
#define EFI_DEP_PUSH 0x02
#define EFI_DEP_AND 0x03
#define EFI_DEP_OR 0x04
#define EFI_DEP_NOT 0x05
#define EFI_DEP_TRUE 0x06
#define EFI_DEP_FALSE 0x07
#define EFI_DEP_END 0x08
#define EFI_DEP_SOR 0x09
