// A resident recorder of boot service calls, for firmware that starts each
// image itself (U-Boot's bootefi): started before the driver, it puts the
// recorder's shims into the boot services table and begins the entry
// phase, and stays resident; the check application, started after the
// driver, ends that phase, records the operations' calls through the
// protocol this image installs (ServiceRecorder.h) and writes them out.
#include "AppSupport.h"
#include "ServiceRecorder.h"

static VOID EFIAPI BeginPhase(IN RECORDER_PHASE Phase) { RecorderBeginPhase(Phase); }
static VOID EFIAPI EndPhase(VOID) { RecorderEndPhase(); }
static VOID EFIAPI Remove(VOID) { RecorderRemove(); }
static UINTN EFIAPI PrintDriverCalls(IN EFI_HANDLE DriverImageHandle, IN UINT64 ImageStart, IN UINT64 ImageEnd) {
  return RecorderPrintDriverCalls(DriverImageHandle, ImageStart, ImageEnd);
}
static VOID EFIAPI GetSummary(OUT RECORDER_SUMMARY *Summary) { RecorderGetSummary(Summary); }

static CALL_RECORDER_PROTOCOL Recorder = {BeginPhase, EndPhase, Remove, PrintDriverCalls, GetSummary};

extern "C" EFI_STATUS EFIAPI CallRecorderEntryPoint(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  AppSaveTables(ImageHandle, SystemTable);
  EFI_STATUS Status = RecorderInstall();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_HANDLE Handle = ImageHandle;
  Status = AppBootServices->InstallProtocolInterface(&Handle, &CALL_RECORDER_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                                     &Recorder);
  if (EFI_ERROR(Status)) {
    RecorderRemove();
    return Status;
  }
  // Whatever image the firmware starts next: the check application keeps
  // only the driver's calls.
  RecorderBeginPhase(RecorderPhaseEntry);
  return EFI_SUCCESS;
}
