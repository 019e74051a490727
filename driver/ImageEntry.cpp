#include "ImageEntry.h"

#include "BootScriptTable.h"
#include "DisplayPolicy.h"
#include "PointerRegistryBinding.h"
#include "SmmProbe.h"
#include "StartupRoutines.h"
#include "TscFrequency.h"
#include "VariableServicesBinding.h"

// The routines are called directly, in their order, rather than through a
// table of their addresses: such a table is the only thing in the image that
// would need base relocations, and without them the image has no .reloc
// section, one 512-byte file block less.

extern "C" {

VOID RunStartupRoutines(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  // No result is examined: a failed routine leaves its own state unset and
  // the later routines and the driver entry run all the same. Each may rely
  // on the effects of those above it.
  SaveBootServicesTables(ImageHandle, SystemTable);
  SaveRuntimeServicesTable(ImageHandle, SystemTable);
  ShareTscFrequency(ImageHandle, SystemTable);
  ProbeEmbeddedController();
  ProbeSmm();
  BindPointerRegistry(ImageHandle, SystemTable);
  BindVariableServices(ImageHandle, SystemTable);
  SetUpBootScriptTable(ImageHandle, SystemTable);
  FindHobList(ImageHandle, SystemTable);
}

// The reverse order of the start-up steps they undo; each runs whatever the
// others answered. EFI_SUCCESS when nothing is left pointing into the image.
EFI_STATUS RunTeardownRoutines(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Notifications = CancelBootScriptNotifications(ImageHandle, SystemTable);
  EFI_STATUS Variables = UnbindVariableServices(ImageHandle, SystemTable);
  EFI_STATUS Registry = UnbindPointerRegistry(ImageHandle, SystemTable);
  return Notifications != EFI_SUCCESS ? Notifications : Variables != EFI_SUCCESS ? Variables : Registry;
}

__attribute__((visibility("default"))) EFI_STATUS EFIAPI
ImageEntryPoint(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  RunStartupRoutines(ImageHandle, SystemTable);
  EFI_STATUS Status = InstallDisplayPolicy(ImageHandle, SystemTable);
  if (!EFI_ERROR(Status)) {
    return Status;
  }
  // The firmware unloads an image whose entry fails. Where it kept something
  // that leads into the image (the record it would not uninstall, an event
  // it would not close, a notification or an address it would not give
  // back), the image stays loaded under it instead, answering a warning: the
  // record keeps working, and the lock still finds its notification. With
  // the record kept nothing is torn down.
  if (InstalledPolicy != NULL || RunTeardownRoutines(ImageHandle, SystemTable) != EFI_SUCCESS) {
    return EFI_WARN_DELETE_FAILURE;
  }
  return Status;
}

}  // extern "C"
