#include "Library/BaseHelpers.h"
#include "ModuleState.h"

extern "C" EFI_EVENT NotifyOnProtocolInstall(IN CONST EFI_GUID *ProtocolGuid, IN EFI_TPL NotifyTpl,
                                             IN EFI_EVENT_NOTIFY NotifyFunction,
                                             IN VOID *NotifyContext, OUT VOID **Registration) {
  EFI_EVENT Event = NULL;
  // No status is examined: a notification that cannot be set up leaves the
  // caller without one, which each caller tolerates. Without an event there
  // is nothing to register or signal, and no firmware defines what those
  // services do with a NULL event.
  BootServices->CreateEvent(EVT_NOTIFY_SIGNAL, NotifyTpl, NotifyFunction, NotifyContext, &Event);
  if (Event == NULL) {
    return NULL;
  }
  BootServices->RegisterProtocolNotify(ProtocolGuid, Event, Registration);
  // Signalled once so that the notify function also sees a protocol that was
  // installed before the registration.
  BootServices->SignalEvent(Event);
  return Event;
}
