// The command line of an application that the UEFI shell starts (UEFI Shell,
// shell parameters protocol), on the application's image handle: the
// arguments split and unquoted, argument 0 the application's own path.
#pragma once

#include <stddef.h>

#include "Uefi/UefiSpec.h"

inline constexpr EFI_GUID EFI_SHELL_PARAMETERS_PROTOCOL_GUID = {
    0x752F3136, 0x4E16, 0x4FDC, {0xA2, 0x2A, 0xE5, 0xF4, 0x68, 0x12, 0xF4, 0xCA}};

typedef VOID *SHELL_FILE_HANDLE;

typedef struct {
  CHAR16 **Argv;
  UINTN Argc;
  SHELL_FILE_HANDLE StdIn;
  SHELL_FILE_HANDLE StdOut;
  SHELL_FILE_HANDLE StdErr;
} EFI_SHELL_PARAMETERS_PROTOCOL;

static_assert(sizeof(EFI_SHELL_PARAMETERS_PROTOCOL) == 40, "shell parameters protocol layout");
static_assert(offsetof(EFI_SHELL_PARAMETERS_PROTOCOL, Argc) == 8, "Argc offset");
