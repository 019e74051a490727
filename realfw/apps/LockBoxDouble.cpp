#include "LockBoxDouble.h"

#include "AppSupport.h"
#include "Guid/LockBoxCommunication.h"
#include "Protocol/SmmReadyToLock.h"

#define MAX_ENTRIES 4
#define MAX_ENTRY_BYTES 8192

typedef struct {
  EFI_GUID Guid;
  UINT8 Bytes[MAX_ENTRY_BYTES];
  UINTN Size;
  UINT64 Attributes;
} STAND_IN_ENTRY;

static LOCK_BOX_DOUBLE_MESSAGE Messages[LOCK_BOX_DOUBLE_MAX_MESSAGES];
static UINTN MessageCount;
static STAND_IN_ENTRY Entries[MAX_ENTRIES];
static UINTN EntryCount;
static EFI_SMM_COMMUNICATION_PROTOCOL StandIn;
static EFI_SMM_COMMUNICATION_PROTOCOL Wrapper;
static EFI_SMM_COMMUNICATION_PROTOCOL *Real;
static EFI_SMM_COMMUNICATE2 FirmwareCommunicate;

extern "C" BOOLEAN LockBoxDoubleAccepts(IN UINT32 MemoryType) {
  // What OVMF's SMM build was seen to take; everything else it refuses with
  // EFI_ACCESS_DENIED before SMM reads a byte.
  return (BOOLEAN)(MemoryType == EfiRuntimeServicesData || MemoryType == EfiACPIMemoryNVS ||
                   MemoryType == EfiReservedMemoryType);
}

static LOCK_BOX_DOUBLE_MESSAGE *Keep(VOID *CommBuffer, UINTN *CommSize, VOID *ReturnAddress) {
  if (MessageCount == LOCK_BOX_DOUBLE_MAX_MESSAGES) {
    return NULL;
  }
  LOCK_BOX_DOUBLE_MESSAGE *Message = &Messages[MessageCount++];
  memset(Message, 0, sizeof(*Message));
  Message->ReturnAddress = (UINT64)ReturnAddress;
  Message->Tsc = AppReadTsc();
  VOID *Lock = NULL;
  Message->DxeLockInstalled =
      (BOOLEAN)!EFI_ERROR(AppBootServices->LocateProtocol(&EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, NULL, &Lock));
  Message->CommSize = CommSize != NULL ? *CommSize : 0;
  Message->Length = Message->CommSize < LOCK_BOX_DOUBLE_MESSAGE_BYTES ? Message->CommSize : LOCK_BOX_DOUBLE_MESSAGE_BYTES;
  if (CommBuffer != NULL) {
    memcpy(Message->Bytes, CommBuffer, Message->Length);
  }
  Message->MemoryType = 0xFFFFFFFF;
  if (CommBuffer == NULL || EFI_ERROR(MemoryTypeAt(CommBuffer, &Message->MemoryType))) {
    Message->MemoryType = 0xFFFFFFFF;
  }
  return Message;
}

static VOID Answered(LOCK_BOX_DOUBLE_MESSAGE *Message, VOID *CommBuffer, EFI_STATUS Status) {
  if (Message != NULL) {
    Message->Communicated = Status;
    if (CommBuffer != NULL && Message->CommSize >= 40) {
      Message->Answer = ReadUint64((CONST UINT8 *)CommBuffer + 32);
    }
  }
}

static STAND_IN_ENTRY *FindEntry(CONST EFI_GUID *Guid) {
  for (UINTN Index = 0; Index < EntryCount; Index++) {
    if (AppGuidEqual(&Entries[Index].Guid, Guid)) {
      return &Entries[Index];
    }
  }
  return NULL;
}

static EFI_STATUS Serve(UINT8 *Data, UINTN DataSize) {
  UINT32 Command = ReadUint32(Data);
  EFI_GUID Guid;
  memcpy(&Guid, Data + 16, sizeof(Guid));
  if (Command == LOCK_BOX_COMMAND_SAVE && DataSize >= 48) {
    UINT64 Buffer = ReadUint64(Data + 32);
    UINT64 Length = ReadUint64(Data + 40);
    if (FindEntry(&Guid) != NULL) {
      return EFI_ALREADY_STARTED;
    }
    if (EntryCount == MAX_ENTRIES || Length > MAX_ENTRY_BYTES || Buffer == 0 || Length == 0) {
      return EFI_OUT_OF_RESOURCES;
    }
    STAND_IN_ENTRY *Entry = &Entries[EntryCount++];
    Entry->Guid = Guid;
    Entry->Size = (UINTN)Length;
    memcpy(Entry->Bytes, (CONST VOID *)Buffer, (UINTN)Length);
    return EFI_SUCCESS;
  }
  if (Command == LOCK_BOX_COMMAND_SET_ATTRIBUTES && DataSize >= 40) {
    STAND_IN_ENTRY *Entry = FindEntry(&Guid);
    if (Entry == NULL) {
      return EFI_NOT_FOUND;
    }
    Entry->Attributes = ReadUint64(Data + 32);
    return EFI_SUCCESS;
  }
  return LOCK_BOX_DOUBLE_NO_ANSWER;
}

