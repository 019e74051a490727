/*
 * Explains the LockBox traffic of a boot in two views. S3Resume judges whether the entries in
 * Needed were kept, and LockBoxSummary lists each message with its sender and answer, then what
 * the handler holds. Both start from the handler's message log and use EntryOf to find the entry a
 * message names. S3Resume passes a chain of early exits before it looks at messages, and turns to
 * WhyRefused to explain one that was not answered with success. Positions in the message log tie
 * the parts together: Senders returns one sender per message, and WhyRefused compares the position
 * with the board's rules and the lock point.
 */
#include "summary/S3Summary.h"

#include "summary/SummaryItems.h"

#include "Guid/BootScriptTable.h"
#include "Guid/LockBoxCommunication.h"
#include "Guids.h"
#include "Names.h"
#include "firmware/SmmCommunication.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace dpdsim {
namespace {

// A command without a name here keeps its number, so 9 would read "command 9".
std::string LockBoxCommandName(uint32_t Command) {
  return Command == LOCK_BOX_COMMAND_SAVE             ? "save"
         : Command == LOCK_BOX_COMMAND_SET_ATTRIBUTES ? "set-attributes"
                                                      : "command " + std::to_string(Command);
}

// The entry a LockBox message names, if it is long enough to name one.
std::optional<EFI_GUID> EntryOf(const emu::LockBoxMessage &Message) {
  // The GUID fills bytes 16 to 31, so 32 bytes are the least that can name an entry; a message of
  // 31 names none.
  if (Message.Data.size() < 32) {
    return std::nullopt;
  }
  EFI_GUID Guid;
  // Copied out byte by byte, since a byte buffer promises no alignment fit for a GUID.
  std::memcpy(&Guid, Message.Data.data() + 16, sizeof(Guid));
  return Guid;
}

// Who sent each LockBox message: the SMM communication message it came in,
// matched in order by its bytes. OutsideImages where none matches (a message
// SMM code handed the handler itself).
std::vector<emu::ImageNumber> Senders(Session &Boot) {
  const emu::LockBoxHandler *LockBox = Boot.Platform().Firmware().Models().LockBox();
  emu::SmmCommunication *Communication = Boot.Platform().Firmware().Models().Communication();
  std::vector<emu::ImageNumber> Found;
  if (LockBox == nullptr) {
    return Found;
  }
  // The GUID and the length that precede the payload in a communication message: 16 + 8 = 24 bytes
  // where UINTN is 64 bits wide.
  constexpr size_t HeaderSize = sizeof(EFI_GUID) + sizeof(UINTN);
  // The search resumes after the last match, so that identical messages find different log
  // entries. If the same bytes stand at 3 and 5, the first message takes 3, Next becomes 4, and
  // the second takes 5. A message without a match leaves Next where it was.
  size_t Next = 0;
  for (const auto &Message : LockBox->Messages()) {
    emu::ImageNumber Sender = emu::OutsideImages;
    // The conditional yields a temporary, which the reference keeps alive through this pass of the
    // loop. Without a communication model the list is empty and the sender stays OutsideImages.
    const auto &Log = Communication != nullptr ? Communication->Messages() : std::vector<emu::CommunicatedMessage>{};
    for (size_t At = Next; At < Log.size(); At++) {
      const auto &Bytes = Log[At].Bytes;
      EFI_GUID Header{};
      if (Bytes.size() >= HeaderSize) {
        std::memcpy(&Header, Bytes.data(), sizeof(Header));
      }
      // The size test comes first, so the comparison cannot run past the logged bytes. A logged
      // message may be longer than header and payload together; only the part that corresponds is
      // compared.
      if (Bytes.size() >= HeaderSize + Message.Data.size() && emu::SameGuid(Header, LOCK_BOX_COMMUNICATION_GUID) &&
          std::equal(Message.Data.begin(), Message.Data.end(), Bytes.begin() + HeaderSize)) {
        Sender = Log[At].Caller;
        Next = At + 1;
        break;
      }
    }
    // Pushed for matched and unmatched messages alike. LockBoxSummary indexes this list by message
    // number, so skipping one would shift the senders of those after it.
    Found.push_back(Sender);
  }
  return Found;
}

// The three entries S3 resume needs of the driver's table, in the order the
// driver saves them; the first and the last are restored in place.
struct NeededEntry {
  // Points at the shared constant itself; S3Resume recognises the header entry by this address,
  // not by comparing GUID bytes.
  const EFI_GUID *Guid;
  // Where true, a successful save is not enough: a set-attributes message for the entry must have
  // succeeded as well.
  bool RestoreInPlace;
};
constexpr NeededEntry Needed[] = {{&BOOT_SCRIPT_DATA_LOCK_BOX_GUID, true},
                                  {&BOOT_SCRIPT_CONTENT_LOCK_BOX_GUID, false},
                                  {&BOOT_SCRIPT_HEADER_LOCK_BOX_GUID, true}};

// One name stands alone, two become "A and B", three become "A, B and C".
std::string List(const std::vector<std::string> &Names) {
  std::string Text;
  for (size_t Index = 0; Index < Names.size(); Index++) {
    Text += (Index == 0 ? "" : Index + 1 == Names.size() ? " and " : ", ") + Names[Index];
  }
  return Text;
}

// Why message Index (from 0) kept nothing.
std::string WhyRefused(Session &Boot, size_t Index) {
  // Neither the handler nor the board's SMM configuration is tested here, so a caller must have
  // established both, and Index must lie within the log. S3Resume calls this only after finding
  // the handler and the message.
  const auto &Messages = Boot.Platform().Firmware().Models().LockBox()->Messages();
  const emu::LockBoxMessage &Message = Messages[Index];
  const auto &Rules = Boot.Board().Config.Smm->LockBox.Rules;
  for (const auto &Rule : Rules) {
    // Rules count messages from 1, with 0 matching any message, while Index counts from 0: a rule
    // for message 1 applies to Index 0.
    if (Rule.Message != 0 && Rule.Message != Index + 1) {
      continue;
    }
    if (Rule.Do == emu::LockBoxRule::Action::Ignore) {
      return "left unanswered by the board's lockbox.rules";
    }
    if (Rule.Do == emu::LockBoxRule::Action::Refuse) {
      return "refused with " + emu::StatusName(Rule.Status) + " by the board's lockbox.rules";
    }
    // The first rule that matches decides. One that neither ignores nor refuses ends the search,
    // and the recorded answer below gives the reason.
    break;
  }
  // Has to come before the answer is dereferenced, as an unanswered message holds no status.
  if (!Message.Answer) {
    return "left unanswered";
  }
  const EFI_STATUS Status = *Message.Answer;
  // Access denied is put down to the lock only for messages that came after it. With a lock point
  // of 4 messages, Index 4, the fifth message, qualifies and Index 3 does not; the latter gets the
  // plain status text at the end.
  if (Status == EFI_ACCESS_DENIED && Boot.SmmLock && Index >= Boot.SmmLock->Messages) {
    const Session::SmmLockPoint &Lock = *Boot.SmmLock;
    if (Lock.Phase.empty()) {
      return "the LockBox was locked before the boot, by smm.locked: EFI_ACCESS_DENIED";
    }
    if (Lock.Phase == "dxe-ready-to-lock") {
      return "the LockBox was locked before the driver's DXE SMM ready-to-lock notification ran, the platform's "
             "own having installed SMM ready-to-lock first (lock order smm-first): EFI_ACCESS_DENIED";
    }
    return "the LockBox was locked already, in phase " + Lock.Phase + ": EFI_ACCESS_DENIED";
  }
  if (Status == EFI_ALREADY_STARTED) {
    return "the firmware's own entries were kept: EFI_ALREADY_STARTED";
  }
  return "answered " + emu::StatusName(Status);
}

// The verdict on one needed entry; Why stays empty once Saved is true.
struct S3Entry {
  std::string Name;
  bool Saved = false;
  std::string Why;  // why it is not saved as S3 resume needs it
};

// Why no message reached the handler.
std::string WhyNoMessage(const BOOT_SCRIPT_TABLE_STATE &State) {
  if (State.Locked == 0) {
    return "no lock has taken the record yet: the driver saves the table at DXE SMM ready-to-lock";
  }
  // Three bytes are counted for the terminator. With one page, a length of 4093 gives 4096 and
  // fits, while 4094 gives 4097 and does not. Widening to 64 bits keeps the sum and the product
  // from wrapping.
  if (State.ScriptBase != 0 && uint64_t{State.ScriptLength} + 3 > uint64_t{State.ScriptPages} * 4096) {
    return "the table has no room for its terminator within its " + std::to_string(State.ScriptPages) +
           " page(s): the driver leaves such a table open and saves none of it";
  }
  return "no LockBox message reached the handler";
}

}  // namespace

