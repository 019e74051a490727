#include "LockBoxClient.h"

#include "Library/BaseHelpers.h"
#include "ModuleState.h"

// SMM reads a message only from memory the operating system will not reuse;
// one on the stack or in boot-services pool never reaches the handler.
#define LOCK_BOX_MESSAGE_MEMORY EfiRuntimeServicesData

extern "C" {

// Located anew for every message: nothing of SMM is kept between calls.
static EFI_SMM_COMMUNICATION_PROTOCOL *LocateSmmCommunication(VOID) {
  EFI_SMM_COMMUNICATION_PROTOCOL *Communication = NULL;
  EFI_STATUS Status =
      BootServices->LocateProtocol(&EFI_SMM_COMMUNICATION_PROTOCOL_GUID, NULL, (VOID **)&Communication);
  return EFI_ERROR(Status) ? NULL : Communication;
}

// A buffer for one message, held only for the duration of its call.
static VOID *NewMessageBuffer(IN UINTN Size) {
  VOID *Buffer = NULL;
  if (EFI_ERROR(BootServices->AllocatePool(LOCK_BOX_MESSAGE_MEMORY, Size, &Buffer))) {
    return NULL;
  }
  return Buffer;
}

// The two messages share their layout up to the first value after the entry
// GUID (the save's buffer address, the attributes); only a save carries a
// second one, its length.
static_assert(offsetof(LOCK_BOX_SET_ATTRIBUTES_MESSAGE, Attributes) == offsetof(LOCK_BOX_SAVE_MESSAGE, Buffer),
              "the first value follows the entry GUID in both messages");
static_assert(offsetof(LOCK_BOX_SAVE_MESSAGE, Length) == sizeof(LOCK_BOX_SET_ATTRIBUTES_MESSAGE),
              "a save is a set-attributes message and its length");

// Builds one message of Size bytes, hands it into SMM and returns what the
// handler wrote into its return status; the buffer goes back either way.
static EFI_STATUS SendLockBoxMessage(IN UINT32 Command, IN CONST EFI_GUID *Guid, IN UINT64 First, IN UINT64 Second,
                                     IN UINTN Size) {
  EFI_SMM_COMMUNICATION_PROTOCOL *Communication = LocateSmmCommunication();
  if (Communication == NULL) {
    return EFI_NOT_STARTED;
  }
  LOCK_BOX_SAVE_MESSAGE *Message = (LOCK_BOX_SAVE_MESSAGE *)NewMessageBuffer(Size);
  if (Message == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  CopyBytes(&Message->HeaderGuid, &LOCK_BOX_COMMUNICATION_GUID, sizeof(EFI_GUID));
  Message->MessageLength = Size - SMM_COMMUNICATE_HEADER_SIZE;
  Message->Header.Command = Command;
  Message->Header.DataLength = (UINT32)Message->MessageLength;
  Message->Header.ReturnStatus = LOCK_BOX_NO_ANSWER;
  CopyBytes(&Message->Guid, Guid, sizeof(EFI_GUID));
  Message->Buffer = First;
  if (Size == sizeof(LOCK_BOX_SAVE_MESSAGE)) {
    Message->Length = Second;
  }
  UINTN CommSize = Size;
  // Not examined: a message the handler never saw still reads all ones.
  Communication->Communicate(Communication, Message, &CommSize);
  EFI_STATUS Status = (EFI_STATUS)Message->Header.ReturnStatus;
  BootServices->FreePool(Message);
  return Status;
}

EFI_STATUS LockBoxSave(IN CONST EFI_GUID *Guid, IN VOID *Buffer, IN UINTN Length) {
  if (Guid == NULL || Buffer == NULL || Length == 0) {
    return EFI_INVALID_PARAMETER;
  }
  return SendLockBoxMessage(LOCK_BOX_COMMAND_SAVE, Guid, (EFI_PHYSICAL_ADDRESS)(UINTN)Buffer, Length,
                            sizeof(LOCK_BOX_SAVE_MESSAGE));
}

EFI_STATUS LockBoxSetAttributes(IN CONST EFI_GUID *Guid, IN UINT64 Attributes) {
  if (Guid == NULL || (Attributes & ~LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  return SendLockBoxMessage(LOCK_BOX_COMMAND_SET_ATTRIBUTES, Guid, Attributes, 0,
                            sizeof(LOCK_BOX_SET_ATTRIBUTES_MESSAGE));
}

}  // extern "C"
