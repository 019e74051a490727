// The platform's lock and the shared boot-script record: the lock closes a
// record whose creator waits on it, touching nothing of the table's pages
// but the terminator and the length field, and saves it into the LockBox,
// each message complete and byte for byte as the client builds it, each
// accepted where the handler answers.
#include "Guid/LockBoxCommunication.h"
#include "Guids.h"
#include "Protocol/SmmCommunication.h"
#include "Protocol/SmmReadyToLock.h"
#include "Rules.h"
#include "firmware/SmmCommunication.h"

#include <algorithm>
#include <cstring>
#include <span>

namespace judge::rules {
namespace {

constexpr uint8_t Terminator[BOOT_SCRIPT_TERMINATOR_SIZE] = {0xFF, 0x00, 0x03};
constexpr size_t CommunicateHeaderSize = 24;

bool HasRoom(const BOOT_SCRIPT_TABLE_STATE &State) {
  return uint64_t{State.ScriptLength} + BOOT_SCRIPT_TERMINATOR_SIZE <= uint64_t{State.ScriptPages} * EFI_PAGE_SIZE;
}

bool UnderLengthField(uint64_t Offset) {
  return Offset >= BOOT_SCRIPT_TABLE_LENGTH_OFFSET && Offset < BOOT_SCRIPT_TABLE_LENGTH_OFFSET + 4;
}

// One message as the client sends it: the communicate header, the
// parameter header with its return status preset to all ones, the entry
// GUID, the buffer (or the attributes) and a save's length.
struct Message {
  uint32_t Command = 0;
  EFI_GUID Entry{};
  std::vector<uint8_t> Bytes;
  std::string What() const {
    return (Command == LOCK_BOX_COMMAND_SAVE ? "save of " : "set-attributes of ") + emu::DescribeGuid(Entry);
  }
};

template <typename T>
void Put(std::vector<uint8_t> &Bytes, const T &Value) {
  const auto *From = reinterpret_cast<const uint8_t *>(&Value);
  Bytes.insert(Bytes.end(), From, From + sizeof(T));
}

Message Build(uint32_t Command, const EFI_GUID &Entry, uint64_t First, std::optional<uint64_t> Second) {
  Message Made;
  Made.Bytes.reserve(72);
  Made.Command = Command;
  Made.Entry = Entry;
  const uint64_t Length = 16 + 16 + 8 + (Second ? 8 : 0);
  Put(Made.Bytes, LOCK_BOX_COMMUNICATION_GUID);
  Put(Made.Bytes, Length);
  Put(Made.Bytes, Command);
  Put(Made.Bytes, static_cast<uint32_t>(Length));
  Put(Made.Bytes, ~uint64_t{0});
  Put(Made.Bytes, Entry);
  Put(Made.Bytes, First);
  if (Second) {
    Put(Made.Bytes, *Second);
  }
  return Made;
}

// The messages a close of the record as it was sends: the pages and the
// contents with the terminator from ScriptBase, and ScriptBase itself; a
// record without a table has nothing to send for the first two but the
// pages entry's attributes; a table without room is not saved at all.
std::vector<Message> DueMessages(const RecordSnapshot &Before) {
  const BOOT_SCRIPT_TABLE_STATE &State = Before.State;
  std::vector<Message> Due;
  Due.reserve(5);
  if (State.ScriptBase != 0 && !HasRoom(State)) {
    return Due;
  }
  if (State.ScriptBase != 0) {
    Due.push_back(Build(LOCK_BOX_COMMAND_SAVE, BOOT_SCRIPT_DATA_LOCK_BOX_GUID, State.ScriptBase,
                        uint64_t{State.ScriptPages} * EFI_PAGE_SIZE));
  }
  Due.push_back(Build(LOCK_BOX_COMMAND_SET_ATTRIBUTES, BOOT_SCRIPT_DATA_LOCK_BOX_GUID,
                      LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE, std::nullopt));
  if (State.ScriptBase != 0) {
    Due.push_back(Build(LOCK_BOX_COMMAND_SAVE, BOOT_SCRIPT_CONTENT_LOCK_BOX_GUID, State.ScriptBase,
                        uint64_t{State.ScriptLength} + BOOT_SCRIPT_TERMINATOR_SIZE));
  }
  Due.push_back(Build(LOCK_BOX_COMMAND_SAVE, BOOT_SCRIPT_HEADER_LOCK_BOX_GUID, Before.Address, sizeof(uint64_t)));
  Due.push_back(Build(LOCK_BOX_COMMAND_SET_ATTRIBUTES, BOOT_SCRIPT_HEADER_LOCK_BOX_GUID,
                      LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE, std::nullopt));
  return Due;
}

EFI_GUID EntryOf(const std::vector<uint8_t> &Data) {
  EFI_GUID Guid{};
  if (Data.size() >= 32) {
    std::memcpy(&Guid, Data.data() + 16, sizeof(Guid));
  }
  return Guid;
}

// An entry there before message Before: the platform's own, or one a save
// earlier in the boot put there.
bool EntryBefore(const Context &Boot, const EFI_GUID &Guid, size_t Before) {
  if (Boot.Board.Smm) {
    for (const auto &Own : Boot.Board.Smm->LockBox.Preloaded) {
      if (emu::SameGuid(Own.Guid, Guid)) {
        return true;
      }
    }
  }
  const auto &Answers = Boot.Platform.Firmware().Models().LockBox()->Messages();
  for (size_t Index = 0; Index < Before && Index < Answers.size(); Index++) {
    if (Answers[Index].Command == LOCK_BOX_COMMAND_SAVE && Answers[Index].Answer == EFI_SUCCESS &&
        emu::SameGuid(EntryOf(Answers[Index].Data), Guid)) {
      return true;
    }
  }
  return false;
}

// What the handler must answer a message that is right: a success, unless
// it is locked, the entry is there already (a save) or is not (the
// attributes), or a rule of the board's decided.
std::optional<EFI_STATUS> DueAnswer(const Context &Boot, const Message &Sent, size_t Index,
                                    const RecordSnapshot &Before) {
  const emu::LockBoxMessage &Got = Boot.Platform.Firmware().Models().LockBox()->Messages()[Index];
  if (Got.ByRule) {
    return std::nullopt;
  }
  // Locked, or asked to read memory it may not: the handler refuses.
  const bool Unreadable = Sent.Command == LOCK_BOX_COMMAND_SAVE &&
                          ((emu::SameGuid(Sent.Entry, BOOT_SCRIPT_DATA_LOCK_BOX_GUID) && !Before.PagesSaveable) ||
                           (emu::SameGuid(Sent.Entry, BOOT_SCRIPT_CONTENT_LOCK_BOX_GUID) && !Before.ContentsSaveable));
  if (Got.Locked || Unreadable) {
    return EFI_ACCESS_DENIED;
  }
  const bool There = EntryBefore(Boot, Sent.Entry, Index);
  if (Sent.Command == LOCK_BOX_COMMAND_SAVE) {
    return There ? EFI_ALREADY_STARTED : EFI_SUCCESS;
  }
  return There ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// A call of the fault plan on a message's way: its lookup of SMM
// communication, its buffer, its Communicate.
bool Stopped(const emu::ServiceCall &Call) {
  return Call.Injected && (Call.Id == emu::Service::AllocatePool || Call.Id == emu::Service::Communicate ||
                           (Call.Id == emu::Service::LocateProtocol && NamesGuid(Call, EFI_SMM_COMMUNICATION_PROTOCOL_GUID)));
}

// What the entries hold after a save the handler took.
void JudgeSavedEntry(const Context &Boot, const Message &Sent, const RecordSnapshot &Before,
                     const std::optional<RecordSnapshot> &After) {
  const emu::LockBoxEntry *Entry = Boot.Platform.Firmware().Models().LockBox()->Entry(Sent.Entry);
  if (Entry == nullptr) {
    Boot.Break(Rule::LockBox, "the handler took the " + Sent.What() + " and holds no such entry");
    return;
  }
  const BOOT_SCRIPT_TABLE_STATE &State = Before.State;
  std::vector<uint8_t> Address;
  std::span<const uint8_t> Due;
  if (emu::SameGuid(Sent.Entry, BOOT_SCRIPT_HEADER_LOCK_BOX_GUID)) {
    Put(Address, State.ScriptBase);
    Due = Address;
  } else if (After && After->PagesReadable) {
    Due = After->Pages;
    if (emu::SameGuid(Sent.Entry, BOOT_SCRIPT_CONTENT_LOCK_BOX_GUID)) {
      Due = Due.first(std::min<size_t>(Due.size(), size_t{State.ScriptLength} + BOOT_SCRIPT_TERMINATOR_SIZE));
    }
  } else {
    return;  // the pages are gone: nothing to hold the entry against
  }
  if (!std::equal(Entry->Bytes.begin(), Entry->Bytes.end(), Due.begin(), Due.end())) {
    Boot.Break(Rule::LockBox, "the " + Sent.What() + " holds " + std::to_string(Entry->Bytes.size()) +
                                  " bytes that are not the " + std::to_string(Due.size()) + " the record gives");
  }
  // S3 resume runs the saved contents up to their terminator.
  if (emu::SameGuid(Sent.Entry, BOOT_SCRIPT_CONTENT_LOCK_BOX_GUID)) {
    const uint64_t Length = State.ScriptLength;
    for (uint32_t Index = 0; Index < BOOT_SCRIPT_TERMINATOR_SIZE; Index++) {
      if (!UnderLengthField(Length + Index) &&
          (Length + Index >= Entry->Bytes.size() || Entry->Bytes[Length + Index] != Terminator[Index])) {
        Boot.Break(Rule::LockBox, "the " + Sent.What() + " does not end with the terminator FF 00 03");
        return;
      }
    }
  }
}

// Whether the board's handler takes the saves of this step: SMM not locked
// yet, no rule of the board's deciding messages, none of the entries there.
bool HandlerAccepts(const Context &Boot, const StepFacts &Step) {
  const auto &Smm = Boot.Board.Smm;
  if (!Smm || !Smm->LockBox.Rules.empty() || Boot.Board.SmmLocked || Smm->LockOrder != emu::SmmLockOrder::DxeFirst ||
      StepBefore(Boot, StepKind::SmmReadyToLock, Step.FirstCall)) {
    return false;
  }
  for (const EFI_GUID *Guid : {&BOOT_SCRIPT_DATA_LOCK_BOX_GUID, &BOOT_SCRIPT_CONTENT_LOCK_BOX_GUID,
                               &BOOT_SCRIPT_HEADER_LOCK_BOX_GUID}) {
    if (EntryBefore(Boot, *Guid, Step.FirstAnswer)) {
      return false;
    }
  }
  return true;
}

// What S3 resume finds: where the board's handler accepts, each entry the
// lock was due to save, byte for byte, unless the firmware stopped its
// message on the way. Nothing saved where the board promises saving is the
// driver's.
void JudgeS3Resume(const Context &Boot, const StepFacts &Step, const RecordSnapshot &Before,
                   const std::vector<Message> &Due, const std::vector<bool> &WayStopped) {
  if (!HandlerAccepts(Boot, Step)) {
    return;
  }
  size_t DueSaves = 0;
  size_t Held = 0;
  const emu::LockBoxHandler &Handler = *Boot.Platform.Firmware().Models().LockBox();
  for (size_t Each = 0; Each < Due.size(); Each++) {
    const Message &Save = Due[Each];
    const bool Pages = emu::SameGuid(Save.Entry, BOOT_SCRIPT_DATA_LOCK_BOX_GUID);
    const bool Contents = emu::SameGuid(Save.Entry, BOOT_SCRIPT_CONTENT_LOCK_BOX_GUID);
    if (Save.Command != LOCK_BOX_COMMAND_SAVE || WayStopped[Each] || (Pages && !Before.PagesSaveable) ||
        (Contents && !Before.ContentsSaveable)) {
      continue;
    }
    DueSaves++;
    const emu::LockBoxEntry *Entry = Handler.Entry(Save.Entry);
    if (Entry == nullptr) {
      continue;
    }
    std::vector<uint8_t> Address;
    std::span<const uint8_t> Bytes;
    if (!Pages && !Contents) {
      Put(Address, Before.State.ScriptBase);
      Bytes = Address;
    } else if (Step.After && Step.After->PagesReadable) {
      Bytes = Step.After->Pages;
      if (Contents) {
        Bytes = Bytes.first(std::min<size_t>(Bytes.size(), size_t{Before.State.ScriptLength} + BOOT_SCRIPT_TERMINATOR_SIZE));
      }
    } else {
      Held++;  // nothing left to hold it against
      continue;
    }
    Held += std::equal(Entry->Bytes.begin(), Entry->Bytes.end(), Bytes.begin(), Bytes.end());
  }
  if (Held < DueSaves) {
    Boot.Break(Rule::LockBox, "S3 resume finds " + std::to_string(Held) + " of the " + std::to_string(DueSaves) +
                                  " LockBox entries the lock was due to save as the record gives them, where the "
                                  "board's SMM communication and LockBox handler accept saves until SMM ready-to-lock");
  }
}

void JudgeSaves(const Context &Boot, const StepFacts &Step, const RecordSnapshot &Before) {
  const std::vector<Message> Due = DueMessages(Before);
  emu::SmmCommunication *Communication = Boot.Platform.Firmware().Models().Communication();
  const auto &Sent = Communication->Messages();
  const auto &Answers = Boot.Platform.Firmware().Models().LockBox()->Messages();
  // Each message's way starts where the client looks for SMM communication.
  std::vector<size_t> Ways;
  for (size_t Index = Step.FirstCall; Index < Step.EndCall; Index++) {
    const emu::ServiceCall &Call = Boot.Calls[Index];
    if (Call.Caller != emu::OutsideImages && Call.Id == emu::Service::LocateProtocol &&
        NamesGuid(Call, EFI_SMM_COMMUNICATION_PROTOCOL_GUID)) {
      Ways.push_back(Index);
    }
  }
  if (Ways.size() != Due.size()) {
    Boot.Break(Rule::LockBox, "the lock tried " + std::to_string(Ways.size()) + " LockBox message(s), where the record "
                                  "as the lock found it gives " + std::to_string(Due.size()));
  }
  size_t Next = Step.FirstMessage;
  size_t NextAnswer = Step.FirstAnswer;
  auto SkipOthers = [&] {
    while (Next < Step.EndMessage && Sent[Next].Caller == emu::OutsideImages) {
      Next++;
    }
  };
  std::vector<bool> WayStopped(Due.size(), false);
  for (size_t Each = 0; Each < Due.size(); Each++) {
    const Message &Message = Due[Each];
    bool Excused = false;
    if (Each < Ways.size()) {
      const size_t End = Each + 1 < Ways.size() ? Ways[Each + 1] : Step.EndCall;
      for (size_t Index = Ways[Each]; Index < End; Index++) {
        Excused = Excused || (Boot.Calls[Index].Caller != emu::OutsideImages && Stopped(Boot.Calls[Index]));
      }
    }
    WayStopped[Each] = Excused;
    SkipOthers();
    const bool Arrived = Next < Step.EndMessage && Sent[Next].Bytes == Message.Bytes;
    if (!Arrived) {
      if (Excused) {
        continue;
      }
      // The message that came is a later one's: this one is missing.
      const bool Later = Next < Step.EndMessage && std::any_of(Due.begin() + static_cast<std::ptrdiff_t>(Each) + 1,
                                                               Due.end(), [&](const auto &Other) {
                                                                 return Sent[Next].Bytes == Other.Bytes;
                                                               });
      if (Next < Step.EndMessage && !Later) {
        const auto &Got = Sent[Next].Bytes;
        size_t At = 0;
        while (At < Got.size() && At < Message.Bytes.size() && Got[At] == Message.Bytes[At]) {
          At++;
        }
        Boot.Break(Rule::LockBox, "LockBox message " + std::to_string(Each + 1) + " (" + Message.What() + ") sent " +
                                      std::to_string(Got.size()) + " bytes that differ from the client's from byte " +
                                      std::to_string(At));
        Next++;
      } else {
        Boot.Break(Rule::LockBox, "LockBox message " + std::to_string(Each + 1) + " (" + Message.What() +
                                      ") never reached SMM, and the firmware refused nothing on its way");
      }
      continue;
    }
    if (Sent[Next].CommSize != Message.Bytes.size()) {
      Boot.Break(Rule::LockBox, "LockBox message " + std::to_string(Each + 1) + " (" + Message.What() +
                                    ") went with a communicate size other than its " +
                                    std::to_string(Message.Bytes.size()) + " bytes");
    }
    Next++;
    // The handler's record of it.
    const std::span<const uint8_t> Data = std::span(Message.Bytes).subspan(CommunicateHeaderSize);
    while (NextAnswer < Step.EndAnswer &&
           !std::equal(Data.begin(), Data.end(), Answers[NextAnswer].Data.begin(), Answers[NextAnswer].Data.end())) {
      NextAnswer++;
    }
    if (NextAnswer == Step.EndAnswer) {
      Boot.Break(Rule::LockBox, "LockBox message " + std::to_string(Each + 1) + " (" + Message.What() +
                                    ") reached SMM but not the LockBox handler");
      continue;
    }
    const auto Answer = DueAnswer(Boot, Message, NextAnswer, Before);
    if (Answer && Answers[NextAnswer].Answer != Answer) {
      const auto &Got = Answers[NextAnswer].Answer;
      Boot.Break(Rule::LockBox, "the handler answered the " + Message.What() + " " +
                                    (Got ? emu::StatusName(*Got) : std::string("nothing")) + ", where " +
                                    emu::StatusName(*Answer) + " was due");
    } else if (Message.Command == LOCK_BOX_COMMAND_SAVE && Answers[NextAnswer].Answer == EFI_SUCCESS) {
      JudgeSavedEntry(Boot, Message, Before, Step.After);
    }
    NextAnswer++;
  }
  SkipOthers();
  if (Next < Step.EndMessage) {
    Boot.Break(Rule::LockBox, "the lock sent LockBox messages beyond the " + std::to_string(Due.size()) + " due");
  }
  JudgeS3Resume(Boot, Step, Before, Due, WayStopped);
}

void JudgeTablePages(const Context &Boot, const StepFacts &Step, bool Closing) {
  const RecordSnapshot &Before = *Step.Before;
  const BOOT_SCRIPT_TABLE_STATE &State = Before.State;
  if (!Before.PagesReadable || !Step.After || !Step.After->PagesReadable) {
    return;
  }
  const auto &Now = Step.After->Pages;
  const bool Room = HasRoom(State);
  const uint64_t Length = State.ScriptLength;
  // Most steps leave the pages alone, and the lock writes 7 bytes of them.
  const bool Same = Now.size() == Before.Pages.size() &&
                    (Closing && Room
                         ? std::memcmp(Now.data(), Before.Pages.data(), BOOT_SCRIPT_TABLE_LENGTH_OFFSET) == 0 &&
                               Length >= BOOT_SCRIPT_TABLE_LENGTH_OFFSET + 4 &&
                               std::memcmp(Now.data() + BOOT_SCRIPT_TABLE_LENGTH_OFFSET + 4,
                                           Before.Pages.data() + BOOT_SCRIPT_TABLE_LENGTH_OFFSET + 4,
                                           Length - BOOT_SCRIPT_TABLE_LENGTH_OFFSET - 4) == 0 &&
                               std::memcmp(Now.data() + Length + BOOT_SCRIPT_TERMINATOR_SIZE,
                                           Before.Pages.data() + Length + BOOT_SCRIPT_TERMINATOR_SIZE,
                                           Now.size() - Length - BOOT_SCRIPT_TERMINATOR_SIZE) == 0
                         : std::memcmp(Now.data(), Before.Pages.data(), Now.size()) == 0);
  for (size_t Index = 0; !Same && Index < Now.size(); Index++) {
    const bool TerminatorByte = Index >= Length && Index < Length + BOOT_SCRIPT_TERMINATOR_SIZE;
    if (Now[Index] != Before.Pages[Index] && !(Closing && Room && (TerminatorByte || UnderLengthField(Index)))) {
      Boot.Break(Rule::Lock, "the lock changed byte " + std::to_string(Index) + " of a table of " +
                                 std::to_string(Length) + " bytes on " + std::to_string(State.ScriptPages) + " page(s)" +
                                 (State.Locked != 0 ? " that was locked already"
                                  : !Room           ? " without room for its terminator"
                                  : !Closing        ? " that it did not lock"
                                                    : ""));
      return;
    }
  }
  if (!Closing || !Room) {
    return;
  }
  // The length field is written after the terminator; in contents shorter
  // than the table's header the two overlap.
  uint32_t Field = 0;
  std::memcpy(&Field, Now.data() + BOOT_SCRIPT_TABLE_LENGTH_OFFSET, sizeof(Field));
  bool Closed = Field == Length + BOOT_SCRIPT_TERMINATOR_SIZE;
  for (uint32_t Index = 0; Index < BOOT_SCRIPT_TERMINATOR_SIZE; Index++) {
    Closed = Closed && (UnderLengthField(Length + Index) || Now[Length + Index] == Terminator[Index]);
  }
  if (!Closed) {
    Boot.Break(Rule::Lock, "the lock marked the record locked but did not close its table of " + std::to_string(Length) +
                               " bytes with FF 00 03 and its length field");
  }
}

// The record an image created in the step: token 0x30000 set to its page.
std::optional<uint64_t> CreatedIn(const Context &Boot, const StepFacts &Step) {
  std::optional<uint64_t> Address;
  Boot.ImageCalls(Step.FirstCall, Step.EndCall, [&](const emu::ServiceCall &Call) {
    if (Call.Id == emu::Service::PcdSet64 && Done(Call) && NamesGuid(Call, BOOT_SCRIPT_TOKEN_SPACE_GUID) &&
        Call.Arguments[1] == BOOT_SCRIPT_STATE_TOKEN && Call.Arguments[2] != 0) {
      Address = Call.Arguments[2];
    }
  });
  return Address;
}

// The image that put the record at Address into token 0x30000 before call
// Before, if an image did.
const emu::ServiceCall *CreationOf(const Context &Boot, uint64_t Address, size_t Before) {
  const emu::ServiceCall *Made = nullptr;
  Boot.ImageCalls(0, Before, [&](const emu::ServiceCall &Call) {
    if (Call.Id == emu::Service::PcdSet64 && Done(Call) && NamesGuid(Call, BOOT_SCRIPT_TOKEN_SPACE_GUID) &&
        Call.Arguments[1] == BOOT_SCRIPT_STATE_TOKEN && Call.Arguments[2] == Address) {
      Made = &Call;
    }
  });
  return Made;
}

// The first such write in calls [From, Before), if any.
const emu::ServiceCall *CreationOf(const Context &Boot, uint64_t Address, size_t From, size_t Before) {
  const emu::ServiceCall *Made = nullptr;
  Boot.ImageCalls(From, Before, [&](const emu::ServiceCall &Call) {
    if (Made == nullptr && Call.Id == emu::Service::PcdSet64 && Done(Call) &&
        NamesGuid(Call, BOOT_SCRIPT_TOKEN_SPACE_GUID) && Call.Arguments[1] == BOOT_SCRIPT_STATE_TOKEN &&
        Call.Arguments[2] == Address) {
      Made = &Call;
    }
  });
  return Made;
}

// Why the lock notification of the record's creator is due to run at this
// step; nothing when its creator is gone or closed the event it made for it
// (its tear-down does). Excuse: the firmware's answer that kept the
// notification from being made or registered, if one did.
// The firmware's answer that kept the creator's notification of the record
// made by Made from being made or registered, if one did.
const emu::ServiceCall *CreatorsRefusal(const Context &Boot, const emu::ServiceCall &Made, uint64_t Address) {
  auto Creation = static_cast<size_t>(&Made - Boot.Calls.data());
  for (const auto &Entry : Boot.Seen.Entries) {
    if (Entry.Image != Made.Caller || Creation < Entry.FirstCall || Creation >= Entry.EndCall) {
      continue;
    }
    if (const emu::ServiceCall *First = CreationOf(Boot, Address, Entry.FirstCall, Creation)) {
      Creation = static_cast<size_t>(First - Boot.Calls.data());
    }
    return FirstRefusal(Boot, Creation, Entry.EndCall, Entry.Image, [](const emu::ServiceCall &Call) {
      return Call.Id == emu::Service::CreateEvent || Call.Id == emu::Service::RegisterProtocolNotify;
    });
  }
  return nullptr;
}

std::optional<std::string> LockDue(const Context &Boot, const StepFacts &Step, const RecordSnapshot &Before,
                                   const emu::ServiceCall *&Excuse) {
  const emu::ServiceCall *Made = CreationOf(Boot, Before.Address, Step.FirstCall);
  if (Step.LockAwaited) {
    // Another image's event may be the one waiting: one that gave its own
    // record back after a close that answered success without closing.
    Excuse = Made != nullptr ? CreatorsRefusal(Boot, *Made, Before.Address) : nullptr;
    return std::string("the record's notification waited on it");
  }
  if (Made == nullptr || Boot.Platform.Image(Made->Caller).Unloaded()) {
    return std::nullopt;
  }
  auto Creation = static_cast<size_t>(Made - Boot.Calls.data());
  for (const auto &Entry : Boot.Seen.Entries) {
    if (Entry.Image != Made->Caller || Creation < Entry.FirstCall || Creation >= Entry.EndCall) {
      continue;
    }
    // A failed creator that keeps its record sets the token back to it: the
    // notification was made after the first write.
    if (const emu::ServiceCall *First = CreationOf(Boot, Before.Address, Entry.FirstCall, Creation)) {
      Creation = static_cast<size_t>(First - Boot.Calls.data());
    }
    Excuse = FirstRefusal(Boot, Creation, Entry.EndCall, Entry.Image, [](const emu::ServiceCall &Call) {
      return Call.Id == emu::Service::CreateEvent || Call.Id == emu::Service::RegisterProtocolNotify;
    });
    // The event made after the record, and whether the creator closed it.
    std::optional<uint64_t> Event;
    for (size_t Index = Creation; Index < Step.FirstCall && Index < Boot.Calls.size(); Index++) {
      const emu::ServiceCall &Call = Boot.Calls[Index];
      if (Call.Caller != Entry.Image) {
        continue;
      }
      if (!Event && Index < Entry.EndCall && Call.Id == emu::Service::CreateEvent && Done(Call) && Call.Output) {
        Event = *Call.Output;
      } else if (Event && Call.Id == emu::Service::CloseEvent && Call.Arguments[0] == *Event &&
                 Call.Status == EFI_SUCCESS) {
        return std::nullopt;
      }
    }
  }
  return Boot.Platform.Describe(Made->Caller) + ", which created the record, stays loaded to close it";
}

bool SentMessages(const Context &Boot, const StepFacts &Step) {
  const auto &Sent = Boot.Platform.Firmware().Models().Communication()->Messages();
  for (size_t Index = Step.FirstMessage; Index < Step.EndMessage; Index++) {
    if (Sent[Index].Caller != emu::OutsideImages) {
      return true;
    }
  }
  return false;
}

// A record created after DXE SMM ready-to-lock: the first run of its lock
// notification, at its registration, finds the lock and closes it, unless
// its creator failed and gave it back.
void JudgeLockedBeforeCreation(const Context &Boot, const StepFacts &Step, uint64_t Address) {
  const emu::ServiceCall *Made = nullptr;
  Boot.ImageCalls(Step.FirstCall, Step.EndCall, [&](const emu::ServiceCall &Call) {
    if (Call.Id == emu::Service::PcdSet64 && Done(Call) && NamesGuid(Call, BOOT_SCRIPT_TOKEN_SPACE_GUID) &&
        Call.Arguments[1] == BOOT_SCRIPT_STATE_TOKEN && Call.Arguments[2] == Address) {
      Made = Made != nullptr ? Made : &Call;
    }
  });
  if (Made == nullptr) {
    return;
  }
  for (const auto &Entry : Boot.Seen.Entries) {
    if (Entry.Image != Made->Caller || Entry.FirstCall != Step.FirstCall || TornDown(Boot, Entry)) {
      continue;
    }
    const std::string What = "the boot-script record at " + Hex(Address) + " that " +
                             Boot.Platform.Describe(Entry.Image) + " created after DXE SMM ready-to-lock was left "
                             "unlocked, where its notification's first run finds the lock and closes it";
    if (const emu::ServiceCall *Excuse =
            FirstRefusal(Boot, Step.FirstCall, Step.EndCall, Entry.Image, [](const emu::ServiceCall &Call) {
              return Call.Id == emu::Service::CreateEvent || Call.Id == emu::Service::RegisterProtocolNotify ||
                     Call.Id == emu::Service::SignalEvent ||
                     (Call.Id == emu::Service::LocateProtocol &&
                      NamesGuid(Call, EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID));
            })) {
      Boot.Excuse(Rule::Lock, What, Refusal(*Excuse));
    } else {
      Boot.Break(Rule::Lock, What);
    }
  }
}

void JudgeStep(const Context &Boot, const StepFacts &Step) {
  const bool Communication = Boot.Platform.Firmware().Models().Communication() != nullptr;
  // A record the step created was found by its lock as it was made: zero
  // but for what an image that builds the table put in since. One created
  // and given back in the step (its entry failed) was closed there if the
  // step sent its messages.
  std::optional<RecordSnapshot> Created;
  bool ClosedAndGone = false;
  if (!Step.Before && Step.After) {
    Created = *Step.After;
    Created->State.Locked = 0;
  } else if (!Step.Before && Communication && SentMessages(Boot, Step)) {
    if (const auto Address = CreatedIn(Boot, Step)) {
      Created = RecordSnapshot{};
      Created->Address = *Address;
      ClosedAndGone = true;
    }
  }
  const std::optional<RecordSnapshot> &Before = Step.Before ? Step.Before : Created;
  bool Closing = false;
  if (Before) {
    const bool WasLocked = Before->State.Locked != 0;
    const bool LockedNow = ClosedAndGone || (Step.After && Step.After->State.Locked != 0);
    Closing = !WasLocked && LockedNow;
    if (Step.Before) {
      JudgeTablePages(Boot, Step, Closing);
    }
    // The lock marks the record with 1, which S3 resume and every image read.
    if (Closing && Step.After && Step.After->State.Locked != 1) {
      Boot.Break(Rule::Lock, "the lock set Locked of the boot-script record at " + Hex(Before->Address) + " to " +
                                 std::to_string(Step.After->State.Locked) + ", where 1 was due");
    }
    bool Injected = false;
    Boot.ImageCalls(Step.FirstCall, Step.EndCall, [&](const emu::ServiceCall &Call) { Injected |= Call.Injected; });
    if (Step.Kind == StepKind::DxeReadyToLock && !WasLocked && !LockedNow && !Injected) {
      const emu::ServiceCall *Excuse = nullptr;
      if (const auto Why = LockDue(Boot, Step, *Before, Excuse)) {
        const std::string What = "DXE SMM ready-to-lock came and the boot-script record at " + Hex(Before->Address) +
                                 " was left unlocked, where the lock was due to close and save it: " + *Why;
        if (Excuse != nullptr) {
          Boot.Excuse(Rule::Lock, What, Refusal(*Excuse));
        } else {
          Boot.Break(Rule::Lock, What);
        }
      }
    }
    if (Step.Kind == StepKind::Entry && Created && !ClosedAndGone && !LockedNow && !Injected &&
        StepBefore(Boot, StepKind::DxeReadyToLock, Step.FirstCall)) {
      JudgeLockedBeforeCreation(Boot, Step, Before->Address);
    }
    if (Closing && Boot.Platform.Firmware().Models().Communication() != nullptr &&
        Boot.Platform.Firmware().Models().LockBox() != nullptr) {
      JudgeSaves(Boot, Step, *Before);
    }
  }
  if (!Closing && Communication && SentMessages(Boot, Step)) {
    Boot.Break(Rule::LockBox, "a LockBox message at a step that closed no record");
  }
}

}  // namespace

void JudgeLock(const Context &Boot) {
  for (const auto &Step : Boot.Seen.Steps) {
    JudgeStep(Boot, Step);
  }
}

}  // namespace judge::rules
