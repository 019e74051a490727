// The SMM LockBox handler: an SMI handler for LOCK_BOX_COMMUNICATION_GUID
// that keeps entries by GUID for S3 resume. A save copies the bytes from the
// address it names at that moment; attribute bit 0 marks an entry to be
// restored in place; a second save of an entry is refused. Once SMM is locked
// (SMM ready-to-lock) it refuses every change with EFI_ACCESS_DENIED. A
// command it does not serve, or a message too short for its command, is left
// unanswered, as OVMF's handler leaves it. A board can make it refuse
// messages or leave them unanswered, and give it entries of its own.
#pragma once

#include "Uefi/UefiBaseType.h"
#include "firmware/ServiceTrace.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace emu {

class Firmware;

struct LockBoxRule {
  enum class Action { Answer, Refuse, Ignore };
  uint32_t Message = 0;  // which message, counting from 1 over the boot; 0 for every one
  Action Do = Action::Answer;
  EFI_STATUS Status = EFI_ACCESS_DENIED;  // what a refused message is answered
};

struct LockBoxEntry {
  EFI_GUID Guid{};
  std::vector<uint8_t> Bytes;
  uint64_t SavedFrom = 0;
  uint64_t Attributes = 0;
};

struct LockBoxConfig {
  std::vector<LockBoxRule> Rules;  // the first rule that names a message decides it
  // Entries the platform's own code saved before any driver ran.
  std::vector<LockBoxEntry> Preloaded;
};

// One message as it reached the handler, and what became of it.
struct LockBoxMessage {
  std::vector<uint8_t> Data;  // the bytes after the communicate header, as received
  uint32_t Command = 0;
  std::optional<EFI_STATUS> Answer;  // none when the return status was left alone
  bool Locked = false;  // the handler was locked when it came
  bool ByRule = false;  // a rule of the board's decided what became of it
};

class LockBoxHandler {
 public:
  LockBoxHandler(Firmware &Fw, LockBoxConfig Config);

  const std::vector<LockBoxEntry> &Entries() const { return Entries_; }
  const LockBoxEntry *Entry(const EFI_GUID &Guid) const;
  const std::vector<LockBoxMessage> &Messages() const { return Messages_; }
  bool Locked() const { return Locked_; }

 private:
  EFI_STATUS Handle(VOID *CommBuffer, UINTN *CommBufferSize);
  EFI_STATUS Save(const uint8_t *Data);
  EFI_STATUS SetAttributes(const uint8_t *Data);

  Firmware &Firmware_;
  LockBoxConfig Config_;
  std::vector<LockBoxEntry> Entries_;
  std::vector<LockBoxMessage> Messages_;
  bool Locked_ = false;
};

}  // namespace emu
