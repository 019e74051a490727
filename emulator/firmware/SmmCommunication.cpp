#include "firmware/SmmCommunication.h"

#include "firmware/Firmware.h"
#include "firmware/SmmServices.h"

#include <cstring>
#include <stdexcept>

namespace emu {
namespace {

#define CALLER __builtin_return_address(0)

EFI_STATUS EFIAPI Communicate(CONST EFI_SMM_COMMUNICATION_PROTOCOL *This, VOID *CommBuffer, UINTN *CommSize) {
  ServiceCallScope Scope(Service::Communicate, CALLER, {AsArgument(This), AsArgument(CommBuffer), AsArgument(CommSize)});
  if (auto Status = Scope.Injected()) {
    return Scope.Finish(*Status);
  }
  Firmware &Fw = Scope.Fw();
  SmmCommunication *Communication = Fw.Communication();
  if (Communication == nullptr || This != Communication->Interface()) {
    Fw.RecordDefect("Communicate through something that is not this platform's SMM communication protocol");
    return Scope.Finish(EFI_INVALID_PARAMETER);
  }
  if (CommBuffer == nullptr) {
    Fw.RecordDefect("Communicate without a message");
    return Scope.Finish(EFI_INVALID_PARAMETER);
  }
  auto *Header = static_cast<EFI_SMM_COMMUNICATE_HEADER *>(CommBuffer);
  // Without a size the header's length says how much follows it.
  const UINTN Size = CommSize != nullptr ? *CommSize : SMM_COMMUNICATE_HEADER_SIZE + Header->MessageLength;
  CommunicatedMessage &Message = Communication->MessageLog().emplace_back();
  Message.Caller = Scope.Caller();
  if (CommSize != nullptr) {
    Message.CommSize = *CommSize;
  }
  const UINTN Kept = Size < SMM_COMMUNICATE_HEADER_SIZE ? SMM_COMMUNICATE_HEADER_SIZE : Size;
  const auto *Bytes = static_cast<const uint8_t *>(CommBuffer);
  Message.Bytes.assign(Bytes, Bytes + Kept);
  auto Done = [&](EFI_STATUS Status) {
    Communication->MessageLog().back().Status = Status;
    return Scope.Finish(Status);
  };
  if (Size < SMM_COMMUNICATE_HEADER_SIZE || Header->MessageLength > Size - SMM_COMMUNICATE_HEADER_SIZE) {
    return Done(EFI_INVALID_PARAMETER);
  }
  UINTN Length = Header->MessageLength;
  EFI_STATUS Status = Fw.Smm()->Manage(&Header->HeaderGuid, nullptr, Header->Data, &Length);
  Header->MessageLength = Length;
  if (CommSize != nullptr) {
    *CommSize = SMM_COMMUNICATE_HEADER_SIZE + Length;
  }
  return Done(Status == EFI_NOT_FOUND ? EFI_NOT_FOUND : EFI_SUCCESS);
}

}  // namespace

SmmCommunication::SmmCommunication(Firmware &Fw) : Firmware_(Fw) {
  Protocol_.Communicate = Communicate;
  if (EFI_ERROR(Fw.Handles().Install(&Handle_, &EFI_SMM_COMMUNICATION_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &Protocol_,
                                     OutsideImages))) {
    throw std::runtime_error("cannot install EFI_SMM_COMMUNICATION_PROTOCOL");
  }
}

SmmCommunication::~SmmCommunication() {
  Firmware_.Handles().Uninstall(Handle_, &EFI_SMM_COMMUNICATION_PROTOCOL_GUID, &Protocol_);
}

}  // namespace emu
