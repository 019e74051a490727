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

// Hands the message into SMM and returns what the handler wrote into its
// return status; the buffer goes back either way.
static EFI_STATUS SendMessage(IN EFI_SMM_COMMUNICATION_PROTOCOL *Communication, IN VOID *Message, IN UINTN Size,
                              IN CONST LOCK_BOX_PARAMETER_HEADER *Header) {
  UINTN CommSize = Size;
  // Not examined: a message the handler never saw still reads all ones.
  Communication->Communicate(Communication, Message, &CommSize);
  EFI_STATUS Status = (EFI_STATUS)Header->ReturnStatus;
  BootServices->FreePool(Message);
  return Status;
}

EFI_STATUS LockBoxSave(IN CONST EFI_GUID *Guid, IN VOID *Buffer, IN UINTN Length) {
  if (Guid == NULL || Buffer == NULL || Length == 0) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_SMM_COMMUNICATION_PROTOCOL *Communication = LocateSmmCommunication();
  if (Communication == NULL) {
    return EFI_NOT_STARTED;
  }
  LOCK_BOX_SAVE_MESSAGE *Message = (LOCK_BOX_SAVE_MESSAGE *)NewMessageBuffer(sizeof(LOCK_BOX_SAVE_MESSAGE));
  if (Message == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  CopyBytes(&Message->HeaderGuid, &LOCK_BOX_COMMUNICATION_GUID, sizeof(EFI_GUID));
  Message->MessageLength = sizeof(LOCK_BOX_SAVE_MESSAGE) - SMM_COMMUNICATE_HEADER_SIZE;
  Message->Header.Command = LOCK_BOX_COMMAND_SAVE;
  Message->Header.DataLength = (UINT32)Message->MessageLength;
  Message->Header.ReturnStatus = LOCK_BOX_NO_ANSWER;
  CopyBytes(&Message->Guid, Guid, sizeof(EFI_GUID));
  Message->Buffer = (EFI_PHYSICAL_ADDRESS)(UINTN)Buffer;
  Message->Length = Length;
  return SendMessage(Communication, Message, sizeof(LOCK_BOX_SAVE_MESSAGE), &Message->Header);
}

EFI_STATUS LockBoxSetAttributes(IN CONST EFI_GUID *Guid, IN UINT64 Attributes) {
  if (Guid == NULL || (Attributes & ~LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_SMM_COMMUNICATION_PROTOCOL *Communication = LocateSmmCommunication();
  if (Communication == NULL) {
    return EFI_NOT_STARTED;
  }
  LOCK_BOX_SET_ATTRIBUTES_MESSAGE *Message =
      (LOCK_BOX_SET_ATTRIBUTES_MESSAGE *)NewMessageBuffer(sizeof(LOCK_BOX_SET_ATTRIBUTES_MESSAGE));
  if (Message == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  CopyBytes(&Message->HeaderGuid, &LOCK_BOX_COMMUNICATION_GUID, sizeof(EFI_GUID));
  Message->MessageLength = sizeof(LOCK_BOX_SET_ATTRIBUTES_MESSAGE) - SMM_COMMUNICATE_HEADER_SIZE;
  Message->Header.Command = LOCK_BOX_COMMAND_SET_ATTRIBUTES;
  Message->Header.DataLength = (UINT32)Message->MessageLength;
  Message->Header.ReturnStatus = LOCK_BOX_NO_ANSWER;
  CopyBytes(&Message->Guid, Guid, sizeof(EFI_GUID));
  Message->Attributes = Attributes;
  return SendMessage(Communication, Message, sizeof(LOCK_BOX_SET_ATTRIBUTES_MESSAGE), &Message->Header);
}

}  // extern "C"
