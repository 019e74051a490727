#include "BootSignalChecks.h"

#include "CheckReport.h"
#include "DisplayPolicyProtocol.h"
#include "DriverFacts.h"
#include "Guid/HobList.h"
#include "Guid/TscFrequencyTable.h"
#include "Pi/PiHob.h"

extern "C" VOID CheckBootSignal(IN CONST DRIVER_VIEW *Driver, IN EFI_HANDLE Volume, IN BOOLEAN NoHobList) {
  CONST EFI_HOB_HANDOFF_INFO_TABLE *Handoff =
      (CONST EFI_HOB_HANDOFF_INFO_TABLE *)FindConfigurationTable(&EFI_HOB_LIST_GUID);
  // Without a HOB list (firmware without PI) the boot counts as a normal one.
  if (NoHobList != (Handoff == NULL) || (Handoff != NULL && Handoff->Header.HobType != EFI_HOB_TYPE_HANDOFF)) {
    Report(FALSE, "boot-signal");
    Detail(NoHobList ? "a HOB list, where none was expected" : "no hand-off HOB to read this boot's mode from");
    EndReport();
    return;
  }
  UINT32 BootMode = Handoff != NULL ? Handoff->BootMode : BOOT_WITH_FULL_CONFIGURATION;
  BOOLEAN Recovery = (BOOLEAN)(BootMode == BOOT_IN_RECOVERY_MODE);
  CONST EFI_GUID *Expected = Recovery ? &RECOVERY_BOOT_SIGNAL_GUID : &NORMAL_BOOT_SIGNAL_GUID;
  EFI_HANDLE NormalHandle = NULL;
  EFI_HANDLE RecoveryHandle = NULL;
  UINTN NormalCount = CountHandles(&NORMAL_BOOT_SIGNAL_GUID, &NormalHandle);
  UINTN RecoveryCount = CountHandles(&RECOVERY_BOOT_SIGNAL_GUID, &RecoveryHandle);
  EFI_HANDLE Signal = Recovery ? RecoveryHandle : NormalHandle;
  BOOLEAN Passed = (BOOLEAN)(NormalCount + RecoveryCount == 1 && Signal != NULL);
  Report(Passed, "boot-signal");
  DetailHex("boot mode", BootMode);
  DetailDecimal("normal handles", NormalCount);
  DetailDecimal("recovery handles", RecoveryCount);
  EndReport();
  if (!Passed) {
    return;
  }

  // A handle of its own: the signal with a NULL interface and nothing else.
  VOID *Interface = (VOID *)0x1;
  EFI_STATUS Status = AppBootServices->HandleProtocol(Signal, Expected, &Interface);
  EFI_GUID **Protocols = NULL;
  UINTN ProtocolCount = 0;
  EFI_STATUS PerHandle = AppBootServices->ProtocolsPerHandle(Signal, &Protocols, &ProtocolCount);
  BOOLEAN OnlySignal = (BOOLEAN)(!EFI_ERROR(PerHandle) && ProtocolCount == 1 &&
                                 AppGuidEqual(Protocols[0], Expected));
  FreeIfSet(Protocols);
  WriteProtocolsLine("boot-signal-handle", Signal);
  VOID *OnImage = NULL;
  BOOLEAN ImageHasSignal = (BOOLEAN)(!EFI_ERROR(AppBootServices->HandleProtocol(
                                         Driver->Handle, &NORMAL_BOOT_SIGNAL_GUID, &OnImage)) ||
                                     !EFI_ERROR(AppBootServices->HandleProtocol(
                                         Driver->Handle, &RECOVERY_BOOT_SIGNAL_GUID, &OnImage)));
  Passed = (BOOLEAN)(Signal != Driver->Handle && Signal != AppImageHandle && Signal != Volume &&
                     !EFI_ERROR(Status) && Interface == NULL && OnlySignal && !ImageHasSignal);
  Report(Passed, "boot-signal-handle");
  Detail(Signal == Driver->Handle ? "the driver's image handle,"
                                  : "not the driver's image handle,");
  DetailHex("interface", (UINT64)Interface);
  DetailDecimal("protocols on the handle", ProtocolCount);
  if (ImageHasSignal) {
    Detail("-- the image handle carries a signal");
  }
  EndReport();
}

// The driver does not know this machine's chip (0:31.2 is a SATA controller,
// not a PMC), so it measures nothing and publishes no frequency.
extern "C" VOID CheckNoTscTable(VOID) {
  CONST UINT64 *Frequency = (CONST UINT64 *)FindConfigurationTable(&TSC_FREQUENCY_TABLE_GUID);
  Report(Frequency == NULL, "tsc-table");
  if (Frequency != NULL) {
    DetailDecimal("a frequency was published, Hz", *Frequency);
  } else {
    Detail("none published");
  }
  EndReport();
}