// The early exits follow the chain a saved table depends on, from the PCD protocol to the first
// message, and report the first link that is missing. After that each needed entry is judged, and
// the verdict is "saved" if all passed, "nothing saved" if none did, and "incomplete" in between.
Json S3Resume(Session &Boot) {
  auto &Fw = Boot.Platform().Firmware();
  Json Item;
  Item["entries"] = Json::array();
  // Fills the shared Item and returns a copy of it, so a late call, after the entries were judged,
  // still carries the details in "entries".
  auto Nothing = [&Item](const std::string &Why) {
    Item["state"] = "nothing saved";
    Item["why"] = Why;
    Item["line"] = "S3 resume: nothing saved (" + Why + ")";
    return Item;
  };
  const auto *Pcd = Fw.Models().Pcd();
  if (Pcd == nullptr) {
    return Nothing("the board has no PCD protocol, so there is no shared record to save");
  }
  // A token that has no value and one that is zero are treated alike: no record was created.
  const uint64_t RecordAddress = Pcd->Value(BOOT_SCRIPT_TOKEN_SPACE_GUID, BOOT_SCRIPT_STATE_TOKEN).value_or(0);
  if (RecordAddress == 0) {
    return Nothing("no image created the record");
  }
  const emu::LockBoxHandler *LockBox = Fw.Models().LockBox();
  if (LockBox == nullptr) {
    return Nothing("the board has no SMM communication, so no LockBox handler");
  }
  // The token is the driver's word: only memory the platform knows is read.
  if (!Fw.ToolMayRead(RecordAddress, sizeof(BOOT_SCRIPT_TABLE_STATE))) {
    return Nothing("token 0x30000 names " + emu::Hex(RecordAddress) + ", which holds no memory the platform knows");
  }
  BOOT_SCRIPT_TABLE_STATE State;  // wherever it lies, aligned or not
  std::memcpy(&State, reinterpret_cast<const void *>(RecordAddress), sizeof(State));
  const auto &Messages = LockBox->Messages();
  if (Messages.empty()) {
    return Nothing(WhyNoMessage(State));
  }
  std::vector<S3Entry> Entries;
  for (const NeededEntry &Each : Needed) {
    S3Entry Entry{emu::DescribeGuid(*Each.Guid), false, ""};
    std::optional<size_t> Save;
    std::optional<size_t> Attributes;
    for (size_t Index = 0; Index < Messages.size(); Index++) {
      const auto Guid = EntryOf(Messages[Index]);
      if (!Guid || !emu::SameGuid(*Guid, *Each.Guid)) {
        continue;
      }
      // The first save and the first set-attributes message for an entry are the ones judged;
      // repeats do not replace them, whatever their answers.
      if (Messages[Index].Command == LOCK_BOX_COMMAND_SAVE && !Save) {
        Save = Index;
      } else if (Messages[Index].Command == LOCK_BOX_COMMAND_SET_ATTRIBUTES && !Attributes) {
        Attributes = Index;
      }
    }
    // An empty optional never equals a status, so an unanswered message counts as not successful.
    const auto Answered = [&Messages](size_t Index) { return Messages[Index].Answer == EFI_SUCCESS; };
    if (!Save) {
      // A missing table explains why its pages and contents were not sent, but not why the header
      // is missing, so the header gets the plain reason.
      Entry.Why = State.ScriptBase == 0 && Each.Guid != &BOOT_SCRIPT_HEADER_LOCK_BOX_GUID
                      ? "not sent: the record has no table"
                      : "not sent";
    } else if (!Answered(*Save)) {
      Entry.Why = WhyRefused(Boot, *Save);
    } else if (Each.RestoreInPlace && !Attributes) {
      Entry.Why = "saved, but never marked restore-in-place";
    } else if (Each.RestoreInPlace && !Answered(*Attributes)) {
      Entry.Why = "saved, but its restore-in-place attribute was " + WhyRefused(Boot, *Attributes);
    } else {
      Entry.Saved = true;
    }
    Item["entries"].push_back(
        {{"entry", Entry.Name}, {"saved", Entry.Saved}, {"why", Entry.Saved ? Json(nullptr) : Json(Entry.Why)}});
    Entries.push_back(Entry);
  }
  // Entries that failed for one reason, named together.
  std::vector<std::string> Reasons;
  // The map sorts by text, so Reasons keeps the order in which the reasons first came up.
  std::map<std::string, std::vector<std::string>> ByReason;
  std::vector<std::string> Saved;
  for (const auto &Entry : Entries) {
    if (Entry.Saved) {
      Saved.push_back(Entry.Name);
      continue;
    }
    // Indexing creates an empty list for a new reason, so an empty list here means the reason has
    // not been seen before.
    if (ByReason[Entry.Why].empty()) {
      Reasons.push_back(Entry.Why);
    }
    ByReason[Entry.Why].push_back(Entry.Name);
  }
  if (Saved.size() == Entries.size()) {
    Item["state"] = "saved";
    Item["why"] = nullptr;
    Item["line"] = "S3 resume: table saved (" + std::to_string(Entries.size()) + " entries)";
    return Item;
  }
  // One reason shared by all entries is given without their names. Several reasons, or a partial
  // save, go through the grouping below, which reads like "A and B: not sent; C: left unanswered".
  if (Saved.empty() && Reasons.size() == 1) {
    return Nothing(Reasons[0]);
  }
  std::string Why;
  for (const auto &Reason : Reasons) {
    Why += (Why.empty() ? "" : "; ") + List(ByReason[Reason]) + ": " + Reason;
  }
  if (Saved.empty()) {
    return Nothing(Why);
  }
  Item["state"] = "incomplete";
  Item["why"] = Why;
  Item["line"] = "S3 resume: incomplete (" + Why + "; only " + List(Saved) + (Saved.size() == 1 ? " holds" : " hold") +
                 " the driver's table)";
  return Item;
}

