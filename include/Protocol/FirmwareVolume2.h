// The firmware volume protocol (PI, volume 3): file-level access to one
// firmware volume, as the DXE dispatcher and drivers use it.
#pragma once

#include "Pi/PiFirmwareFile.h"
#include "Uefi/UefiBaseType.h"

#include <stddef.h>

// Defines the interface through which callers read, write and enumerate the files of one firmware
// volume without parsing its layout themselves. The attribute bits and the write record are the
// data its services exchange, and the function pointer types are gathered into the protocol
// structure at the end. Each service takes the protocol instance as its first argument, which is
// how one implementation can serve several volumes. To walk a volume, a caller sizes a key from
// KeySize, passes it to GetNextFile repeatedly, and hands the names it gets to ReadFile or
// ReadSection.
inline constexpr EFI_GUID EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID = {
    0x220E73B6, 0x6BDB, 0x4413, {0x84, 0x05, 0xB9, 0x74, 0xB1, 0x08, 0x61, 0x9A}};

typedef struct EFI_FIRMWARE_VOLUME2_PROTOCOL EFI_FIRMWARE_VOLUME2_PROTOCOL;

// Twice as wide as EFI_FVB_ATTRIBUTES_2 of the volume header, though the bits defined below all
// lie in the low 32.
typedef UINT64 EFI_FV_ATTRIBUTES;

// A CAP bit says that a setting can be changed, a STATUS bit what it is now. The read, write and
// lock bits have the same values as their EFI_FVB2 counterparts in Pi/PiFirmwareVolume.h.
#define EFI_FV2_READ_DISABLE_CAP 0x0000000000000001ULL
#define EFI_FV2_READ_ENABLE_CAP 0x0000000000000002ULL
#define EFI_FV2_READ_STATUS 0x0000000000000004ULL
#define EFI_FV2_WRITE_DISABLE_CAP 0x0000000000000008ULL
#define EFI_FV2_WRITE_ENABLE_CAP 0x0000000000000010ULL
#define EFI_FV2_WRITE_STATUS 0x0000000000000020ULL
#define EFI_FV2_LOCK_CAP 0x0000000000000040ULL
#define EFI_FV2_LOCK_STATUS 0x0000000000000080ULL
// Has no counterpart among the EFI_FVB2 bits, so it cannot be taken from the Attributes of a
// volume header.
#define EFI_FV2_WRITE_POLICY_RELIABLE 0x0000000000000100ULL
#define EFI_FV2_READ_LOCK_CAP 0x0000000000001000ULL
#define EFI_FV2_READ_LOCK_STATUS 0x0000000000002000ULL
#define EFI_FV2_WRITE_LOCK_CAP 0x0000000000004000ULL
#define EFI_FV2_WRITE_LOCK_STATUS 0x0000000000008000ULL
// Holds an exponent, not a byte count: masked and shifted right by 16, 0x000C0000 gives 12, an
// alignment of 2^12 = 4096 bytes.
#define EFI_FV2_ALIGNMENT 0x00000000001F0000ULL

typedef UINT32 EFI_FV_FILE_ATTRIBUTES;

// The file's data alignment as a power of two: 2^(Attributes & ALIGNMENT).
#define EFI_FV_FILE_ATTRIB_ALIGNMENT 0x0000001FU
// The flags start above the five alignment bits, so both share one word: 0x0000010C is a fixed
// file aligned to 2^12 = 4096 bytes.
#define EFI_FV_FILE_ATTRIB_FIXED 0x00000100U
#define EFI_FV_FILE_ATTRIB_MEMORY_MAPPED 0x00000200U

typedef UINT32 EFI_FV_WRITE_POLICY;

// Zero, so it cannot be found with a bit test; compare the whole policy value.
#define EFI_FV_UNRELIABLE_WRITE 0x00000000U
#define EFI_FV_RELIABLE_WRITE 0x00000001U

// One file to write. WriteFile takes an array of these, so the 32-byte size is also the step from
// one record to the next.
typedef struct {
  EFI_GUID *NameGuid;
  EFI_FV_FILETYPE Type;
  EFI_FV_FILE_ATTRIBUTES FileAttributes;
  VOID *Buffer;
  // Only 32 bits wide, unlike the UINTN sizes of the read services, so a larger size must be
  // range-checked before it is stored here. Four bytes of padding follow it, from 28 to 32.
  UINT32 BufferSize;
} EFI_FV_WRITE_FILE_DATA;

static_assert(sizeof(EFI_FV_WRITE_FILE_DATA) == 32, "write-file record is 32 bytes");
static_assert(offsetof(EFI_FV_WRITE_FILE_DATA, NameGuid) == 0, "NameGuid offset");
static_assert(offsetof(EFI_FV_WRITE_FILE_DATA, Type) == 8, "Type offset");
static_assert(offsetof(EFI_FV_WRITE_FILE_DATA, FileAttributes) == 12, "FileAttributes offset");
static_assert(offsetof(EFI_FV_WRITE_FILE_DATA, Buffer) == 16, "Buffer offset");
static_assert(offsetof(EFI_FV_WRITE_FILE_DATA, BufferSize) == 24, "BufferSize offset");

