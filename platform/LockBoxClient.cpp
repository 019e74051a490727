#include "LockBoxClient.h"

#include "Library/BaseHelpers.h"
#include "ModuleState.h"

extern "C" {

// Located anew for every message: nothing of SMM is kept between calls.
static EFI_SMM_COMMUNICATION_PROTOCOL *LocateSmmCommunication(VOID) {
  EFI_SMM_COMMUNICATION_PROTOCOL *Communication = NULL;
  EFI_STATUS Status =
      BootServices->LocateProtocol(&EFI_SMM_COMMUNICATION_PROTOCOL_GUID, NULL, (VOID **)&Communication);
  return EFI_ERROR(Status) ? NULL : Communication;
}

EFI_STATUS LockBoxSave(IN CONST EFI_GUID *Guid, IN VOID *Buffer, IN UINTN Length) {
  if (Guid == NULL || Buffer == NULL || Length == 0) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_SMM_COMMUNICATION_PROTOCOL *Communication = LocateSmmCommunication();
  if (Communication == NULL) {
    return EFI_NOT_STARTED;
  }
  LOCK_BOX_SAVE_MESSAGE Message;
  CopyBytes(&Message.HeaderGuid, &LOCK_BOX_COMMUNICATION_GUID, sizeof(EFI_GUID));
  Message.MessageLength = sizeof(Message) - SMM_COMMUNICATE_HEADER_SIZE;
  Message.Header.Command = LOCK_BOX_COMMAND_SAVE;
  Message.Header.DataLength = (UINT32)Message.MessageLength;
  Message.Header.ReturnStatus = LOCK_BOX_NO_ANSWER;
  CopyBytes(&Message.Guid, Guid, sizeof(EFI_GUID));
  Message.Buffer = (EFI_PHYSICAL_ADDRESS)(UINTN)Buffer;
  Message.Length = Length;
  UINTN CommSize = sizeof(Message);
  // Not examined: a message the handler never saw still reads all ones.
  Communication->Communicate(Communication, &Message, &CommSize);
  return (EFI_STATUS)Message.Header.ReturnStatus;
}

EFI_STATUS LockBoxSetAttributes(IN CONST EFI_GUID *Guid, IN UINT64 Attributes) {
  if (Guid == NULL || (Attributes & ~LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_SMM_COMMUNICATION_PROTOCOL *Communication = LocateSmmCommunication();
  if (Communication == NULL) {
    return EFI_NOT_STARTED;
  }
  LOCK_BOX_SET_ATTRIBUTES_MESSAGE Message;
  CopyBytes(&Message.HeaderGuid, &LOCK_BOX_COMMUNICATION_GUID, sizeof(EFI_GUID));
  Message.MessageLength = sizeof(Message) - SMM_COMMUNICATE_HEADER_SIZE;
  Message.Header.Command = LOCK_BOX_COMMAND_SET_ATTRIBUTES;
  Message.Header.DataLength = (UINT32)Message.MessageLength;
  Message.Header.ReturnStatus = LOCK_BOX_NO_ANSWER;
  CopyBytes(&Message.Guid, Guid, sizeof(EFI_GUID));
  Message.Attributes = Attributes;
  UINTN CommSize = sizeof(Message);
  Communication->Communicate(Communication, &Message, &CommSize);
  return (EFI_STATUS)Message.Header.ReturnStatus;
}

}  // extern "C"
