#include "firmware/LockBoxHandler.h"

#include "Guid/LockBoxCommunication.h"
#include "Guids.h"
#include "Protocol/SmmReadyToLock.h"
#include "firmware/Firmware.h"
#include "firmware/SmmServices.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace emu {
namespace {

// The parameter header that begins every message's data.
constexpr size_t ParameterHeaderSize = 16;
constexpr size_t ReturnStatusOffset = 8;
// The data of a save: the header, the entry GUID, the buffer and its length.
constexpr size_t SaveDataLength = ParameterHeaderSize + 16 + 8 + 8;
// The data of a set-attributes: the header, the entry GUID, the attributes.
constexpr size_t SetAttributesDataLength = ParameterHeaderSize + 16 + 8;

template <typename T>
T Read(const uint8_t *Bytes, size_t Offset) {
  T Value;
  std::memcpy(&Value, Bytes + Offset, sizeof(T));
  return Value;
}

}  // namespace

LockBoxHandler::LockBoxHandler(Firmware &Fw, LockBoxConfig Config)
    : Firmware_(Fw), Config_(std::move(Config)), Entries_(Config_.Preloaded) {
  Messages_.reserve(8);  // a lock's messages, without regrowing
  Fw.Models().Smm()->HandlePlatform(LOCK_BOX_COMMUNICATION_GUID,
                           [this](VOID *CommBuffer, UINTN *CommBufferSize) { return Handle(CommBuffer, CommBufferSize); });
  // Registered before any image can register: the lock comes first.
  Fw.Models().Smm()->NotifyPlatform(EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID, [this](EFI_HANDLE) { Locked_ = true; });
}

const LockBoxEntry *LockBoxHandler::Entry(const EFI_GUID &Guid) const {
  for (const auto &Candidate : Entries_) {
    if (SameGuid(Candidate.Guid, Guid)) {
      return &Candidate;
    }
  }
  return nullptr;
}

EFI_STATUS LockBoxHandler::Handle(VOID *CommBuffer, UINTN *CommBufferSize) {
  if (CommBuffer == nullptr || CommBufferSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto *Data = static_cast<uint8_t *>(CommBuffer);
  LockBoxMessage &Message = Messages_.emplace_back();
  Message.Data.assign(Data, Data + *CommBufferSize);
  Message.Locked = Locked_;
  // Too short to carry a return status: nothing can be answered.
  if (*CommBufferSize < ParameterHeaderSize) {
    return EFI_INVALID_PARAMETER;
  }
  Message.Command = Read<uint32_t>(Data, 0);
  const auto DataLength = Read<uint32_t>(Data, 4);
  const uint32_t Number = static_cast<uint32_t>(Messages_.size());
  for (const auto &Rule : Config_.Rules) {
    if (Rule.Message != 0 && Rule.Message != Number) {
      continue;
    }
    if (Rule.Do == LockBoxRule::Action::Ignore) {
      Message.ByRule = true;
      return EFI_SUCCESS;
    }
    if (Rule.Do == LockBoxRule::Action::Refuse) {
      Message.ByRule = true;
      Message.Answer = Rule.Status;
      std::memcpy(Data + ReturnStatusOffset, &Rule.Status, sizeof(EFI_STATUS));
      return EFI_SUCCESS;
    }
    break;
  }
  // As OVMF's handler does: a command it does not serve, or a message too
  // short for its command's parameters, gets no answer at all.
  const size_t Needed = Message.Command == LOCK_BOX_COMMAND_SAVE             ? SaveDataLength
                        : Message.Command == LOCK_BOX_COMMAND_SET_ATTRIBUTES ? SetAttributesDataLength
                                                                             : 0;
  if (Needed == 0 || *CommBufferSize < Needed) {
    return EFI_SUCCESS;
  }
  EFI_STATUS Status = EFI_INVALID_PARAMETER;
  if (DataLength != Needed || *CommBufferSize != Needed) {
    Status = EFI_INVALID_PARAMETER;
  } else if (Message.Command == LOCK_BOX_COMMAND_SAVE) {
    Status = Save(Data);
  } else {
    Status = SetAttributes(Data);
  }
  Message.Answer = Status;
  std::memcpy(Data + ReturnStatusOffset, &Status, sizeof(Status));
  return EFI_SUCCESS;
}

EFI_STATUS LockBoxHandler::Save(const uint8_t *Data) {
  const auto Guid = Read<EFI_GUID>(Data, ParameterHeaderSize);
  const auto Buffer = Read<uint64_t>(Data, ParameterHeaderSize + 16);
  const auto Length = Read<uint64_t>(Data, ParameterHeaderSize + 24);
  if (Buffer == 0 || Length == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (Locked_) {
    return EFI_ACCESS_DENIED;
  }
  // The handler reads only memory outside SMRAM that the platform knows holds
  // something; anything else it refuses rather than reading through it. SMM
  // code that names SMRAM, trusted as SMM, would have SMRAM's contents
  // restored where code outside SMM reads them at S3 resume.
  if (Firmware_.Smram().Overlaps(Buffer, Length)) {
    if (Firmware_.CallMadeInSmm()) {
      Firmware_.Log().Record("SMM code named a buffer in SMRAM (" + Hex(Buffer) + ", " + std::to_string(Length) +
                             " bytes) in a LockBox save");
    }
    return EFI_ACCESS_DENIED;
  }
  if (!Firmware_.IsReadable(Buffer, Length)) {
    return EFI_ACCESS_DENIED;
  }
  if (Entry(Guid) != nullptr) {
    return EFI_ALREADY_STARTED;
  }
  const auto *Source = reinterpret_cast<const uint8_t *>(Buffer);
  Entries_.push_back({Guid, std::vector<uint8_t>(Source, Source + Length), Buffer, 0});
  return EFI_SUCCESS;
}

EFI_STATUS LockBoxHandler::SetAttributes(const uint8_t *Data) {
  const auto Guid = Read<EFI_GUID>(Data, ParameterHeaderSize);
  const auto Attributes = Read<uint64_t>(Data, ParameterHeaderSize + 16);
  if ((Attributes & ~LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (Locked_) {
    return EFI_ACCESS_DENIED;
  }
  for (auto &Candidate : Entries_) {
    if (SameGuid(Candidate.Guid, Guid)) {
      Candidate.Attributes = Attributes;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

}  // namespace emu
