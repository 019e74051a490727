// EFI_SMM_COMMUNICATION_PROTOCOL (PI, volume 4): hands a message to the SMI
// handler registered for the message's header GUID.
#pragma once

#include "Uefi/UefiBaseType.h"

#include <stddef.h>

inline constexpr EFI_GUID EFI_SMM_COMMUNICATION_PROTOCOL_GUID = {
    0xC68ED8E2, 0x9DC6, 0x4CBD, {0x9D, 0x94, 0xDB, 0x65, 0xAC, 0xC5, 0xC3, 0x32}};

typedef struct EFI_SMM_COMMUNICATION_PROTOCOL EFI_SMM_COMMUNICATION_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_SMM_COMMUNICATE2)(IN CONST EFI_SMM_COMMUNICATION_PROTOCOL *This,
                                                 IN OUT VOID *CommBuffer, IN OUT UINTN *CommSize OPTIONAL);

struct EFI_SMM_COMMUNICATION_PROTOCOL {
  EFI_SMM_COMMUNICATE2 Communicate;
};

// The start of every message: which handler it is for, and how many bytes of
// data follow the header.
typedef struct {
  EFI_GUID HeaderGuid;
  UINTN MessageLength;
  UINT8 Data[1];
} EFI_SMM_COMMUNICATE_HEADER;

#define SMM_COMMUNICATE_HEADER_SIZE offsetof(EFI_SMM_COMMUNICATE_HEADER, Data)

static_assert(offsetof(EFI_SMM_COMMUNICATE_HEADER, MessageLength) == 16, "MessageLength follows the GUID");
static_assert(SMM_COMMUNICATE_HEADER_SIZE == 24, "the data begins at byte 24");
