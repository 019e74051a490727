// Each entry's status, and the record and boot signal each image leaves:
// what is due follows from the firmware's answers to the entry's calls.
#include "Guids.h"
#include "Protocol/SmmBase2.h"
#include "Rules.h"

#include <algorithm>
#include <cstddef>

namespace judge::rules {
namespace {

bool IsSignal(const emu::ServiceCall &Call) {
  return NamesGuid(Call, NORMAL_BOOT_SIGNAL_GUID) || NamesGuid(Call, RECOVERY_BOOT_SIGNAL_GUID);
}

// A probe of SMM made in SMM: the SMM base protocol's lookup or InSmm.
bool ProbesSmm(const emu::ServiceCall &Call) {
  return Call.InSmm && (Call.Id == emu::Service::InSmm ||
                        (Call.Id == emu::Service::LocateProtocol && NamesGuid(Call, EFI_SMM_BASE2_PROTOCOL_GUID)));
}

// What the driver promises to publish on this board: the signal of the boot
// mode (a board without a HOB list boots normally).
const EFI_GUID &DueSignal(const emu::BoardConfig &Board) {
  return Board.HobList && Board.BootMode == BOOT_IN_RECOVERY_MODE ? RECOVERY_BOOT_SIGNAL_GUID : NORMAL_BOOT_SIGNAL_GUID;
}

std::string ImageName(const Context &Boot, const EntryFacts &Entry) { return Boot.Platform.Describe(Entry.Image); }

// Whether the image handle of this entry, gone with its image, was handed to
// a later image (the firmware may hand a freed handle's address out anew):
// what it carries now is the later image's.
bool MadeAgainLater(const Context &Boot, const EntryFacts &Entry) {
  return std::any_of(Boot.Seen.Entries.begin(), Boot.Seen.Entries.end(), [&](const EntryFacts &Later) {
    return Later.FirstCall >= Entry.EndCall && Later.Handle == Entry.Handle;
  });
}

// A failed entry whose record is still the shared one: token 0x30000 names
// the page it allocated when the entry ends (the token would not clear, or
// another image had put its table in the record), or the image set the token
// back to the page it kept and the database would not take it. The record,
// with its notification, stays, and so does the image.
bool SharedRecordStays(const Context &Boot, const EntryFacts &Entry, const EntryCalls &Made) {
  if (Made.RecordPage == nullptr || !Gave(*Made.RecordPage)) {
    return false;
  }
  const uint64_t Page = *Made.RecordPage->Output;
  // Without the notification the firmware would not make, or with the one
  // it closed, nothing leads into the image: it goes, whatever the token.
  std::optional<uint64_t> Event;
  bool Closed = false;
  Boot.ImageCalls(static_cast<size_t>(Made.RecordPage - Boot.Calls.data()), Entry.EndCall, [&](const emu::ServiceCall &Call) {
    if (Call.Caller != Entry.Image) {
      return;
    }
    if (!Event && Call.Id == emu::Service::CreateEvent && Done(Call) && Call.Output) {
      Event = *Call.Output;
    } else if (Event && Call.Id == emu::Service::CloseEvent && Call.Arguments[0] == *Event &&
               Call.Status == EFI_SUCCESS) {
      Closed = true;
    }
  });
  if (!Event || Closed) {
    return false;
  }
  return RefusedSetBack(Boot, Entry) != nullptr ||
         std::any_of(Boot.Seen.Steps.begin(), Boot.Seen.Steps.end(), [&](const StepFacts &Step) {
           return Step.Kind == StepKind::Entry && Step.FirstCall == Entry.FirstCall && Step.After &&
                  Step.After->Address == Page;
         });
}

// A table another image put into the shared record while the entry ran (a
// driver that runs on the record's installation, say).
bool FilledDuringEntry(const Context &Boot, const EntryFacts &Entry) {
  return std::any_of(Boot.Seen.Steps.begin(), Boot.Seen.Steps.end(), [&](const StepFacts &Step) {
    return Step.Kind == StepKind::FillBootScript && Step.FirstCall >= Entry.FirstCall && Step.EndCall <= Entry.EndCall;
  });
}

void JudgeStatus(const Context &Boot, const EntryFacts &Entry, const EntryCalls &Made) {
  // No record asked for: the load in SMRAM, which publishes nothing (a DXE
  // load without one breaks the record's rule).
  EFI_STATUS Due = EFI_SUCCESS;
  // The call whose answer decides what is due; none: the SMM load's case.
  const emu::ServiceCall *Decides = nullptr;
  std::optional<EFI_STATUS> Failure;
  if (Made.RecordPool != nullptr) {
    if (!Gave(*Made.RecordPool)) {
      Failure = EFI_OUT_OF_RESOURCES;
      Decides = Made.RecordPool;
    } else if (Made.SignalInstall == nullptr) {
      return;  // the signal's rule says what is missing
    } else {
      Decides = Made.SignalInstall;
      if (!EFI_ERROR(Made.SignalInstall->Status)) {
        Due = Made.SignalInstall->Status;
      } else {
        Failure = Made.SignalInstall->Status;
      }
    }
  }
  bool RecordKept = false;
  bool KeptBack = false;
  bool SharedKept = false;
  if (Failure) {
    Due = *Failure;
    // What the firmware would not take back leads into the image: it stays,
    // answering a warning.
    RecordKept = Made.RecordInstall != nullptr && !EFI_ERROR(Made.RecordInstall->Status) &&
                 (Made.Uninstall == nullptr || Made.Uninstall->Status != EFI_SUCCESS);
    KeptBack = !RecordKept && !Made.KeptBack.empty();
    SharedKept = !RecordKept && !KeptBack && SharedRecordStays(Boot, Entry, Made);
    // No longer the creator's to give back: its table would be lost, and
    // its owner would find its pointer in the next image's record.
    if (Made.RecordPage != nullptr && Gave(*Made.RecordPage) && FilledDuringEntry(Boot, Entry) &&
        !SharedRecordStays(Boot, Entry, Made)) {
      Boot.Break(Rule::Entry, ImageName(Boot, Entry) + " failed its entry and gave back the shared record another "
                                                       "image had put its table in meanwhile");
    }
    if (RecordKept || KeptBack || SharedKept) {
      Due = EFI_WARN_DELETE_FAILURE;
    }
  }
  if (Entry.Status == Due) {
    return;
  }
  std::string Why;
  if (Decides == nullptr) {
    Why = Entry.Smm ? "it publishes nothing from SMRAM"
                    : "it allocated no record, and no answer of the firmware's gives it another status";
  } else if (Decides == Made.RecordPool) {
    Why = "AllocatePool of the record answered " + emu::StatusName(Decides->Status) +
          (Decides->Injected ? " without a buffer" : "");
  } else {
    Why = "the boot signal's installation answered " + emu::StatusName(Decides->Status);
  }
  if (RecordKept) {
    Why += ", and the firmware kept the record";
  } else if (KeptBack) {
    Why += ", and " + std::string(emu::NameOf(Made.KeptBack.front()->Id)) + " answered " +
           emu::StatusName(Made.KeptBack.front()->Status);
  } else if (SharedKept) {
    Why += ", and the record it created stays the shared one";
  }
  Boot.Break(Rule::Entry, "the entry of " + ImageName(Boot, Entry) + " answered " + emu::StatusName(Entry.Status) +
                              ", where " + emu::StatusName(Due) + " was due: " + Why);
}

// The record on the image's handle: there when the firmware installed it and
// did not take it back; a lie either way leaves what the firmware did.
void JudgeRecord(const Context &Boot, const EntryFacts &Entry, const EntryCalls &Made,
                 std::vector<EFI_HANDLE> &Accounted) {
  auto &Handles = Boot.Platform.Firmware().Handles();
  const emu::HandleRecord *Record = MadeAgainLater(Boot, Entry) ? nullptr : Handles.Find(Entry.Handle);
  const VOID *Installed = nullptr;
  if (Record != nullptr) {
    for (const auto &Protocol : Record->Protocols) {
      if (emu::SameGuid(Protocol.Protocol, DISPLAY_POLICY_PROTOCOL_GUID)) {
        Installed = Protocol.Interface;
      }
    }
  }
  const bool Stayed = !EFI_ERROR(Entry.Status);
  if (Made.RecordPool == nullptr) {
    if (!Entry.Smm) {
      Boot.Break(Rule::Record, ImageName(Boot, Entry) + ", a DXE load, allocated no display policy record");
    }
  } else if (Stayed && Gave(*Made.RecordPool) && Made.RecordInstall == nullptr) {
    Boot.Break(Rule::Record, ImageName(Boot, Entry) + " stayed without installing its record");
  }
  // What the firmware did, whatever it answered: a record it installed and
  // did not take back is there.
  bool Due = Made.RecordInstall != nullptr && Done(*Made.RecordInstall) &&
             !(Made.Uninstall != nullptr && Done(*Made.Uninstall));
  // Told it was taken back, the driver gave its pool back under it.
  const bool Freed = Made.Uninstall != nullptr && Made.Uninstall->Injected && Made.Uninstall->Status == EFI_SUCCESS;
  if (Made.RecordInstall != nullptr && Made.RecordInstall->HandleIn.value_or(0) != reinterpret_cast<uint64_t>(Entry.Handle)) {
    Boot.Break(Rule::Record, ImageName(Boot, Entry) + " installed its record on another handle than its image handle");
    Due = false;
  }
  if (Installed != nullptr) {
    Accounted.push_back(Entry.Handle);
  }
  if ((Installed != nullptr) != Due) {
    Boot.Break(Rule::Record, Installed != nullptr
                                 ? ImageName(Boot, Entry) + " left a display policy record where none was due" +
                                       (Stayed ? "" : " (its entry failed)")
                                 : ImageName(Boot, Entry) + " has no display policy record on its image handle, though "
                                                            "the firmware took it");
    return;
  }
  if (Installed == nullptr || !Due || Freed) {
    return;
  }
  // The record the driver built: live pool, its operations in the image.
  const auto Address = reinterpret_cast<uint64_t>(Installed);
  const emu::Allocation *Block = Boot.Platform.Firmware().Memory().Find(Address);
  if (Block == nullptr || Block->Kind != emu::AllocationKind::Pool || Block->Size < sizeof(DISPLAY_POLICY_PROTOCOL)) {
    Boot.Break(Rule::Record, "the record of " + ImageName(Boot, Entry) + " at " + Hex(Address) + " is not live pool");
    return;
  }
  const auto &Policy = *static_cast<const DISPLAY_POLICY_PROTOCOL *>(Installed);
  const emu::LoadedImage &Image = Boot.Platform.Image(Entry.Image);
  if (Policy.Revision != DISPLAY_POLICY_PROTOCOL_REVISION ||
      !Image.Contains(reinterpret_cast<const void *>(Policy.GetLidState)) ||
      !Image.Contains(reinterpret_cast<const void *>(Policy.GetVideoTable)) ||
      !Image.Contains(reinterpret_cast<const void *>(Policy.UnsupportedService))) {
    Boot.Break(Rule::Record, "the record of " + ImageName(Boot, Entry) +
                                 " does not carry its revision and three operations in the image");
  }
  // Every byte the record does not set stays zero: the alignment after the
  // revision and ReservedGuid.
  const auto *Bytes = static_cast<const uint8_t *>(Installed);
  const bool Padded = std::all_of(Bytes + sizeof(UINT32), Bytes + offsetof(DISPLAY_POLICY_PROTOCOL, GetLidState),
                                  [](uint8_t Byte) { return Byte == 0; });
  const bool Reserved = std::all_of(Bytes + offsetof(DISPLAY_POLICY_PROTOCOL, ReservedGuid),
                                    Bytes + sizeof(DISPLAY_POLICY_PROTOCOL), [](uint8_t Byte) { return Byte == 0; });
  if (!Padded || !Reserved) {
    Boot.Break(Rule::Record, "the record of " + ImageName(Boot, Entry) + " has non-zero bytes in " +
                                 (Reserved ? "the alignment after its revision" : "ReservedGuid") +
                                 ", where the graphics output driver reads them as zero");
  }
}

bool Carries(const Context &Boot, EFI_HANDLE Handle, const EFI_GUID &Protocol) {
  const emu::HandleRecord *Record = Boot.Platform.Firmware().Handles().Find(Handle);
  return Record != nullptr && std::any_of(Record->Protocols.begin(), Record->Protocols.end(), [&](const auto &Each) {
           return emu::SameGuid(Each.Protocol, Protocol);
         });
}

void JudgeSignal(const Context &Boot, const EntryFacts &Entry, const EntryCalls &Made,
                 std::vector<EFI_HANDLE> &Accounted) {
  if (Made.SignalInstall == nullptr) {
    if (Made.RecordPool != nullptr && Gave(*Made.RecordPool)) {
      Boot.Break(Rule::Signal, ImageName(Boot, Entry) + " installed no boot signal");
    }
    return;
  }
  const emu::ServiceCall &Call = *Made.SignalInstall;
  if (!NamesGuid(Call, DueSignal(Boot.Board))) {
    Boot.Break(Rule::Signal, ImageName(Boot, Entry) + " installed " + emu::DescribeGuid(*Call.Guid) + ", where " +
                                 emu::DescribeGuid(DueSignal(Boot.Board)) + " is the boot mode's");
  }
  if (Call.HandleIn.value_or(1) != 0) {
    Boot.Break(Rule::Signal, ImageName(Boot, Entry) + " installed its boot signal on a handle that was not new");
  }
  if (Call.Arguments[3] != 0) {
    Boot.Break(Rule::Signal, ImageName(Boot, Entry) + " installed its boot signal with the interface " +
                                 Hex(Call.Arguments[3]) + ", where a signal carries none");
  }
  // Refused, or answered without being done: nothing was installed.
  if (!Done(Call)) {
    return;
  }
  const auto Handle = reinterpret_cast<EFI_HANDLE>(*Call.Output);
  const bool There = Carries(Boot, Handle, *Call.Guid);
  if (There) {
    Accounted.push_back(Handle);
  }
  if (EFI_ERROR(Entry.Status) && There) {
    Boot.Break(Rule::Signal, ImageName(Boot, Entry) + " failed its entry and left its boot signal installed");
  } else if (!EFI_ERROR(Entry.Status) && !There) {
    Boot.Break(Rule::Signal, "the boot signal of " + ImageName(Boot, Entry) + " is no longer installed");
  }
}

// The load in SMRAM publishes nothing outside SMM, unless the firmware told
// it it runs outside.
void JudgeSmmLoad(const Context &Boot, const EntryFacts &Entry, const EntryCalls &Made) {
  if (Entry.Smm && !Made.ToldOutsideSmm &&
      (Made.RecordPool != nullptr || Made.RecordInstall != nullptr || Made.SignalInstall != nullptr)) {
    Boot.Break(Rule::Record, ImageName(Boot, Entry) + ", the load in SMRAM, made a record or a boot signal");
  }
}

}  // namespace

EntryCalls ReadEntry(const Context &Boot, const EntryFacts &Entry) {
  EntryCalls Made;
  // The calls that take something back, with what they name.
  std::vector<std::pair<const emu::ServiceCall *, uint64_t>> Attempts;
  auto TakeBack = [&](const emu::ServiceCall &Call, uint64_t Target) { Attempts.emplace_back(&Call, Target); };
  bool ToldInside = false;
  for (size_t Index = Entry.FirstCall; Index < Entry.EndCall; Index++) {
    const emu::ServiceCall &Call = Boot.Calls[Index];
    if (Call.Caller != Entry.Image) {
      continue;
    }
    if (ProbesSmm(Call) && Refused(Call)) {
      Made.ToldOutsideSmm = true;
    } else if (ProbesSmm(Call) && Call.Id == emu::Service::InSmm && Call.Output.value_or(0) != 0) {
      ToldInside = true;
    }
    switch (Call.Id) {
      case emu::Service::AllocatePages:
        if (Made.RecordPage == nullptr && Call.Arguments[1] == EfiACPIMemoryNVS && Call.Arguments[2] == 1) {
          Made.RecordPage = &Call;
        }
        break;
      case emu::Service::AllocatePool:
        if (Made.RecordPool == nullptr && Call.Arguments[0] == EfiBootServicesData &&
            Call.Arguments[1] == sizeof(DISPLAY_POLICY_PROTOCOL)) {
          Made.RecordPool = &Call;
        }
        break;
      case emu::Service::InstallProtocolInterface:
        if (NamesGuid(Call, DISPLAY_POLICY_PROTOCOL_GUID) && Made.RecordInstall == nullptr) {
          Made.RecordInstall = &Call;
        } else if (IsSignal(Call) && Made.SignalInstall == nullptr) {
          Made.SignalInstall = &Call;
        }
        break;
      case emu::Service::UninstallProtocolInterface:
        if (NamesGuid(Call, DISPLAY_POLICY_PROTOCOL_GUID)) {
          Made.Uninstall = &Call;
        }
        break;
      case emu::Service::CloseEvent:
      case emu::Service::RemovePointer:
        TakeBack(Call, Call.Arguments[0]);
        break;
      case emu::Service::SmmRegisterProtocolNotify:
        if (Call.Arguments[1] == 0) {
          TakeBack(Call, Call.Guid ? Call.Guid->Data1 : 0);
        }
        break;
      default:
        break;
    }
  }
  // A later call that did take it back leaves nothing kept.
  for (const auto &Attempt : Attempts) {
    const emu::ServiceCall *Call = Attempt.first;
    if (!SaidTakenBack(*Call) && std::none_of(Attempts.begin(), Attempts.end(), [&](const auto &Later) {
          return Later.first > Call && Later.first->Id == Call->Id && Later.second == Attempt.second &&
                 SaidTakenBack(*Later.first);
        })) {
      Made.KeptBack.push_back(Call);
    }
  }
  // An image told both ways has no excuse for the path it took from SMRAM.
  Made.ToldOutsideSmm = Made.ToldOutsideSmm && !ToldInside && Entry.Smm;
  return Made;
}

std::vector<emu::ImageNumber> ToldOutsideSmm(const Context &Boot) {
  std::vector<emu::ImageNumber> Told;
  for (const auto &Entry : Boot.Seen.Entries) {
    if (Entry.Smm && ReadEntry(Boot, Entry).ToldOutsideSmm) {
      Told.push_back(Entry.Image);
    }
  }
  return Told;
}

void JudgeEntries(const Context &Boot) {
  std::vector<EFI_HANDLE> Records;
  std::vector<EFI_HANDLE> Signals;
  for (const auto &Entry : Boot.Seen.Entries) {
    const EntryCalls Made = ReadEntry(Boot, Entry);
    JudgeStatus(Boot, Entry, Made);
    JudgeRecord(Boot, Entry, Made, Records);
    JudgeSignal(Boot, Entry, Made, Signals);
    JudgeSmmLoad(Boot, Entry, Made);
  }
  // Nothing but what the images' entries account for.
  auto &Handles = Boot.Platform.Firmware().Handles();
  for (EFI_HANDLE Handle : Handles.HandlesWith(DISPLAY_POLICY_PROTOCOL_GUID)) {
    if (std::find(Records.begin(), Records.end(), Handle) == Records.end()) {
      Boot.Break(Rule::Record, "a display policy record on a handle that is no entry's image handle");
    }
  }
  for (const EFI_GUID *Signal : {&NORMAL_BOOT_SIGNAL_GUID, &RECOVERY_BOOT_SIGNAL_GUID}) {
    for (EFI_HANDLE Handle : Handles.HandlesWith(*Signal)) {
      if (std::find(Signals.begin(), Signals.end(), Handle) == Signals.end()) {
        Boot.Break(Rule::Signal, emu::DescribeGuid(*Signal) + " on a handle no entry's installation accounts for");
      }
    }
  }
}

}  // namespace judge::rules
