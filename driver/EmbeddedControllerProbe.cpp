#include "StartupRoutines.h"

#include "PortIo.h"

// The embedded controller's status port: a board without a controller leaves
// it undecoded, and an undecoded port reads all ones.
#define EMBEDDED_CONTROLLER_STATUS_PORT 0x66

extern "C" {

BOOLEAN EmbeddedControllerPresent = FALSE;

EFI_STATUS ProbeEmbeddedController(VOID) {
  if (PortRead8(EMBEDDED_CONTROLLER_STATUS_PORT) == 0xFF) {
    EmbeddedControllerPresent = FALSE;
    return EFI_DEVICE_ERROR;
  }
  EmbeddedControllerPresent = TRUE;
  return EFI_SUCCESS;
}

}  // extern "C"
