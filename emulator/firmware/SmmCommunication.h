// EFI_SMM_COMMUNICATION_PROTOCOL: takes a message from code outside SMM (or
// inside it), enters SMM and hands the message's data to the SMI handlers
// registered for its header GUID. Every message that reached SMM is kept as
// it arrived.
#pragma once

#include "Protocol/SmmCommunication.h"
#include "firmware/ServiceTrace.h"

#include <optional>
#include <vector>

namespace emu {

class Firmware;

struct CommunicatedMessage {
  std::vector<uint8_t> Bytes;  // the whole message as the caller passed it, header included
  std::optional<UINTN> CommSize;  // as passed; none for a NULL size
  ImageNumber Caller = OutsideImages;
  EFI_STATUS Status = EFI_SUCCESS;  // what Communicate returned
};

class SmmCommunication {
 public:
  explicit SmmCommunication(Firmware &Fw);
  ~SmmCommunication();
  SmmCommunication(const SmmCommunication &) = delete;
  SmmCommunication &operator=(const SmmCommunication &) = delete;

  EFI_SMM_COMMUNICATION_PROTOCOL *Interface() { return &Protocol_; }
  const std::vector<CommunicatedMessage> &Messages() const { return Messages_; }
  std::vector<CommunicatedMessage> &MessageLog() { return Messages_; }
  // Whether SMM reads a message there: all of it in one allocation of
  // runtime-services data, ACPI NVS or reserved memory.
  static bool AcceptsBuffer(const Firmware &Fw, const VOID *Buffer, UINTN Size);

 private:
  Firmware &Firmware_;
  EFI_SMM_COMMUNICATION_PROTOCOL Protocol_{};
  EFI_HANDLE Handle_ = nullptr;
  std::vector<CommunicatedMessage> Messages_;
};

}  // namespace emu
