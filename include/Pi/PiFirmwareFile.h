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

// Encapsulation sections: their data is a section stream of its own, stored
// compressed, or processed by the handler that the GUID names. The headers
// are packed as stored; the large forms begin with EFI_COMMON_SECTION_HEADER2.
#pragma pack(push, 1)
typedef struct {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  UINT32 UncompressedLength;
  UINT8 CompressionType;
} EFI_COMPRESSION_SECTION;

typedef struct {
  EFI_COMMON_SECTION_HEADER2 CommonHeader;
  UINT32 UncompressedLength;
  UINT8 CompressionType;
} EFI_COMPRESSION_SECTION2;
#pragma pack(pop)

static_assert(sizeof(EFI_COMPRESSION_SECTION) == 9, "compression section header is 9 bytes");
static_assert(offsetof(EFI_COMPRESSION_SECTION, UncompressedLength) == 4, "UncompressedLength offset");
static_assert(offsetof(EFI_COMPRESSION_SECTION, CompressionType) == 8, "CompressionType offset");
static_assert(sizeof(EFI_COMPRESSION_SECTION2) == 13, "large compression section header is 13 bytes");
static_assert(offsetof(EFI_COMPRESSION_SECTION2, UncompressedLength) == 8, "UncompressedLength offset");
static_assert(offsetof(EFI_COMPRESSION_SECTION2, CompressionType) == 12, "CompressionType offset");

#define EFI_NOT_COMPRESSED 0x00
#define EFI_STANDARD_COMPRESSION 0x01

// DataOffset counts from the start of the section to its data; the bytes
// between this header and the data belong to the GUID's handler.
typedef struct {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  EFI_GUID SectionDefinitionGuid;
  UINT16 DataOffset;
  UINT16 Attributes;
} EFI_GUID_DEFINED_SECTION;

typedef struct {
  EFI_COMMON_SECTION_HEADER2 CommonHeader;
  EFI_GUID SectionDefinitionGuid;
  UINT16 DataOffset;
  UINT16 Attributes;
} EFI_GUID_DEFINED_SECTION2;

static_assert(sizeof(EFI_GUID_DEFINED_SECTION) == 24, "GUID-defined section header is 24 bytes");
static_assert(offsetof(EFI_GUID_DEFINED_SECTION, SectionDefinitionGuid) == 4, "SectionDefinitionGuid offset");
static_assert(offsetof(EFI_GUID_DEFINED_SECTION, DataOffset) == 20, "DataOffset offset");
static_assert(offsetof(EFI_GUID_DEFINED_SECTION, Attributes) == 22, "Attributes offset");
static_assert(sizeof(EFI_GUID_DEFINED_SECTION2) == 28, "large GUID-defined section header is 28 bytes");
static_assert(offsetof(EFI_GUID_DEFINED_SECTION2, SectionDefinitionGuid) == 8, "SectionDefinitionGuid offset");
static_assert(offsetof(EFI_GUID_DEFINED_SECTION2, DataOffset) == 24, "DataOffset offset");
static_assert(offsetof(EFI_GUID_DEFINED_SECTION2, Attributes) == 26, "Attributes offset");

// Set: the data can be read only through the GUID's handler (it is
// compressed or encoded); clear: the data is the section stream as it is.
#define EFI_GUIDED_SECTION_PROCESSING_REQUIRED 0x01
// Set: the handler checks the data's authenticity (a checksum or a signature).
#define EFI_GUIDED_SECTION_AUTH_STATUS_VALID 0x02

// A GUID-defined section whose data is stored as it is, followed in the
// header by the data's CRC32.
inline constexpr EFI_GUID EFI_CRC32_GUIDED_SECTION_EXTRACTION_GUID = {
    0xFC1BCDB0, 0x7D31, 0x49AA, {0x93, 0x6A, 0xA4, 0x60, 0x0D, 0x9D, 0xD0, 0x83}};

// The file whose data ends at the very end of its volume (the reset vector's
// file in a boot volume).
inline constexpr EFI_GUID EFI_FFS_VOLUME_TOP_FILE_GUID = {
    0x1BA0062E, 0xC779, 0x4582, {0x85, 0x66, 0x33, 0x6A, 0xE8, 0xF7, 0x8F, 0x09}};

// The file that lists, as GUIDs in a RAW section, the drivers the DXE
// dispatcher runs first and in that order, whatever their dependencies.
inline constexpr EFI_GUID EFI_APRIORI_GUID = {
    0xFC510EE7, 0xFFDC, 0x11D4, {0xBD, 0x41, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};

// Dependency-expression opcodes. BEFORE, AFTER and PUSH are followed by a
// GUID; an expression ends with END. The same opcodes serve the DXE_DEPEX
// section, which the DXE dispatcher evaluates against the boot-services
// protocols, and the MM_DEPEX section, which the MM (SMM) dispatcher
// evaluates against the protocols installed in management mode.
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