typedef EFI_STATUS(EFIAPI *EFI_FV_GET_ATTRIBUTES)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                 OUT EFI_FV_ATTRIBUTES *FvAttributes);
// FvAttributes carries the requested settings in and, on success, the resulting settings out, so a
// caller that needs its request afterwards must keep a copy.
typedef EFI_STATUS(EFIAPI *EFI_FV_SET_ATTRIBUTES)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                 IN OUT EFI_FV_ATTRIBUTES *FvAttributes);
// The file's data (everything after its FFS header). *Buffer NULL: the
// service allocates boot-services pool that the caller frees. Otherwise the
// caller's buffer of *BufferSize bytes is filled and a file that does not fit
// is truncated with EFI_WARN_BUFFER_TOO_SMALL. Buffer itself NULL asks only
// for the size, type and attributes.
typedef EFI_STATUS(EFIAPI *EFI_FV_READ_FILE)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                            IN CONST EFI_GUID *NameGuid, IN OUT VOID **Buffer,
                                            IN OUT UINTN *BufferSize, OUT EFI_FV_FILETYPE *FoundType,
                                            OUT EFI_FV_FILE_ATTRIBUTES *FileAttributes,
                                            OUT UINT32 *AuthenticationStatus);
// SectionInstance counts from 0 among the sections of the requested type, so 1 asks for the second
// match. Unlike ReadFile, this service has no outputs for the file's type or attributes.
typedef EFI_STATUS(EFIAPI *EFI_FV_READ_SECTION)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                               IN CONST EFI_GUID *NameGuid, IN EFI_SECTION_TYPE SectionType,
                                               IN UINTN SectionInstance, IN OUT VOID **Buffer,
                                               IN OUT UINTN *BufferSize, OUT UINT32 *AuthenticationStatus);
// FileData points to the first of NumberOfFiles consecutive records, and the one WritePolicy
// applies to the whole call.
typedef EFI_STATUS(EFIAPI *EFI_FV_WRITE_FILE)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                             IN UINT32 NumberOfFiles, IN EFI_FV_WRITE_POLICY WritePolicy,
                                             IN EFI_FV_WRITE_FILE_DATA *FileData);
// The Key is zeroed before the first call and then passed back unchanged, since it holds the
// position in the walk. FileType is the filter going in and the type found coming out, so a loop
// must set it again before each call or later calls will match only the type last found.
typedef EFI_STATUS(EFIAPI *EFI_FV_GET_NEXT_FILE)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, IN OUT VOID *Key,
                                                IN OUT EFI_FV_FILETYPE *FileType, OUT EFI_GUID *NameGuid,
                                                OUT EFI_FV_FILE_ATTRIBUTES *Attributes, OUT UINTN *Size);
// InformationType selects what Buffer holds. BufferSize is a pointer here because the service
// reports a size back, while EFI_FV_SET_INFO takes it by value.
typedef EFI_STATUS(EFIAPI *EFI_FV_GET_INFO)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                           IN CONST EFI_GUID *InformationType, IN OUT UINTN *BufferSize,
                                           OUT VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FV_SET_INFO)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                           IN CONST EFI_GUID *InformationType, IN UINTN BufferSize,
                                           IN CONST VOID *Buffer);

struct EFI_FIRMWARE_VOLUME2_PROTOCOL {
  EFI_FV_GET_ATTRIBUTES GetVolumeAttributes;
  EFI_FV_SET_ATTRIBUTES SetVolumeAttributes;
  EFI_FV_READ_FILE ReadFile;
  EFI_FV_READ_SECTION ReadSection;
  EFI_FV_WRITE_FILE WriteFile;
  EFI_FV_GET_NEXT_FILE GetNextFile;
  // The key's size is known only at run time, so a caller allocates it from this field instead of
  // using a fixed type. Padding after it puts ParentHandle at 56.
  UINT32 KeySize;  // bytes of the Key that GetNextFile walks the volume with
  EFI_HANDLE ParentHandle;
  EFI_FV_GET_INFO GetInfo;
  EFI_FV_SET_INFO SetInfo;
};

// Ten members at 8 bytes each, counting the padding after KeySize. Callers reach services by
// offset, so reordering members would make them call the wrong one.
static_assert(sizeof(EFI_FIRMWARE_VOLUME2_PROTOCOL) == 80, "firmware volume protocol is 80 bytes");
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, GetVolumeAttributes) == 0, "GetVolumeAttributes slot");
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, SetVolumeAttributes) == 8, "SetVolumeAttributes slot");
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ReadFile) == 16, "ReadFile slot");
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ReadSection) == 24, "ReadSection slot");
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, WriteFile) == 32, "WriteFile slot");
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, GetNextFile) == 40, "GetNextFile slot");
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, KeySize) == 48, "KeySize offset");
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ParentHandle) == 56, "ParentHandle offset");
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, GetInfo) == 64, "GetInfo slot");
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, SetInfo) == 72, "SetInfo slot");
