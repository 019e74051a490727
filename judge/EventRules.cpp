// The events the driver creates: each is a notification that runs at
// TPL_CALLBACK, as every boot-services notification of the driver does. At a
// higher TPL it would hold off the other drivers' callbacks (and the timer
// at TPL_HIGH_LEVEL) while it runs, and in the ExitBootServices group it
// would run before the notifications it is meant to follow; a wait event
// would never run at all.
#include "Rules.h"

namespace judge::rules {

void JudgeEvents(const Context &Boot) {
  Boot.ImageCalls(0, Boot.Calls.size(), [&](const emu::ServiceCall &Call) {
    if (Call.Id != emu::Service::CreateEvent && Call.Id != emu::Service::CreateEventEx) {
      return;
    }
    const uint64_t Type = Call.Arguments[0];
    const uint64_t Tpl = Call.Arguments[1];
    if (Type != EVT_NOTIFY_SIGNAL || Tpl != TPL_CALLBACK) {
      Boot.Break(Rule::Events, std::string(emu::NameOf(Call.Id)) + " from " + Boot.Platform.Describe(Call.Caller) +
                                   " asked for an event of type " + Hex(Type) + " notifying at TPL " +
                                   std::to_string(Tpl) + ", where a signal notification at TPL_CALLBACK (" +
                                   std::to_string(TPL_CALLBACK) + ") was due");
    }
  });
}

}  // namespace judge::rules
