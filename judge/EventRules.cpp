// The events the driver creates: each is a notification that runs at
// TPL_CALLBACK, as every boot-services notification of the driver does. At a
// higher TPL it would hold off the other drivers' callbacks (and the timer
// at TPL_HIGH_LEVEL) while it runs, and in the ExitBootServices group it
// would run before the notifications it is meant to follow; a wait event
// would never run at all. The only group it joins is ExitBootServices, and
// every DXE load that stays joins it: that is how it learns that boot
// services ended. Each event runs once for each signal the board gives it
// (its own first signal, an installation of the protocol it watches, the
// end of boot services) while it is open, and at no other time.
#include "Guid/EventGroup.h"
#include "Guids.h"
#include "Protocol/PointerRegistry.h"
#include "Protocol/SmmReadyToLock.h"
#include "Rules.h"

#include <algorithm>

namespace judge::rules {
namespace {

// An event an image created, as the trace tells it.
struct ImageEvent {
  EFI_EVENT Handle = nullptr;
  emu::ImageNumber Owner = emu::OutsideImages;
  size_t Created = 0;                     // trace index of its creation
  size_t Closed = SIZE_MAX;               // of the CloseEvent that closed it, or said it did
  bool Kept = false;                      // the fault plan said it closed it, and kept it
  bool ExitBootServicesGroup = false;
  std::optional<EFI_GUID> Watches;        // the protocol it was registered for
  size_t Registered = SIZE_MAX;
  std::vector<size_t> OwnSignals;         // the SignalEvent calls that the firmware did
  const emu::EventRecord *Record = nullptr;  // open or closed
};

const emu::EventRecord *FindRecord(const Context &Boot, EFI_EVENT Handle) {
  auto &Events = Boot.Platform.Firmware().Events();
  if (const emu::EventRecord *Open = Events.Find(Handle)) {
    return Open;
  }
  for (const auto &Closed : Events.Closed()) {
    if (Closed.Handle == Handle) {
      return &Closed;
    }
  }
  return nullptr;
}

std::vector<ImageEvent> ImageEvents(const Context &Boot) {
  std::vector<ImageEvent> Made;
  for (size_t Index = 0; Index < Boot.Calls.size(); Index++) {
    const emu::ServiceCall &Call = Boot.Calls[Index];
    // A CloseEvent the fault plan answered with success closed nothing, but
    // the image holds the event closed from then on.
    const bool KeptOpen = Call.Id == emu::Service::CloseEvent && Call.Injected && Call.Status == EFI_SUCCESS;
    if (Call.Caller == emu::OutsideImages || (!Done(Call) && !KeptOpen)) {
      continue;
    }
    const auto Handle = [&](uint64_t Argument) { return reinterpret_cast<EFI_EVENT>(Argument); };
    auto Of = [&](EFI_EVENT Event) -> ImageEvent * {
      // The latest event with the handle: handles are never reused.
      for (auto Each = Made.rbegin(); Each != Made.rend(); ++Each) {
        if (Each->Handle == Event) {
          return &*Each;
        }
      }
      return nullptr;
    };
    switch (Call.Id) {
      case emu::Service::CreateEvent:
      case emu::Service::CreateEventEx:
        if (Call.Output) {
          ImageEvent Event;
          Event.Handle = Handle(*Call.Output);
          Event.Owner = Call.Caller;
          Event.Created = Index;
          Event.ExitBootServicesGroup =
              Call.Id == emu::Service::CreateEventEx && NamesGuid(Call, EFI_EVENT_GROUP_EXIT_BOOT_SERVICES);
          Made.push_back(Event);
        }
        break;
      case emu::Service::RegisterProtocolNotify:
        if (ImageEvent *Event = Of(Handle(Call.Arguments[1])); Event != nullptr && Call.Guid && !Event->Watches) {
          Event->Watches = *Call.Guid;
          Event->Registered = Index;
        }
        break;
      case emu::Service::SignalEvent:
        if (ImageEvent *Event = Of(Handle(Call.Arguments[0]))) {
          Event->OwnSignals.push_back(Index);
        }
        break;
      case emu::Service::CloseEvent:
        if (ImageEvent *Event = Of(Handle(Call.Arguments[0])); Event != nullptr && Event->Closed == SIZE_MAX) {
          Event->Closed = Index;
          Event->Kept = KeptOpen;
        }
        break;
      default:
        break;
    }
  }
  for (auto &Event : Made) {
    Event.Record = FindRecord(Boot, Event.Handle);
  }
  return Made;
}

// Times the event had run at a step's start or end: from the step's list
// while open, from its record once closed, 0 before it existed.
std::optional<uint32_t> RunsAt(const ImageEvent &Event, const std::vector<EventRuns> &Open, size_t Call) {
  for (const auto &Each : Open) {
    if (Each.Event == Event.Handle) {
      return Each.Notifications;
    }
  }
  if (Call <= Event.Created) {
    return 0;
  }
  if (Event.Closed < Call && Event.Record != nullptr) {
    return Event.Record->Notifications;
  }
  return std::nullopt;
}

bool OpenAt(const ImageEvent &Event, size_t Call) { return Event.Created < Call && Event.Closed >= Call; }

bool Watching(const ImageEvent &Event, const EFI_GUID &Protocol, size_t Call) {
  return Event.Watches && emu::SameGuid(*Event.Watches, Protocol) && Event.Registered < Call;
}

// The times a step signals the event: its own SignalEvent calls made in the
// step, the protocol the step installs, the end of boot services.
uint32_t DueRuns(const ImageEvent &Event, const StepFacts &Step) {
  uint32_t Due = 0;
  for (size_t Signal : Event.OwnSignals) {
    Due += Signal >= Step.FirstCall && Signal < Step.EndCall && OpenAt(Event, Signal + 1);
  }
  if (!OpenAt(Event, Step.FirstCall)) {
    return Due;
  }
  switch (Step.Kind) {
    case StepKind::DxeReadyToLock:
      return Due + Watching(Event, EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, Step.FirstCall);
    case StepKind::InstallPointerRegistry:
      return Due + Watching(Event, POINTER_REGISTRY_PROTOCOL_GUID, Step.FirstCall);
    case StepKind::ExitBootServices:
      return Due + Event.ExitBootServicesGroup;
    default:
      return Due;
  }
}

std::string StepName(StepKind Kind) {
  switch (Kind) {
    case StepKind::Entry: return "an entry";
    case StepKind::DxeReadyToLock: return "DXE SMM ready-to-lock";
    case StepKind::SmmReadyToLock: return "SMM ready-to-lock";
    case StepKind::FillBootScript: return "the filling of the boot-script table";
    case StepKind::ExitBootServices: return "ExitBootServices";
    case StepKind::InstallPointerRegistry: return "the pointer registry's arrival";
    case StepKind::InstallSmmVariable: return "the SMM variable protocol's arrival";
    case StepKind::Other: return "another driver's step";
  }
  return "a step";
}

void JudgeCreations(const Context &Boot) {
  Boot.ImageCalls(0, Boot.Calls.size(), [&](const emu::ServiceCall &Call) {
    if (Call.Id != emu::Service::CreateEvent && Call.Id != emu::Service::CreateEventEx) {
      return;
    }
    const uint64_t Type = Call.Arguments[0];
    const uint64_t Tpl = Call.Arguments[1];
    const std::string Who = std::string(emu::NameOf(Call.Id)) + " from " + Boot.Platform.Describe(Call.Caller);
    if (Type != EVT_NOTIFY_SIGNAL || Tpl != TPL_CALLBACK) {
      Boot.Break(Rule::Events, Who + " asked for an event of type " + Hex(Type) + " notifying at TPL " +
                                   std::to_string(Tpl) + ", where a signal notification at TPL_CALLBACK (" +
                                   std::to_string(TPL_CALLBACK) + ") was due");
    }
    if (Call.Id == emu::Service::CreateEventEx && !NamesGuid(Call, EFI_EVENT_GROUP_EXIT_BOOT_SERVICES)) {
      Boot.Break(Rule::Events, Who + " put its event in " +
                                   (Call.Guid ? "event group " + emu::DescribeGuid(*Call.Guid) : std::string("no group")) +
                                   ", where EFI_EVENT_GROUP_EXIT_BOOT_SERVICES, the only group the driver joins, "
                                   "was due");
    }
  });
}

// Every DXE load that stays has joined the ExitBootServices group by the
// end of its entry.
void JudgeMembership(const Context &Boot, const std::vector<ImageEvent> &Events) {
  for (const auto &Entry : Boot.Seen.Entries) {
    if (Entry.Smm || TornDown(Boot, Entry)) {
      continue;
    }
    const bool Joined = std::any_of(Events.begin(), Events.end(), [&](const ImageEvent &Event) {
      return Event.Owner == Entry.Image && Event.ExitBootServicesGroup && OpenAt(Event, Entry.EndCall);
    });
    if (Joined) {
      continue;
    }
    const std::string What = Boot.Platform.Describe(Entry.Image) +
                             " stayed without an open event in the ExitBootServices group, where every DXE load that "
                             "stays joins it to learn that boot services end";
    if (const emu::ServiceCall *Refusing = FirstRefusal(
            Boot, Entry.FirstCall, Entry.EndCall, Entry.Image,
            [](const emu::ServiceCall &Call) { return Call.Id == emu::Service::CreateEventEx; })) {
      Boot.Excuse(Rule::Events, What, Refusal(*Refusing));
    } else {
      Boot.Break(Rule::Events, What);
    }
  }
}

void JudgeRuns(const Context &Boot, const std::vector<ImageEvent> &Events) {
  for (const auto &Event : Events) {
    uint32_t InSteps = 0;
    bool Counted = true;
    for (const auto &Step : Boot.Seen.Steps) {
      if (Step.EndCall <= Event.Created || Event.Closed < Step.FirstCall) {
        continue;
      }
      const auto Before = RunsAt(Event, Step.EventsBefore, Step.FirstCall);
      const auto After = RunsAt(Event, Step.EventsAfter, Step.EndCall);
      if (!Before || !After || *After < *Before) {
        Counted = false;
        continue;
      }
      const uint32_t Ran = *After - *Before;
      InSteps += Ran;
      const uint32_t Due = DueRuns(Event, Step);
      if (Ran != Due) {
        Boot.Break(Rule::Events, "the event " + Hex(reinterpret_cast<uint64_t>(Event.Handle)) + " of " +
                                     Boot.Platform.Describe(Event.Owner) + " ran " + std::to_string(Ran) + " time(s) at " +
                                     StepName(Step.Kind) + ", where the step signals it " + std::to_string(Due) +
                                     " time(s)");
      }
    }
    // Nothing outside the board's steps signals it.
    if (Counted && !Event.Kept && Event.Record != nullptr && Event.Record->Notifications > InSteps) {
      Boot.Break(Rule::Events, "the event " + Hex(reinterpret_cast<uint64_t>(Event.Handle)) + " of " +
                                   Boot.Platform.Describe(Event.Owner) + " ran " +
                                   std::to_string(Event.Record->Notifications - InSteps) +
                                   " time(s) outside the board's steps, where nothing signals it there");
    }
  }
}

// Each ExitBootServices notification closes its own event: after the end
// of boot services nothing may close it.
void JudgeClosedAtEnd(const Context &Boot, const std::vector<ImageEvent> &Events) {
  for (const auto &Step : Boot.Seen.Steps) {
    if (Step.Kind != StepKind::ExitBootServices) {
      continue;
    }
    for (const auto &Event : Events) {
      if (!Event.ExitBootServicesGroup || !OpenAt(Event, Step.FirstCall) || Event.Closed < Step.EndCall) {
        continue;
      }
      const std::string What = "the ExitBootServices event of " + Boot.Platform.Describe(Event.Owner) +
                               " is still open after ExitBootServices, where its notification closes it";
      if (const emu::ServiceCall *Refusing =
              FirstRefusal(Boot, Step.FirstCall, Step.EndCall, Event.Owner,
                           [](const emu::ServiceCall &Call) { return Call.Id == emu::Service::CloseEvent; })) {
        Boot.Excuse(Rule::Events, What, Refusal(*Refusing));
      } else {
        Boot.Break(Rule::Events, What);
      }
    }
  }
}

}  // namespace

void JudgeEvents(const Context &Boot) {
  JudgeCreations(Boot);
  const std::vector<ImageEvent> Events = ImageEvents(Boot);
  JudgeMembership(Boot, Events);
  JudgeRuns(Boot, Events);
  JudgeClosedAtEnd(Boot, Events);
}

}  // namespace judge::rules
