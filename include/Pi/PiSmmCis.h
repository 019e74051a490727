// The SMM system table (PI, volume 4) that an image running in SMRAM reaches
// through EFI_SMM_BASE2_PROTOCOL, and the SMM notification function type.
#pragma once

#include "Uefi/UefiSpec.h"

#include <stddef.h>

// Lays out the table of services and data that code in SMRAM calls through, in the fixed binary
// form that caller and provider must share. The function pointer types come first because the
// table is built from them, and the asserts at the end tie it to 64-bit offsets. Pool, page and
// protocol services reuse function types from Uefi/UefiSpec.h, while interrupt handling and
// processor start-up have types of their own. A handler is registered for a type GUID, reached
// through SmiManage, and removed with the dispatch handle its registration gave back.
#define SMM_SMST_SIGNATURE 0x54534D53U  // "SMST"
// Major version in the upper 16 bits, minor in the lower: 1 and 70 give 0x00010046.
#define EFI_SMM_SYSTEM_TABLE2_REVISION ((1U << 16) | 70U)

// Named ahead of its body because EFI_SMM_INSTALL_CONFIGURATION_TABLE2 takes a pointer to the
// table and is itself the type of one of its members.
typedef struct EFI_SMM_SYSTEM_TABLE2 EFI_SMM_SYSTEM_TABLE2;

// Called inside SMM when a protocol is installed in the SMM handle database.
typedef EFI_STATUS(EFIAPI *EFI_SMM_NOTIFY_FN)(IN CONST EFI_GUID *Protocol, IN VOID *Interface,
                                              IN EFI_HANDLE Handle);

typedef EFI_STATUS(EFIAPI *EFI_SMM_INSTALL_CONFIGURATION_TABLE2)(IN CONST EFI_SMM_SYSTEM_TABLE2 *SystemTable,
                                                                 IN CONST EFI_GUID *Guid, IN VOID *Table,
                                                                 IN UINTN TableSize);
// Procedure is a plain VOID pointer, so the compiler cannot check the signature of the function
// passed here.
typedef EFI_STATUS(EFIAPI *EFI_SMM_STARTUP_THIS_AP)(IN VOID *Procedure, IN UINTN CpuNumber,
                                                    IN OUT VOID *ProcArguments OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_SMM_REGISTER_PROTOCOL_NOTIFY)(IN CONST EFI_GUID *Protocol,
                                                             IN EFI_SMM_NOTIFY_FN Function,
                                                             OUT VOID **Registration);
// CommBufferSize is a pointer marked IN OUT, so a handler can report a new size; both it and
// CommBuffer are optional, so a handler must test them before use.
typedef EFI_STATUS(EFIAPI *EFI_SMM_HANDLER_ENTRY_POINT2)(IN EFI_HANDLE DispatchHandle,
                                                         IN CONST VOID *Context OPTIONAL,
                                                         IN OUT VOID *CommBuffer OPTIONAL,
                                                         IN OUT UINTN *CommBufferSize OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_SMM_INTERRUPT_MANAGE)(IN CONST EFI_GUID *HandlerType,
                                                     IN CONST VOID *Context OPTIONAL,
                                                     IN OUT VOID *CommBuffer OPTIONAL,
                                                     IN OUT UINTN *CommBufferSize OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_SMM_INTERRUPT_REGISTER)(IN EFI_SMM_HANDLER_ENTRY_POINT2 Handler,
                                                       IN CONST EFI_GUID *HandlerType OPTIONAL,
                                                       OUT EFI_HANDLE *DispatchHandle);
typedef EFI_STATUS(EFIAPI *EFI_SMM_INTERRUPT_UNREGISTER)(IN EFI_HANDLE DispatchHandle);

// EFI_SMM_CPU_IO2_PROTOCOL: memory and I/O access from SMM, two services each.
typedef EFI_STATUS(EFIAPI *EFI_SMM_CPU_IO2)(IN CONST VOID *This, IN UINT32 Width, IN UINT64 Address,
                                            IN UINTN Count, IN OUT VOID *Buffer);
typedef struct {
  EFI_SMM_CPU_IO2 Read;
  EFI_SMM_CPU_IO2 Write;
} EFI_SMM_IO_ACCESS2;
typedef struct {
  EFI_SMM_IO_ACCESS2 Mem;
  EFI_SMM_IO_ACCESS2 Io;
} EFI_SMM_CPU_IO2_PROTOCOL;

static_assert(sizeof(EFI_SMM_CPU_IO2_PROTOCOL) == 32, "SMM CPU I/O protocol is four services");

struct EFI_SMM_SYSTEM_TABLE2 {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *SmmFirmwareVendor;
  // Ends at byte 36; four bytes of padding bring the next pointer to its 8-byte boundary at 40.
  UINT32 SmmFirmwareRevision;
  EFI_SMM_INSTALL_CONFIGURATION_TABLE2 SmmInstallConfigurationTable;
  // Embedded by value, not by pointer: its four services fill bytes 48 to 79, so growing
  // EFI_SMM_CPU_IO2_PROTOCOL would shift every later slot.
  EFI_SMM_CPU_IO2_PROTOCOL SmmIo;
  EFI_ALLOCATE_POOL SmmAllocatePool;
  EFI_FREE_POOL SmmFreePool;
  EFI_ALLOCATE_PAGES SmmAllocatePages;
  EFI_FREE_PAGES SmmFreePages;
  EFI_SMM_STARTUP_THIS_AP SmmStartupThisAp;
  UINTN CurrentlyExecutingCpu;
  UINTN NumberOfCpus;
  // This array and CpuSaveState are indexed by CPU number, so a valid index is below NumberOfCpus.
  UINTN *CpuSaveStateSize;
  VOID **CpuSaveState;
  // Counts the elements of the SmmConfigurationTable array; a search by GUID is bounded by it.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *SmmConfigurationTable;
  EFI_INSTALL_PROTOCOL_INTERFACE SmmInstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE SmmUninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL SmmHandleProtocol;
  EFI_SMM_REGISTER_PROTOCOL_NOTIFY SmmRegisterProtocolNotify;
  EFI_LOCATE_HANDLE SmmLocateHandle;
  EFI_LOCATE_PROTOCOL SmmLocateProtocol;
  EFI_SMM_INTERRUPT_MANAGE SmiManage;
  EFI_SMM_INTERRUPT_REGISTER SmiHandlerRegister;
  EFI_SMM_INTERRUPT_UNREGISTER SmiHandlerUnRegister;
};

// The last slot starts at 232 and holds an 8-byte pointer, which gives 240. Members between two
// checked offsets keep their place by declaration order alone.
static_assert(sizeof(EFI_SMM_SYSTEM_TABLE2) == 240, "SMM system table is 240 bytes");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmFirmwareRevision) == 32, "SmmFirmwareRevision offset");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmIo) == 48, "SmmIo offset");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool) == 80, "SmmAllocatePool slot");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmFreePool) == 88, "SmmFreePool slot");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, CurrentlyExecutingCpu) == 120, "CurrentlyExecutingCpu offset");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmConfigurationTable) == 160, "SmmConfigurationTable offset");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmInstallProtocolInterface) == 168,
              "SmmInstallProtocolInterface slot");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmRegisterProtocolNotify) == 192, "SmmRegisterProtocolNotify slot");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmLocateProtocol) == 208, "SmmLocateProtocol slot");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmiHandlerUnRegister) == 232, "SmiHandlerUnRegister is the last slot");
