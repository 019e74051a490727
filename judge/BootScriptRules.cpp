// The shared boot-script record, token 0x30000: on a board whose PCD
// database carries the token, the first load outside SMM that finds it at 0
// creates the record (one page of ACPI NVS, asked for below 4 GiB, its first
// 16 bytes zero, the page's address in the token) and registers for DXE SMM
// ready-to-lock, so that the lock closes and saves the table. A load that
// finds the token set, and the load in SMRAM, leave it as it is.
#include "Guids.h"
#include "Protocol/Pcd.h"
#include "Protocol/SmmReadyToLock.h"
#include "Rules.h"

#include <algorithm>

namespace judge::rules {
namespace {

bool SetsRecordToken(const emu::ServiceCall &Call) {
  return Call.Id == emu::Service::PcdSet64 && NamesGuid(Call, BOOT_SCRIPT_TOKEN_SPACE_GUID) &&
         Call.Arguments[1] == BOOT_SCRIPT_STATE_TOKEN;
}

// The record's page as it must be asked for: one page of ACPI NVS whose
// highest address is at most 4 GiB's last byte, as S3 resume reads it in
// 32-bit mode. A firmware that has memory above 4 GiB may give any other
// request a page there, and a refusal of another request is the driver's own
// doing.
bool AsksForTheRecordsPage(const emu::ServiceCall &Call) {
  return Call.Id == emu::Service::AllocatePages && Call.Arguments[0] == AllocateMaxAddress &&
         Call.Arguments[1] == EfiACPIMemoryNVS && Call.Arguments[2] == 1 && Call.Arguments[4] >= EFI_PAGE_SIZE - 1 &&
         Call.Arguments[4] <= 0xFFFFFFFFull;
}

// The calls on the record's way whose refusal leaves no record: the PCD
// protocol's lookup, the page, the token, and the event of the lock
// notification, made after the page (without it the record goes back).
auto OnTheRecordsWay(const Context &Boot, const EntryFacts &Entry) {
  size_t Page = Entry.EndCall;
  for (size_t Index = Entry.FirstCall; Index < Entry.EndCall && Index < Boot.Calls.size(); Index++) {
    const emu::ServiceCall &Call = Boot.Calls[Index];
    if (Call.Caller == Entry.Image && Call.Id == emu::Service::AllocatePages && Page == Entry.EndCall) {
      Page = Index;
    }
  }
  return [&Boot, Page](const emu::ServiceCall &Call) {
    const auto Index = static_cast<size_t>(&Call - Boot.Calls.data());
    return (Call.Id == emu::Service::LocateProtocol && NamesGuid(Call, EFI_PCD_PROTOCOL_GUID)) ||
           AsksForTheRecordsPage(Call) || SetsRecordToken(Call) ||
           (Index > Page && (Call.Id == emu::Service::CreateEvent ||
                             (Call.Id == emu::Service::RegisterProtocolNotify &&
                              NamesGuid(Call, EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID))));
  };
}

// What is wrong with the record created at Address, if anything.
std::optional<std::string> Misplaced(const Context &Boot, const EntryFacts &Entry, const StepFacts &Step,
                                     uint64_t Address) {
  const emu::Allocation *Page = Boot.Platform.Firmware().Memory().Find(Address);
  if (Page == nullptr || Page->Kind != emu::AllocationKind::Pages) {
    return "is no page the firmware allocated";
  }
  if (Page->Type != EfiACPIMemoryNVS || Address + EFI_PAGE_SIZE > 0x100000000ull) {
    return "is a page of memory type " + std::to_string(Page->Type) + " at " + Hex(Address) +
           ", where ACPI NVS below 4 GiB was due";
  }
  if (Page->Owner != Entry.Image) {
    return "is a page " + Boot.Platform.Describe(Page->Owner) + " allocated";
  }
  const emu::ServiceCall *Asked = nullptr;
  Boot.ImageCalls(Entry.FirstCall, Entry.EndCall, [&](const emu::ServiceCall &Call) {
    Asked = Call.Id == emu::Service::AllocatePages && Gave(Call) && *Call.Output == Address ? &Call : Asked;
  });
  if (Asked == nullptr || !AsksForTheRecordsPage(*Asked)) {
    return "came from a request for " +
           (Asked == nullptr ? std::string("no page the trace shows")
                             : std::to_string(Asked->Arguments[2]) + " page(s) of type " + Hex(Asked->Arguments[0]) +
                                   " below " + Hex(Asked->Arguments[4])) +
           ", where one page of ACPI NVS at most at 0xFFFFFFFF was due: another firmware may place it above 4 GiB";
  }
  // Zero as created; the lock may have closed it at once, and a table-building
  // image that ran during the entry may have put its table in.
  const bool Filled = std::any_of(Boot.Seen.Steps.begin(), Boot.Seen.Steps.end(), [&](const StepFacts &Each) {
    return Each.Kind == StepKind::FillBootScript && Each.FirstCall >= Entry.FirstCall && Each.EndCall <= Entry.EndCall;
  });
  if (!Filled && Step.After &&
      (Step.After->State.ScriptBase != 0 || Step.After->State.ScriptLength != 0 ||
       Step.After->State.ScriptPages != 0 || Step.After->State.SmmOwned != 0)) {
    return std::string("does not start zero");
  }
  return std::nullopt;
}

// A creator whose entry failed and whose tear-down closed its lock
// notification gives the record back: nothing would ever close it, and the
// next image would take it and wait on nothing. Only a refused clear of the
// token keeps it there.
void JudgeGivenBack(const Context &Boot, const EntryFacts &Entry, uint64_t Left) {
  std::optional<uint64_t> Event;
  bool Closed = false;
  bool Created = false;
  Boot.ImageCalls(Entry.FirstCall, Entry.EndCall, [&](const emu::ServiceCall &Call) {
    if (Call.Caller != Entry.Image) {
      return;
    }
    Created |= SetsRecordToken(Call) && Done(Call) && Call.Arguments[2] == Left;
    if (Created && !Event && Call.Id == emu::Service::CreateEvent && Done(Call) && Call.Output) {
      Event = *Call.Output;
    } else if (Event && Call.Id == emu::Service::CloseEvent && Call.Arguments[0] == *Event && Done(Call)) {
      Closed = true;
    }
  });
  if (!Created || !Closed) {
    return;
  }
  const std::string What = Boot.Platform.Describe(Entry.Image) + " left its boot-script record in token 0x30000 after "
                           "its entry failed and its tear-down closed the record's lock notification, where it was "
                           "due to give the record back";
  if (const emu::ServiceCall *Refusing = FirstRefusal(Boot, Entry.FirstCall, Entry.EndCall, Entry.Image,
                                                      [](const emu::ServiceCall &Call) { return SetsRecordToken(Call); })) {
    Boot.Excuse(Rule::BootScript, What, Refusal(*Refusing));
  } else {
    Boot.Break(Rule::BootScript, What);
  }
}

void JudgeEntry(const Context &Boot, const EntryFacts &Entry) {
  const StepFacts *Step = StepOf(Boot, Entry);
  if (Step == nullptr || !Step->TokenBefore || !Step->TokenAfter) {
    return;  // no token 0x30000 on this board
  }
  const std::string Image = Boot.Platform.Describe(Entry.Image);
  const uint64_t Found = *Step->TokenBefore;
  const uint64_t Left = *Step->TokenAfter;
  // Records, not writes: a failed creator that keeps its record sets the
  // token back to it after clearing it.
  std::vector<uint64_t> Records;
  Boot.ImageCalls(Entry.FirstCall, Entry.EndCall, [&](const emu::ServiceCall &Call) {
    if (Call.Caller == Entry.Image && SetsRecordToken(Call) && Done(Call) && Call.Arguments[2] != 0 &&
        std::find(Records.begin(), Records.end(), Call.Arguments[2]) == Records.end()) {
      Records.push_back(Call.Arguments[2]);
    }
  });
  const size_t Sets = Records.size();
  // An SMM load the firmware told it runs outside SMM may take either path.
  if (Entry.Smm && OutsideSmm(Boot, Entry)) {
    return;
  }
  if (Found != 0 || Entry.Smm) {
    if (Left != Found) {
      Boot.Break(Rule::BootScript, Image + (Entry.Smm ? ", the load in SMRAM," : "") + " changed token 0x30000 from " +
                                       Hex(Found) + " to " + Hex(Left) + ", where it was due to leave it" +
                                       (Found != 0 ? ": the record it found is every image's" : ""));
    }
    return;
  }
  if (Sets > 1) {
    Boot.Break(Rule::BootScript, Image + " set token 0x30000 to a record " + std::to_string(Sets) +
                                     " times, where one record was due");
  }
  if (Left == 0) {
    const std::string What = Image + " created no boot-script record, where one was due: the board's PCD database "
                                     "carries token 0x30000, 0 at its entry";
    if (const emu::ServiceCall *Refusing =
            FirstRefusal(Boot, Entry.FirstCall, Entry.EndCall, Entry.Image, OnTheRecordsWay(Boot, Entry))) {
      Boot.Excuse(Rule::BootScript, What, Refusal(*Refusing));
    } else if (TornDown(Boot, Entry)) {
      // The entry's rule judges the failure itself, from its own call.
      const emu::ServiceCall *Failed =
          FirstRefusal(Boot, Entry.FirstCall, Entry.EndCall, Entry.Image, [](const emu::ServiceCall &) { return true; });
      Boot.Excuse(Rule::BootScript, What,
                  (Failed != nullptr ? Refusal(*Failed) + ", so its" : std::string("its")) + " entry answered " +
                      emu::StatusName(Entry.Status) + " and its tear-down gave the record back");
    } else {
      Boot.Break(Rule::BootScript, What + ", and nothing refused the record's page, its token or its notification");
    }
    return;
  }
  if (TornDown(Boot, Entry)) {
    JudgeGivenBack(Boot, Entry, Left);
    return;
  }
  if (const auto Wrong = Misplaced(Boot, Entry, *Step, Left)) {
    Boot.Break(Rule::BootScript, "the boot-script record " + Image + " put in token 0x30000 " + *Wrong);
    return;
  }
  // The creator waits for the lock to close the record.
  bool Registered = false;
  Boot.ImageCalls(Entry.FirstCall, Entry.EndCall, [&](const emu::ServiceCall &Call) {
    Registered |= Call.Caller == Entry.Image && Call.Id == emu::Service::RegisterProtocolNotify && Done(Call) &&
                  NamesGuid(Call, EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID);
  });
  if (!Registered) {
    const std::string What = Image + " created the boot-script record and registered no notification for DXE SMM "
                                     "ready-to-lock, where its creator must wait for the lock to close and save it";
    if (const emu::ServiceCall *Refusing =
            FirstRefusal(Boot, Entry.FirstCall, Entry.EndCall, Entry.Image, OnTheRecordsWay(Boot, Entry))) {
      Boot.Excuse(Rule::BootScript, What, Refusal(*Refusing));
    } else {
      Boot.Break(Rule::BootScript, What);
    }
  }
}

}  // namespace

void JudgeBootScript(const Context &Boot) {
  for (const auto &Entry : Boot.Seen.Entries) {
    JudgeEntry(Boot, Entry);
  }
}

}  // namespace judge::rules
