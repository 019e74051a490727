#include "Judge.h"

#include "Guids.h"
#include "Rules.h"

#include <algorithm>

namespace judge {

std::string_view RuleName(Rule Which) {
  switch (Which) {
    case Rule::Defect: return "defect";
    case Rule::Leak: return "leak";
    case Rule::Entry: return "entry";
    case Rule::Record: return "record";
    case Rule::Signal: return "signal";
    case Rule::VideoTable: return "video table";
    case Rule::Operations: return "operations";
    case Rule::Tsc: return "TSC";
    case Rule::Lock: return "lock";
    case Rule::LockBox: return "LockBox";
    case Rule::Events: return "events";
    case Rule::Registry: return "registry";
    case Rule::Pmc: return "PMC";
    case Rule::BootScript: return "boot script";
    case Rule::Variables: return "variables";
    case Rule::Hardware: return "hardware";
    case Rule::SmmCopy: return "SMM copy";
  }
  return "?";
}

Verdict Judge(const Facts &Seen) {
  Verdict Result;
  const rules::Context Boot(Seen, Result);
  rules::JudgeFindings(Boot);
  rules::JudgeEntries(Boot);
  rules::JudgeVideoTables(Boot);
  rules::JudgeOperations(Boot);
  rules::JudgeTsc(Boot);
  rules::JudgePmc(Boot);
  rules::JudgeBootScript(Boot);
  rules::JudgeLock(Boot);
  rules::JudgeEvents(Boot);
  rules::JudgeBindings(Boot);
  rules::JudgeHardware(Boot);
  rules::JudgeSmmCopy(Boot);
  return Result;
}

bool KnownChip(uint16_t DeviceId) {
  if (DeviceId >= 0xA140 && DeviceId <= 0xA150) {
    return DeviceId != 0xA14C;
  }
  return (DeviceId >= 0x9D40 && DeviceId <= 0x9D43) || DeviceId == 0x9D46 || DeviceId == 0x9D48;
}

const EFI_GUID &SelectedFile(const emu::BoardConfig &Board) {
  // A chip without a pad table keeps the strap at 0; a known chip without
  // the strap's GPIO community reads a floating pad: all ones.
  const auto &Communities = Board.Chipset.GpioCommunities;
  const bool Floating =
      std::find(Communities.begin(), Communities.end(), emu::VideoStrapPad.PortId) == Communities.end();
  const bool StrapReadsOne = KnownChip(Board.Chipset.LpcDeviceId) && (Floating || Board.VideoStrapHigh);
  return StrapReadsOne ? VideoTableFileB : VideoTableFileA;
}

namespace rules {

bool NamesGuid(const emu::ServiceCall &Call, const EFI_GUID &Guid) {
  return Call.Guid && emu::SameGuid(*Call.Guid, Guid);
}

bool Faulted(const emu::ServiceCall &Call) {
  const bool Lookup = Call.Id == emu::Service::LocateProtocol || Call.Id == emu::Service::SmmLocateProtocol;
  return Call.Injected || (EFI_ERROR(Call.Status) && !Lookup);
}

const emu::ServiceCall *FirstRefusal(const Context &Boot, size_t First, size_t End, emu::ImageNumber Image,
                                     const std::function<bool(const emu::ServiceCall &)> &Explains) {
  for (size_t Index = First; Index < End && Index < Boot.Calls.size(); Index++) {
    const emu::ServiceCall &Call = Boot.Calls[Index];
    if (Call.Caller == Image && Faulted(Call) && Explains(Call)) {
      return &Call;
    }
  }
  return nullptr;
}

std::string Refusal(const emu::ServiceCall &Call) {
  return std::string(emu::NameOf(Call.Id)) + (Call.Guid ? " of " + emu::DescribeGuid(*Call.Guid) : "") +
         (EFI_ERROR(Call.Status) ? " answered " + emu::StatusName(Call.Status)
                                 : " answered " + emu::StatusName(Call.Status) + " without doing it") +
         (Call.Injected ? " (the fault plan)" : "");
}

const emu::ServiceCall *RefusedSetBack(const Context &Boot, const EntryFacts &Entry) {
  std::optional<uint64_t> Created;
  bool Cleared = false;
  bool Freed = false;
  const emu::ServiceCall *Refused = nullptr;
  Boot.ImageCalls(Entry.FirstCall, Entry.EndCall, [&](const emu::ServiceCall &Call) {
    if (Call.Caller != Entry.Image) {
      return;
    }
    if (Call.Id == emu::Service::PcdSet64 && NamesGuid(Call, BOOT_SCRIPT_TOKEN_SPACE_GUID) &&
        Call.Arguments[1] == BOOT_SCRIPT_STATE_TOKEN) {
      if (!Created && Call.Arguments[2] != 0 && Done(Call)) {
        Created = Call.Arguments[2];
      } else if (Created && Call.Arguments[2] == 0) {
        Cleared = true;
      } else if (Created && Cleared && Call.Arguments[2] == *Created && Refused == nullptr && !Done(Call)) {
        Refused = &Call;
      }
    }
    Freed |= Created && Call.Id == emu::Service::FreePages && Call.Arguments[0] == *Created && Done(Call);
  });
  return Freed ? nullptr : Refused;
}

bool OutsideSmm(const Context &Boot, const EntryFacts &Entry) {
  return !Entry.Smm || ReadEntry(Boot, Entry).ToldOutsideSmm;
}

bool TornDown(const Context &Boot, const EntryFacts &Entry) {
  return EFI_ERROR(Entry.Status) || Entry.Status == EFI_WARN_DELETE_FAILURE || Boot.Platform.Image(Entry.Image).Unloaded();
}

const StepFacts *StepOf(const Context &Boot, const EntryFacts &Entry) {
  return Entry.Step < Boot.Seen.Steps.size() ? &Boot.Seen.Steps[Entry.Step] : nullptr;
}

bool StepBefore(const Context &Boot, StepKind Kind, size_t Call) {
  return std::any_of(Boot.Seen.Steps.begin(), Boot.Seen.Steps.end(),
                     [&](const StepFacts &Step) { return Step.Kind == Kind && Step.EndCall <= Call; });
}

}  // namespace rules
}  // namespace judge