static EFI_STATUS EFIAPI StandInCommunicate(IN CONST EFI_SMM_COMMUNICATION_PROTOCOL *This, IN OUT VOID *CommBuffer,
                                            IN OUT UINTN *CommSize) {
  LOCK_BOX_DOUBLE_MESSAGE *Message = Keep(CommBuffer, CommSize, __builtin_return_address(0));
  EFI_STATUS Status = EFI_SUCCESS;
  if (CommBuffer == NULL || CommSize == NULL || *CommSize < 40) {
    Status = EFI_INVALID_PARAMETER;
  } else if (Message == NULL || !LockBoxDoubleAccepts(Message->MemoryType)) {
    Status = EFI_ACCESS_DENIED;
  } else {
    UINT8 *Bytes = (UINT8 *)CommBuffer;
    UINT64 Length = ReadUint64(Bytes + 16);
    if (!AppGuidEqual((CONST EFI_GUID *)Bytes, &LOCK_BOX_COMMUNICATION_GUID) || Length > *CommSize - 24) {
      Status = EFI_INVALID_PARAMETER;
    } else {
      EFI_STATUS Answer = Serve(Bytes + 24, (UINTN)Length);
      if (Answer != LOCK_BOX_DOUBLE_NO_ANSWER) {
        memcpy(Bytes + 32, &Answer, sizeof(Answer));
      }
    }
  }
  Answered(Message, CommBuffer, Status);
  return Status;
}

static EFI_STATUS EFIAPI WrapperCommunicate(IN CONST EFI_SMM_COMMUNICATION_PROTOCOL *This, IN OUT VOID *CommBuffer,
                                            IN OUT UINTN *CommSize) {
  LOCK_BOX_DOUBLE_MESSAGE *Message = Keep(CommBuffer, CommSize, __builtin_return_address(0));
  EFI_STATUS Status = Real->Communicate(Real, CommBuffer, CommSize);
  Answered(Message, CommBuffer, Status);
  return Status;
}

static EFI_STATUS EFIAPI PatchedCommunicate(IN CONST EFI_SMM_COMMUNICATION_PROTOCOL *This, IN OUT VOID *CommBuffer,
                                            IN OUT UINTN *CommSize) {
  LOCK_BOX_DOUBLE_MESSAGE *Message = Keep(CommBuffer, CommSize, __builtin_return_address(0));
  EFI_STATUS Status = FirmwareCommunicate(This, CommBuffer, CommSize);
  Answered(Message, CommBuffer, Status);
  return Status;
}

extern "C" {

EFI_SMM_COMMUNICATION_PROTOCOL *LockBoxDoubleStandIn(VOID) {
  StandIn.Communicate = StandInCommunicate;
  return &StandIn;
}

EFI_SMM_COMMUNICATION_PROTOCOL *LockBoxDoubleWrap(IN EFI_SMM_COMMUNICATION_PROTOCOL *Firmware) {
  Real = Firmware;
  Wrapper.Communicate = WrapperCommunicate;
  return &Wrapper;
}

VOID LockBoxDoublePatch(IN EFI_SMM_COMMUNICATION_PROTOCOL *Firmware) {
  if (Firmware->Communicate == PatchedCommunicate) {
    return;
  }
  // Interrupts off while the slot changes, so that no timer callback calls
  // through it half written.
  EFI_TPL Old = AppBootServices->RaiseTPL(TPL_HIGH_LEVEL);
  FirmwareCommunicate = Firmware->Communicate;
  Firmware->Communicate = PatchedCommunicate;
  AppBootServices->RestoreTPL(Old);
}

UINTN LockBoxDoubleMessageCount(VOID) { return MessageCount; }

CONST LOCK_BOX_DOUBLE_MESSAGE *LockBoxDoubleMessage(IN UINTN Index) {
  return Index < MessageCount ? &Messages[Index] : NULL;
}

CONST UINT8 *LockBoxDoubleEntry(IN CONST EFI_GUID *Guid, OUT UINTN *Size) {
  STAND_IN_ENTRY *Entry = FindEntry(Guid);
  *Size = Entry == NULL ? 0 : Entry->Size;
  return Entry == NULL ? NULL : Entry->Bytes;
}

}  // extern "C"
