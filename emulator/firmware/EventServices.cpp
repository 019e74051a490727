#include "firmware/EventServices.h"

#include "Guid/EventGroup.h"
#include "Guids.h"

#include <algorithm>

namespace emu {
namespace {

constexpr uint32_t KnownTypeBits = EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL |
                                   EVT_SIGNAL_EXIT_BOOT_SERVICES | EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE;

// An event handle is the event's number in a range no memory is mapped at
// (the address is not canonical): it is never reused within a boot, and code
// that reads through it faults instead of reading another event's record.
constexpr uint64_t HandleBase = 0xEFE0000000000000ull;
constexpr unsigned HandleShift = 4;

EFI_EVENT HandleOf(uint64_t Sequence) { return reinterpret_cast<EFI_EVENT>(HandleBase | (Sequence << HandleShift)); }

}  // namespace

EFI_STATUS EventServices::Create(uint32_t Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Function, VOID *Context,
                                 const EFI_GUID *Group, EFI_EVENT *Event, ImageNumber Owner) {
  if (Event == nullptr) {
    Defect_("event created without a place for the event");
    return EFI_INVALID_PARAMETER;
  }
  const bool Wait = (Type & EVT_NOTIFY_WAIT) != 0;
  const bool Notify = (Type & EVT_NOTIFY_SIGNAL) != 0;
  if ((Type & ~KnownTypeBits) != 0 || (Wait && Notify)) {
    Defect_("event type " + std::to_string(Type) + " is not a valid combination");
    return EFI_INVALID_PARAMETER;
  }
  if (Wait || Notify) {
    if (Function == nullptr) {
      Defect_("notify event without a notify function");
      return EFI_INVALID_PARAMETER;
    }
    if (NotifyTpl <= TPL_APPLICATION || NotifyTpl > TPL_HIGH_LEVEL) {
      Defect_("notify TPL " + std::to_string(NotifyTpl) + " is not a supported level");
      return EFI_INVALID_PARAMETER;
    }
  }
  std::optional<EFI_GUID> Joined;
  if (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES || Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    if (Group != nullptr) {
      Defect_("an event group given with an exit-boot-services or address-change type");
      return EFI_INVALID_PARAMETER;
    }
    if (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES) {
      Joined = EFI_EVENT_GROUP_EXIT_BOOT_SERVICES;
    }
  } else if (Group != nullptr) {
    Joined = *Group;
  }
  auto Record = std::make_unique<EventRecord>();
  Record->Type = Type;
  Record->NotifyTpl = NotifyTpl;
  Record->Function = Function;
  Record->Context = Context;
  Record->Group = Joined;
  Record->Owner = Owner;
  Record->Sequence = ++Sequence_;
  EFI_EVENT Handle = HandleOf(Record->Sequence);
  Record->Handle = Handle;
  Events_[Handle] = std::move(Record);
  *Event = Handle;
  return EFI_SUCCESS;
}

void EventServices::Queue(EventRecord &Record) {
  if (!Record.Queued) {
    Record.Queued = true;
    Pending_.push_back(&Record);
  }
}

void EventServices::SignalGroup(const EFI_GUID &Group) {
  std::vector<EventRecord *> Members;
  for (auto &[Handle, Record] : Events_) {
    if (Record->Group && SameGuid(*Record->Group, Group)) {
      Members.push_back(Record.get());
    }
  }
  std::sort(Members.begin(), Members.end(),
            [](const EventRecord *A, const EventRecord *B) { return A->Sequence < B->Sequence; });
  for (EventRecord *Member : Members) {
    if ((Member->Type & EVT_NOTIFY_SIGNAL) != 0) {
      Queue(*Member);
    } else {
      Member->Signaled = true;
    }
  }
  DispatchAbove(CurrentTpl_);
}

EFI_STATUS EventServices::Signal(EFI_EVENT Event) {
  auto Found = Events_.find(Event);
  if (Found == Events_.end()) {
    NotStale("SignalEvent", Event);
    return EFI_INVALID_PARAMETER;
  }
  EventRecord &Record = *Found->second;
  if (Record.Group) {
    SignalGroup(*Record.Group);
    return EFI_SUCCESS;
  }
  if ((Record.Type & EVT_NOTIFY_SIGNAL) != 0) {
    Queue(Record);
  } else {
    Record.Signaled = true;
  }
  DispatchAbove(CurrentTpl_);
  return EFI_SUCCESS;
}

EFI_STATUS EventServices::Close(EFI_EVENT Event) {
  auto Found = Events_.find(Event);
  if (Found == Events_.end()) {
    NotStale("CloseEvent", Event);
    return EFI_INVALID_PARAMETER;
  }
  std::erase(Pending_, Found->second.get());
  if (OnClose) {
    OnClose(Event);
  }
  Closed_.push_back(*Found->second);
  Closed_.back().Queued = false;
  Events_.erase(Found);
  return EFI_SUCCESS;
}

EFI_STATUS EventServices::Check(EFI_EVENT Event) {
  auto Found = Events_.find(Event);
  if (Found == Events_.end()) {
    NotStale("CheckEvent", Event);
    return EFI_INVALID_PARAMETER;
  }
  EventRecord &Record = *Found->second;
  if ((Record.Type & EVT_NOTIFY_SIGNAL) != 0) {
    Defect_("CheckEvent of a notify-signal event");
    return EFI_INVALID_PARAMETER;
  }
  if (Record.Signaled) {
    Record.Signaled = false;
    return EFI_SUCCESS;
  }
  if ((Record.Type & EVT_NOTIFY_WAIT) != 0) {
    Queue(Record);
    DispatchAbove(CurrentTpl_);
  }
  return EFI_NOT_READY;
}

EFI_TPL EventServices::Raise(EFI_TPL NewTpl) {
  const EFI_TPL Old = CurrentTpl_;
  if (NewTpl < Old || NewTpl > TPL_HIGH_LEVEL) {
    Defect_("RaiseTPL from " + std::to_string(Old) + " to " + std::to_string(NewTpl));
    return Old;
  }
  CurrentTpl_ = NewTpl;
  return Old;
}

void EventServices::Restore(EFI_TPL OldTpl) {
  if (OldTpl > CurrentTpl_) {
    Defect_("RestoreTPL from " + std::to_string(CurrentTpl_) + " up to " + std::to_string(OldTpl));
    return;
  }
  CurrentTpl_ = OldTpl;
  DispatchAbove(OldTpl);
}

void EventServices::DispatchAbove(EFI_TPL Level) {
  for (;;) {
    auto Next = Pending_.end();
    for (auto Candidate = Pending_.begin(); Candidate != Pending_.end(); ++Candidate) {
      if ((*Candidate)->NotifyTpl > Level && (Next == Pending_.end() || (*Candidate)->NotifyTpl > (*Next)->NotifyTpl)) {
        Next = Candidate;
      }
    }
    if (Next == Pending_.end()) {
      return;
    }
    EventRecord &Record = **Next;
    Pending_.erase(Next);
    Record.Queued = false;
    Record.Notifications++;
    // The record may be closed by its own notify function.
    struct {
      EFI_EVENT_NOTIFY Function;
      EFI_EVENT Handle;
      VOID *Context;
    } Call{Record.Function, Record.Handle, Record.Context};
    const EFI_TPL Saved = CurrentTpl_;
    CurrentTpl_ = Record.NotifyTpl;
    if (AroundNotify) {
      // One reference: held in the function object itself, not allocated.
      AroundNotify(Record, [&Call] { Call.Function(Call.Handle, Call.Context); });
    } else {
      Call.Function(Call.Handle, Call.Context);
    }
    CurrentTpl_ = Saved;
  }
}

std::string EventServices::DescribeStale(EFI_EVENT Event) const {
  const auto Value = reinterpret_cast<uint64_t>(Event);
  const uint64_t Number = (Value & ~HandleBase) >> HandleShift;
  if ((Value & HandleBase) == HandleBase && HandleOf(Number) == Event && Number != 0 && Number <= Sequence_) {
    return "event #" + std::to_string(Number) + ", closed before";
  }
  return Event == nullptr ? "NULL" : "a handle that was never an event";
}

void EventServices::NotStale(const char *Service, EFI_EVENT Event) {
  Defect_(std::string(Service) + " of " + DescribeStale(Event));
}

const EventRecord *EventServices::Find(EFI_EVENT Event) const {
  auto Found = Events_.find(Event);
  return Found == Events_.end() ? nullptr : Found->second.get();
}

std::vector<const EventRecord *> EventServices::Open() const {
  std::vector<const EventRecord *> All;
  All.reserve(Events_.size());
  for (const auto &[Handle, Record] : Events_) {
    All.push_back(Record.get());
  }
  std::sort(All.begin(), All.end(), [](const EventRecord *A, const EventRecord *B) { return A->Sequence < B->Sequence; });
  return All;
}

}  // namespace emu
