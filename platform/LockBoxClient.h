// The driver's client of the SMM LockBox handler: each operation builds one
// message in a buffer of runtime-services data that it holds for the call,
// hands it into SMM with Communicate and returns the status the handler wrote
// into it.
#pragma once

#include "Guid/LockBoxCommunication.h"
#include "Protocol/SmmCommunication.h"

#include <stddef.h>

// The start of every LockBox message's data: the handler overwrites
// ReturnStatus, which the client presets to all ones so that an unanswered
// message reads as an error.
typedef struct {
  UINT32 Command;
  UINT32 DataLength;
  UINT64 ReturnStatus;
} LOCK_BOX_PARAMETER_HEADER;

typedef struct {
  EFI_GUID HeaderGuid;
  UINTN MessageLength;
  LOCK_BOX_PARAMETER_HEADER Header;
  EFI_GUID Guid;
  EFI_PHYSICAL_ADDRESS Buffer;  // the handler takes the bytes from here
  UINT64 Length;
} LOCK_BOX_SAVE_MESSAGE;

typedef struct {
  EFI_GUID HeaderGuid;
  UINTN MessageLength;
  LOCK_BOX_PARAMETER_HEADER Header;
  EFI_GUID Guid;
  UINT64 Attributes;
} LOCK_BOX_SET_ATTRIBUTES_MESSAGE;

#define LOCK_BOX_NO_ANSWER 0xFFFFFFFFFFFFFFFFULL

static_assert(sizeof(LOCK_BOX_PARAMETER_HEADER) == 16, "parameter header is 16 bytes");
static_assert(sizeof(LOCK_BOX_SAVE_MESSAGE) == 72, "save message is 72 bytes");
static_assert(offsetof(LOCK_BOX_SAVE_MESSAGE, HeaderGuid) == 0, "HeaderGuid offset");
static_assert(offsetof(LOCK_BOX_SAVE_MESSAGE, MessageLength) == 16, "MessageLength offset");
static_assert(offsetof(LOCK_BOX_SAVE_MESSAGE, Header) == SMM_COMMUNICATE_HEADER_SIZE, "data follows the header");
static_assert(offsetof(LOCK_BOX_SAVE_MESSAGE, Header.Command) == 24, "command offset");
static_assert(offsetof(LOCK_BOX_SAVE_MESSAGE, Header.DataLength) == 28, "parameter length offset");
static_assert(offsetof(LOCK_BOX_SAVE_MESSAGE, Header.ReturnStatus) == 32, "return status offset");
static_assert(offsetof(LOCK_BOX_SAVE_MESSAGE, Guid) == 40, "entry GUID offset");
static_assert(offsetof(LOCK_BOX_SAVE_MESSAGE, Buffer) == 56, "buffer offset");
static_assert(offsetof(LOCK_BOX_SAVE_MESSAGE, Length) == 64, "length offset");
static_assert(sizeof(LOCK_BOX_SET_ATTRIBUTES_MESSAGE) == 64, "set-attributes message is 64 bytes");
static_assert(offsetof(LOCK_BOX_SET_ATTRIBUTES_MESSAGE, Header) == SMM_COMMUNICATE_HEADER_SIZE,
              "data follows the header");
static_assert(offsetof(LOCK_BOX_SET_ATTRIBUTES_MESSAGE, Header.ReturnStatus) == 32, "return status offset");
static_assert(offsetof(LOCK_BOX_SET_ATTRIBUTES_MESSAGE, Guid) == 40, "entry GUID offset");
static_assert(offsetof(LOCK_BOX_SET_ATTRIBUTES_MESSAGE, Attributes) == 56, "attributes offset");

extern "C" {

EFI_STATUS LockBoxSave(IN CONST EFI_GUID *Guid, IN VOID *Buffer, IN UINTN Length);
EFI_STATUS LockBoxSetAttributes(IN CONST EFI_GUID *Guid, IN UINT64 Attributes);

}  // extern "C"
