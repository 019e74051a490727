// The events each image left open.
#include "summary/SummaryItems.h"

#include "Guids.h"
#include "Names.h"
#include "summary/SummaryParts.h"

namespace dpdsim {
namespace {

// The switch compares the whole value, not single bits. A combination such as EVT_TIMER with
// EVT_NOTIFY_SIGNAL (0x80000200) matches no case and is shown in hex.
std::string EventTypeName(uint32_t Type) {
  switch (Type) {
    case EVT_NOTIFY_SIGNAL:
      return "EVT_NOTIFY_SIGNAL";
    case EVT_NOTIFY_WAIT:
      return "EVT_NOTIFY_WAIT";
    case EVT_SIGNAL_EXIT_BOOT_SERVICES:
      return "EVT_SIGNAL_EXIT_BOOT_SERVICES";
    case EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE:
      return "EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE";
    default:
      return Hex(Type);
  }
}

}  // namespace

// Reports the events that are still open and belong to an image, each as an object and a line. The
// event group appears only in the line.
Json EventsSummary(Session &Boot) {
  Json Item;
  Item["events"] = Json::array();
  Json Text = Json::array();
  for (const emu::EventRecord *Event : Boot.Platform().Firmware().Events().Open()) {
    // Events owned from outside the images are dropped before any line is made, so they do not
    // keep the text from being empty below.
    if (Event->Owner == emu::OutsideImages) {
      continue;
    }
    std::string Notify = "no notify function";
    // All images are searched, not just the owner, since the notify function may lie in a
    // different one. An event without a function keeps the default wording.
    for (const auto &Run : Boot.Images) {
      if (Run.Loaded != nullptr && Event->Function != nullptr &&
          Run.Loaded->Contains(reinterpret_cast<const void *>(Event->Function))) {
        Notify = "notify " + Run.Loaded->Symbolize(reinterpret_cast<const void *>(Event->Function));
      }
    }
    const std::string Group = Event->Group ? ", group " + emu::DescribeGuid(*Event->Group) : "";
    Item["events"].push_back({{"owner", ImageName(Boot, Event->Owner)},
                              {"type", EventTypeName(Event->Type)},
                              {"tpl", Event->NotifyTpl},
                              {"notify", Notify},
                              {"notifications", Event->Notifications}});
    // The owner's own notify function by its symbol alone.
    const std::string Owner = ImageName(Boot, Event->Owner);
    // With owner Foo, "notify Foo!OnLock" loses 7 + 3 + 1 = 11 characters and becomes "OnLock".
    // "notify Bar!OnLock" is kept whole, so a function from another image still shows where it
    // lives.
    const std::string Function =
        Notify.starts_with("notify " + Owner + "!") ? Notify.substr(std::string("notify ").size() + Owner.size() + 1)
                                                    : Notify;
    Text.push_back(Owner + ": " + Function + " (" + EventTypeName(Event->Type) + ", TPL " +
                   std::to_string(Event->NotifyTpl) + Group + ") notified " +
                   (Event->Notifications == 1 ? std::string("once") : std::to_string(Event->Notifications) + " times"));
  }
  // The remark about ended boot services is added only when at least one event was listed, because
  // it speaks of "these events".
  if (Text.empty()) {
    Text.push_back("none: the driver left no event open");
  } else if (Boot.Platform().Firmware().BootServicesEnded()) {
    Text.push_back("boot services have ended: these events and their notify functions outlive them");
  }
  Item["lines"] = Text;
  return Item;
}

}  // namespace dpdsim
