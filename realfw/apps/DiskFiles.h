// Files of the disk the application was loaded from.
#pragma once

#include "AppSupport.h"
#include "Protocol/SimpleFileSystem.h"

extern "C" {

// Opens Name on the file system of Device and returns its size.
EFI_STATUS OpenOwnFile(IN EFI_HANDLE Device, IN CONST CHAR16 *Name, OUT EFI_FILE_PROTOCOL **File,
                       OUT UINT64 *FileSize);
EFI_STATUS ReadAll(IN EFI_FILE_PROTOCOL *File, OUT UINT8 *Buffer, IN UINT64 Size);
// A whole file in a new pool buffer, one byte longer than the file.
EFI_STATUS ReadOwnFileToPool(IN EFI_HANDLE Device, IN CONST CHAR16 *Name, OUT UINT8 **Buffer, OUT UINT64 *Size);

}  // extern "C"
