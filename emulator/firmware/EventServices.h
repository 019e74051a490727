// Events and task priority levels as the DXE core runs them: a signalled
// notify event is queued at its TPL and its function runs as soon as the
// current TPL is below that level, on the caller's stack.
#pragma once

#include "Uefi/UefiSpec.h"
#include "firmware/ServiceTrace.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace emu {

struct EventRecord {
  EFI_EVENT Handle = nullptr;
  uint32_t Type = 0;
  EFI_TPL NotifyTpl = 0;
  EFI_EVENT_NOTIFY Function = nullptr;
  VOID *Context = nullptr;
  std::optional<EFI_GUID> Group;
  ImageNumber Owner = OutsideImages;
  uint64_t Sequence = 0;
  bool Signaled = false;  // wait events only; a notify-signal event is queued instead
  bool Queued = false;
  uint32_t Notifications = 0;  // times its notify function has run
};

class EventServices {
 public:
  using DefectSink = std::function<void(std::string)>;

  explicit EventServices(DefectSink Defect) : Defect_(std::move(Defect)) {}

  EFI_STATUS Create(uint32_t Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Function, VOID *Context,
                    const EFI_GUID *Group, EFI_EVENT *Event, ImageNumber Owner);
  EFI_STATUS Signal(EFI_EVENT Event);
  EFI_STATUS Close(EFI_EVENT Event);
  EFI_STATUS Check(EFI_EVENT Event);
  void SignalGroup(const EFI_GUID &Group);

  EFI_TPL Raise(EFI_TPL NewTpl);
  void Restore(EFI_TPL OldTpl);
  EFI_TPL CurrentTpl() const { return CurrentTpl_; }

  bool IsOpen(EFI_EVENT Event) const { return Events_.count(Event) != 0; }
  const EventRecord *Find(EFI_EVENT Event) const;
  // Each closed event as it was when it was closed (its notify function
  // and context no longer to be called), in the order they were closed.
  const std::vector<EventRecord> &Closed() const { return Closed_; }
  std::vector<const EventRecord *> Open() const;  // in creation order
  // What a handle that is not open was: "event #3, closed before", or "a
  // handle that was never an event". Handles are never reused, so a closed
  // event's handle cannot reach a newer event.
  std::string DescribeStale(EFI_EVENT Event) const;

  // Closing an event also drops whatever else refers to it.
  std::function<void(EFI_EVENT)> OnClose;
  // Runs each notify function (Run) for the firmware, which checks what the
  // function hands back; without it Run is called as it is.
  std::function<void(const EventRecord &, const std::function<void()> &Run)> AroundNotify;

 private:
  void Queue(EventRecord &Record);
  void DispatchAbove(EFI_TPL Level);
  void NotStale(const char *Service, EFI_EVENT Event);

  DefectSink Defect_;
  std::unordered_map<EFI_EVENT, std::unique_ptr<EventRecord>> Events_;
  std::vector<EventRecord *> Pending_;
  std::vector<EventRecord> Closed_;
  EFI_TPL CurrentTpl_ = TPL_APPLICATION;
  uint64_t Sequence_ = 0;
};

}  // namespace emu
