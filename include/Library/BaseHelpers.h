// Helpers every part of the driver calls: pool, byte copies, GUID compare,
// configuration-table lookup and protocol-install notification.
#pragma once

#include "Uefi/UefiSpec.h"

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