Json LockBoxSummary(Session &Boot) {
  Json Item;
  const emu::LockBoxHandler *LockBox = Boot.Platform().Firmware().Models().LockBox();
  Json Text = Json::array();
  Item["present"] = LockBox != nullptr;
  Item["messages"] = Json::array();
  Item["entries"] = Json::array();
  // The null test comes first, so a board without a handler reports false here instead of
  // dereferencing it.
  Item["locked"] = LockBox != nullptr && LockBox->Locked();
  if (LockBox == nullptr) {
    Text.push_back("no LockBox handler: the board has no SMM communication, so every save answers EFI_NOT_STARTED "
                   "in the driver and nothing is sent");
    Item["lines"] = Text;
    return Item;
  }
  const auto From = Senders(Boot);
  // Messages of one image alone are named once, above them.
  const bool OneSender = !From.empty() && From[0] != emu::OutsideImages &&
                         std::all_of(From.begin(), From.end(), [&From](emu::ImageNumber Each) { return Each == From[0]; });
  if (OneSender) {
    Text.push_back(std::to_string(From.size()) + " message(s) from " + Boot.Platform().Describe(From[0]) + ":");
  }
  for (size_t Index = 0; Index < LockBox->Messages().size(); Index++) {
    const emu::LockBoxMessage &Message = LockBox->Messages()[Index];
    Json Entry;
    Entry["command"] = LockBoxCommandName(Message.Command);
    const std::string Sender = From[Index] != emu::OutsideImages ? Boot.Platform().Describe(From[Index]) : "";
    Entry["sender"] = Sender.empty() ? Json(nullptr) : Json(Sender);
    // The text drops the sender when the heading has named it already or when none is known; the
    // JSON field above keeps it for each message.
    std::string Line = (Sender.empty() || OneSender ? "" : Sender + ": ") + LockBoxCommandName(Message.Command);
    if (const auto Guid = EntryOf(Message)) {
      uint64_t Value;
      std::memcpy(&Value, Message.Data.data() + 32, 8);
      Entry["entry"] = emu::DescribeGuid(*Guid);
      Line += " " + emu::DescribeGuid(*Guid);
      // The length lies in bytes 40 to 47, so a save needs 48 bytes before its buffer and length
      // are reported.
      if (Message.Command == LOCK_BOX_COMMAND_SAVE && Message.Data.size() >= 48) {
        uint64_t Length;
        std::memcpy(&Length, Message.Data.data() + 40, 8);
        Entry["buffer"] = Value;
        Entry["length"] = Length;
        Line += ", " + Thousands(Length) + " bytes from " + Hex(Value);
      } else if (Message.Command == LOCK_BOX_COMMAND_SET_ATTRIBUTES) {
        Entry["attributes"] = Value;
        Line += " " + Hex(Value) + (Value == 1 ? " (restore in place)" : "");
      }
    }
    Entry["answer"] = Message.Answer ? Json(emu::StatusName(*Message.Answer)) : Json(nullptr);
    Line += Message.Answer ? ": " + emu::StatusName(*Message.Answer)
                           : ": left unanswered (the driver reads the preset all-ones status, an error)";
    Item["messages"].push_back(Entry);
    Text.push_back(Line);
  }
  if (LockBox->Messages().empty()) {
    Text.push_back("no message reached the handler");
  }
  // Taken from the handler's own store, not worked out from the messages above.
  for (const auto &Saved : LockBox->Entries()) {
    Item["entries"].push_back(
        {{"guid", emu::DescribeGuid(Saved.Guid)}, {"size", Saved.Bytes.size()}, {"attributes", Saved.Attributes}});
  }
  const size_t Held = LockBox->Entries().size();
  Text.push_back("the handler holds " + std::to_string(Held) + " entr" + (Held == 1 ? "y" : "ies") + "; " +
                 (LockBox->Locked() ? "locked since SMM ready-to-lock: it takes no more changes" : "not locked yet"));
  Item["lines"] = Text;
  return Item;
}

}  // namespace dpdsim
