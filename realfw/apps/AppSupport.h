// What the firmware-side test applications share: the tables they were
// started with, byte and string helpers, report lines on the COM1 UART and
// the end of the virtual machine through QEMU's isa-debug-exit port.
#pragma once

#include "Uefi/UefiSpec.h"

// COM1, as the firmware programs it for its own serial console.
#define APP_SERIAL_PORT_BASE 0x3F8

// QEMU's isa-debug-exit device (-device isa-debug-exit,iobase=0xf4): writing
// V ends QEMU with exit status (V << 1) | 1.
#define APP_DEBUG_EXIT_PORT 0xF4
#define APP_EXIT_CHECKS_PASSED 0x10  // QEMU exits with 33
#define APP_EXIT_CHECKS_FAILED 0x11  // QEMU exits with 35
#define APP_EXIT_LAUNCH_FAILED 0x12  // QEMU exits with 37

extern "C" {

extern EFI_HANDLE AppImageHandle;
extern EFI_SYSTEM_TABLE *AppSystemTable;
extern EFI_BOOT_SERVICES *AppBootServices;
extern EFI_RUNTIME_SERVICES *AppRuntimeServices;

VOID AppSaveTables(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

VOID *memcpy(VOID *Destination, CONST VOID *Source, UINTN Length);
VOID *memset(VOID *Buffer, int Value, UINTN Length);

BOOLEAN AppBytesEqual(IN CONST VOID *First, IN CONST VOID *Second, IN UINTN Length);
BOOLEAN AppGuidEqual(IN CONST EFI_GUID *First, IN CONST EFI_GUID *Second);
UINTN AppStrLen16(IN CONST CHAR16 *Text);
// ASCII letters compared without case; other characters as they are.
BOOLEAN AppStrEqualNoCase16(IN CONST CHAR16 *First, IN CONST CHAR16 *Second);
BOOLEAN AppStrEndsWithNoCase16(IN CONST CHAR16 *Text, IN CONST CHAR16 *Suffix);
BOOLEAN AppStrContainsNoCase16(IN CONST CHAR16 *Text, IN CONST CHAR16 *Part);
// "8-4-4-4-12" hexadecimal digits, either case.
BOOLEAN AppParseGuid16(IN CONST CHAR16 *Text, OUT EFI_GUID *Guid);
// Decimal, or hexadecimal after 0x.
BOOLEAN AppParseNumber16(IN CONST CHAR16 *Text, OUT UINT64 *Value);

VOID AppSerialWrite(IN CONST CHAR8 *Text);
// Characters outside printable ASCII are written as '?'.
VOID AppSerialWrite16(IN CONST CHAR16 *Text);
VOID AppSerialWriteHex(IN UINT64 Value);
VOID AppSerialWriteDecimal(IN UINT64 Value);
VOID AppSerialWriteGuid(IN CONST EFI_GUID *Guid);
// The status's name where it is a common one, its value always.
VOID AppSerialWriteStatus(IN EFI_STATUS Status);

UINT64 ReadUint64(CONST UINT8 *Bytes);
UINT32 ReadUint32(CONST UINT8 *Bytes);
// The memory map type of the page that holds Address.
EFI_STATUS MemoryTypeAt(IN CONST VOID *Address, OUT UINT32 *Type);
// A copy of the memory map in boot-services pool, which the caller frees.
EFI_STATUS CopyMemoryMap(OUT UINT8 **Map, OUT UINTN *MapSize, OUT UINTN *DescriptorSize);

// Does not return while the device is there.
VOID AppDebugExit(IN UINT8 Value);

// Time-stamp counter ticks per millisecond, against the firmware's Stall.
UINT64 AppTscTicksPerMillisecond(VOID);
UINT64 AppReadTsc(VOID);

}  // extern "C"
