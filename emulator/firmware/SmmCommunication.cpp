#include "firmware/SmmCommunication.h"

#include "firmware/Firmware.h"
#include "firmware/SmmServices.h"

#include <algorithm>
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
  SmmCommunication *Communication = Fw.Models().Communication();
  if (Communication == nullptr || This != Communication->Interface()) {
    Fw.Log().Record("Communicate through something that is not this platform's SMM communication protocol");
    return Scope.Finish(EFI_INVALID_PARAMETER);
  }
  if (CommBuffer == nullptr) {
    Fw.Log().Record("Communicate without a message");
    return Scope.Finish(EFI_INVALID_PARAMETER);
  }
  // SMM reads the message where the caller left it, and only from memory
  // that stays put and that the operating system will not reuse: a buffer
  // anywhere else (the caller's stack, boot-services or loader pool) is
  // refused before the header is read, and nothing reaches SMM.
  auto *Header = static_cast<EFI_SMM_COMMUNICATE_HEADER *>(CommBuffer);
  UINTN Size = 0;
  if (CommSize != nullptr) {
    Size = *CommSize;
  } else {
    // Without a size the header's length says how much follows it, so the
    // header must be where SMM may read it before anything else is.
    if (!SmmCommunication::AcceptsBuffer(Fw, CommBuffer, SMM_COMMUNICATE_HEADER_SIZE)) {
      return Scope.Finish(EFI_ACCESS_DENIED);
    }
    // A length that wraps around is refused with the other bad lengths below.
    Size = SMM_COMMUNICATE_HEADER_SIZE + Header->MessageLength;
  }
  if (!SmmCommunication::AcceptsBuffer(Fw, CommBuffer, std::max<UINTN>(Size, SMM_COMMUNICATE_HEADER_SIZE))) {
    return Scope.Finish(EFI_ACCESS_DENIED);
  }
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
  EFI_STATUS Status = Fw.Models().Smm()->Manage(&Header->HeaderGuid, nullptr, Header->Data, &Length);
  Header->MessageLength = Length;
  if (CommSize != nullptr) {
    *CommSize = SMM_COMMUNICATE_HEADER_SIZE + Length;
  }
  return Done(Status == EFI_NOT_FOUND ? EFI_NOT_FOUND : EFI_SUCCESS);
}

}  // namespace

bool SmmCommunication::AcceptsBuffer(const Firmware &Fw, const VOID *Buffer, UINTN Size) {
  const Allocation *Block = Fw.Memory().Covering(reinterpret_cast<uint64_t>(Buffer), Size);
  if (Block == nullptr || Block->Kind == AllocationKind::SmramPool) {
    return false;
  }
  return Block->Type == EfiRuntimeServicesData || Block->Type == EfiACPIMemoryNVS ||
         Block->Type == EfiReservedMemoryType;
}

SmmCommunication::SmmCommunication(Firmware &Fw) : Firmware_(Fw) {
  Protocol_.Communicate = Communicate;
  Messages_.reserve(8);  // a lock's messages, without regrowing
  if (EFI_ERROR(Fw.Handles().Install(&Handle_, &EFI_SMM_COMMUNICATION_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &Protocol_,
                                     OutsideImages))) {
    throw std::runtime_error("cannot install EFI_SMM_COMMUNICATION_PROTOCOL");
  }
}

SmmCommunication::~SmmCommunication() {
  Firmware_.Handles().Uninstall(Handle_, &EFI_SMM_COMMUNICATION_PROTOCOL_GUID, &Protocol_);
}

}  // namespace emu
