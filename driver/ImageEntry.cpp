#include "ImageEntry.h"

#include "BootScriptTable.h"
#include "DisplayPolicy.h"
#include "PointerRegistryBinding.h"
#include "StartupRoutines.h"
#include "TscFrequency.h"
#include "VariableServicesBinding.h"

// One start-up step: a routine that takes the image handle and the system
// table, or a probe that takes nothing.
typedef struct {
  IMAGE_ROUTINE Routine;
  PROBE_ROUTINE Probe;
} STARTUP_STEP;

// Run in this order, each once; each may rely on the effects of those above.
static constexpr STARTUP_STEP StartupRoutines[] = {
    {SaveBootServicesTables, NULL},
    {SaveRuntimeServicesTable, NULL},
    {ShareTscFrequency, NULL},
    {NULL, ProbeEmbeddedController},
    {BindPointerRegistry, NULL},
    {BindVariableServices, NULL},
    {SetUpBootScriptTable, NULL},
    {FindHobList, NULL},
};

// Reverse order of the start-up steps they undo; NULL ends the list.
static constexpr IMAGE_ROUTINE TeardownRoutines[] = {
    CancelBootScriptNotifications,
    UnbindVariableServices,
    UnbindPointerRegistry,
    NULL,
};

extern "C" {

VOID RunStartupRoutines(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  // No result is examined: a failed routine leaves its own state unset and
  // the later routines and the driver entry run all the same.
  for (UINTN Index = 0; Index < sizeof(StartupRoutines) / sizeof(StartupRoutines[0]); Index++) {
    if (StartupRoutines[Index].Routine != NULL) {
      StartupRoutines[Index].Routine(ImageHandle, SystemTable);
    } else {
      StartupRoutines[Index].Probe();
    }
  }
}

VOID RunTeardownRoutines(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  for (UINTN Index = 0; TeardownRoutines[Index] != NULL; Index++) {
    TeardownRoutines[Index](ImageHandle, SystemTable);
  }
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
