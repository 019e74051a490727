#include "ImageEntry.h"

#include "BootScriptTable.h"
#include "DisplayPolicy.h"
#include "PointerRegistryBinding.h"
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
  BindPointerRegistry(ImageHandle, SystemTable);
  BindVariableServices(ImageHandle, SystemTable);
  SetUpBootScriptTable(ImageHandle, SystemTable);
  FindHobList(ImageHandle, SystemTable);
}

// The reverse order of the start-up steps they undo.
VOID RunTeardownRoutines(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  CancelBootScriptNotifications(ImageHandle, SystemTable);
  UnbindVariableServices(ImageHandle, SystemTable);
  UnbindPointerRegistry(ImageHandle, SystemTable);
}

__attribute__((visibility("default"))) EFI_STATUS EFIAPI
ImageEntryPoint(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  RunStartupRoutines(ImageHandle, SystemTable);
  EFI_STATUS Status = InstallDisplayPolicy(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) {
    RunTeardownRoutines(ImageHandle, SystemTable);
  }
  return Status;
}

}  // extern "C"
