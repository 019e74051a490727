// Helpers every part of the driver calls: pool, byte copies, GUID compare,
// configuration-table lookup and protocol-install notification.
#pragma once

#include "Uefi/UefiSpec.h"

// The byte loops of ZeroBytes, CopyBytes and memset stay loops: a compiler
// that recognised them would call memset or memcpy, which call them.
#if defined(__clang__)
#define BYTE_LOOP_ROUTINE __attribute__((no_builtin))
#else
#define BYTE_LOOP_ROUTINE __attribute__((optimize("no-tree-loop-distribute-patterns")))
#endif

extern "C" {

VOID *NewZeroedPool(IN UINTN Size);
VOID *ZeroBytes(OUT VOID *Buffer, IN UINTN Length);
VOID *CopyBytes(OUT VOID *Destination, IN CONST VOID *Source, IN UINTN Length);
BOOLEAN GuidEqual(IN CONST EFI_GUID *Guid1, IN CONST EFI_GUID *Guid2);
EFI_STATUS FindConfigurationTable(IN CONST EFI_GUID *TableGuid, OUT VOID **Table);
EFI_EVENT NotifyOnProtocolInstall(IN CONST EFI_GUID *ProtocolGuid, IN EFI_TPL NotifyTpl,
                                  IN EFI_EVENT_NOTIFY NotifyFunction,
                                  IN VOID *NotifyContext, OUT VOID **Registration);

}  // extern "C"
