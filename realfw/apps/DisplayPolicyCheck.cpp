// Plays the graphics output driver inside real firmware: finds the display
// policy record that DisplayPolicyDxe installed, checks it byte for byte,
// calls its operations and looks for the boot signal. With -volume it first
// hands a firmware volume file from its own disk to the DXE dispatcher, so
// that the firmware itself runs the driver from that volume.
//
// Each check is one line on COM1, "DPD-CHECK PASS|FAIL <name>: <detail>",
// then "DPD-CHECK DONE passed=N failed=M", and the machine ends through
// isa-debug-exit with APP_EXIT_CHECKS_PASSED or APP_EXIT_CHECKS_FAILED.
//
// Arguments (from the shell):
//   -driver-on-disk NAME     the shell loaded the driver from NAME on this disk
//   -built-in GUID           the firmware's own dispatcher started the driver from
//                            file GUID of one of its volumes during boot
//   -driver-file-type N      that file's type (7 DXE driver, 12 combined SMM/DXE)
//   -load-status VALUE       the shell's status for that load (%lasterror%)
//   -volume FILE             mount FILE of this disk as a firmware volume
//   -driver-in-volume GUID   the driver's file name in that volume
//   -volume-file GUID=FILE   the volume's file GUID must read back as FILE (the
//                            mounted volume, or the driver's own with -built-in)
//   -volume-name GUID        the volume's device path must name it GUID
//   -video-table FILE        GetVideoTable must hand back exactly FILE's bytes
//   -no-video-table          GetVideoTable must find no table
//   -locked                  the platform locked SMM before the driver loaded
//   -lockbox stand-in|real   play the platform's lock after the driver's entry:
//                            SMM communication is the application's stand-in,
//                            or the firmware's own seen through a wrapper
//   -communicate-buffers     try which memory types SMM communication takes
//   -lock-double             with -built-in: the built-in lock double filled the
//                            table, and the platform's own lock closed and saved
//                            it (BuiltInLockDouble.h)
//   -smm-loads               with -lock-double: the file was loaded twice, by the
//                            DXE dispatcher and into SMRAM by the SMM core; each
//                            load is judged, the SMM one through the SMM state
//                            probe (SmmLoadChecks.h)
//   -module-variable NAME=RVA  where the driver image keeps a module variable,
//                            from its link map (with -smm-loads)
//   -registry first|late     load -boot-services-driver FILE and -runtime-driver
//                            FILE from this disk with a pointer registry there
//                            before them or only after, then end boot services
//   -refused                 with -driver-on-disk: the platform's security
//                            policy refused the driver (Secure Boot, an unsigned
//                            image); nothing of it may be there
//   -secure-boot             the firmware enforces Secure Boot (its SecureBoot
//                            variable is 1)
//   -no-hob-list             the firmware gives no HOB list (U-Boot): the boot
//                            counts as a normal one
//   -no-pcd                  the firmware has no PCD protocol (U-Boot): there is
//                            no boot-script record, and the driver made none
//   -record-calls            write the boot services the driver calls as DPD-CALL
//                            lines, for a driver the firmware started before this
//                            application: its entry's as the resident recorder
//                            (CallRecorderDriver.cpp) kept them, its operations'
//                            as this application records them
//
// Without a shell (the disk launcher under Secure Boot, U-Boot's bootefi) the
// arguments are the image's load options, the first word its own name.
//
// In the volume way the boot services the driver calls are recorded from the
// dispatcher's run to the end of the video table checks (ServiceRecorder.h)
// and written out as DPD-CALL lines. What the entry left is written in both
// ways: the protocols on the driver's image handle, the volume's handle and
// the boot signal's handle (DPD-PROTOCOLS), the driver's and the volume's
// device paths (DPD-DEVICE-PATH) and what the driver reads of the machine
// (DPD-FACT). The harness compares the volume way's lines with the
// simulator's.
//
// The checks are one file per group; the entry below only orders them:
// CheckOptions (arguments), RuntimeBindingChecks (the registry ways),
// SecureBootChecks, VolumeChecks, SmmLoadChecks (the two loads of the
// combined file), PolicyRecordChecks (the record and its operations),
// VideoTableChecks, BootScriptChecks (the record of the S3 boot-script table,
// the lock and its LockBox messages), BootSignalChecks, and DriverFacts (the
// lines the harness compares, and call-record).
#include "BootScriptChecks.h"
#include "BootSignalChecks.h"
#include "CheckOptions.h"
#include "CheckReport.h"
#include "DriverFacts.h"
#include "PolicyRecordChecks.h"
#include "RuntimeBindingChecks.h"
#include "SecureBootChecks.h"
#include "ServiceRecorder.h"
#include "SmmLoadChecks.h"
#include "VideoTableChecks.h"
#include "VolumeChecks.h"

extern "C" EFI_STATUS EFIAPI CheckEntryPoint(IN EFI_HANDLE ImageHandle,
                                             IN EFI_SYSTEM_TABLE *SystemTable) {
  AppSaveTables(ImageHandle, SystemTable);
  AppSerialWrite("\r\nDPD-CHECK START\r\n");

  CHECK_OPTIONS Options;
  if (!ParseOptions(&Options)) {
    Finish();
  }
  EFI_LOADED_IMAGE_PROTOCOL *Self = NULL;
  EFI_STATUS Status =
      AppBootServices->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (VOID **)&Self);
  if (EFI_ERROR(Status)) {
    Report(FALSE, "own-image");
    DetailStatus("", Status);
    EndReport();
    Finish();
  }

  if (Options.Registry) {
    RunRuntimeBindingChecks(Self->DeviceHandle, Options.BootServicesDriver, Options.RuntimeDriver,
                            Options.RegistryFirst);
  }

  if (Options.SecureBoot) {
    CheckSecureBootOn();
  }
  if (Options.Refused) {
    CheckDriverRefused(Options.LoadStatus);
    Finish();
  }

  // The shell's status for its load of the driver: StartImage's, so the
  // driver's entry result.
  if (Options.HaveLoadStatus) {
    Report(Options.LoadStatus == 0, "driver-load-status");
    DetailHex("the shell's load ended with", Options.LoadStatus);
    EndReport();
  }

  EFI_HANDLE Volume = NULL;
  if (Options.VolumeFile != NULL) {
    if (!MountVolume(Self->DeviceHandle, Options.VolumeFile, &Options, &Volume)) {
      Finish();
    }
    if (Options.HaveVolumeName) {
      CheckVolumeName(Volume, &Options.VolumeName);
    }
    CheckVolumeFiles(Volume, &Options, Self->DeviceHandle);
  }
  DRIVER_LOADS Loads;
  BOOLEAN LoadsFound = FALSE;
  if (Options.SmmLoads) {
    LoadsFound = FindDriverLoads(&Options.DriverFileName, &Loads);
  }
  DRIVER_VIEW Driver;
  if (!FindDriver(&Driver, LoadsFound ? Loads.Dxe.Handle : NULL)) {
    Finish();
  }
  if (Options.BuiltIn) {
    // The driver came from the firmware's own volume, which holds the tables.
    Volume = Driver.Image->DeviceHandle;
    CheckBuiltInFile(&Driver, &Options);
    CheckVolumeFiles(Volume, &Options, Self->DeviceHandle);
  }
  if (Options.RecordCalls) {
    // The firmware ran the driver before this application; a resident
    // recorder started before the driver kept its entry's calls.
    CALL_RECORDER_PROTOCOL *Resident = NULL;
    EFI_STATUS Found = AppBootServices->LocateProtocol(&CALL_RECORDER_PROTOCOL_GUID, NULL, (VOID **)&Resident);
    Report(!EFI_ERROR(Found) && Resident != NULL, "entry-recorder");
    DetailStatus("the resident recorder", Found);
    EndReport();
    if (!EFI_ERROR(Found) && Resident != NULL) {
      RecorderUseRemote(Resident);
      RecorderEndPhase();
    }
    RecorderInstall();
  }
  WriteDriverFacts(&Driver, Volume);
  CheckDriverSource(&Driver, &Options, Self->DeviceHandle, Volume);
  CheckRecord(&Driver);
  CheckGetLidState(&Driver);
  if (Options.ExpectNoVideoTable) {
    CheckNoVideoTable(&Driver);
  } else {
    CheckVideoTableBytes(&Driver, &Options, Self->DeviceHandle);
  }
  // Built in, the driver ran before OVMF's boot manager locked, and the lock
  // closed its record before the shell started this application.
  if (Options.NoPcd) {
    CheckNoBootScriptRecord();
  } else {
    CheckBootScriptRecord(Driver.ImageStart, Driver.ImageEnd, Options.LockedBeforeLoad || Options.BuiltIn,
                          Options.LockDouble, Options.SmmLoads);
  }
  if (Options.LockDouble) {
    CheckBuiltInLock(Driver.ImageStart, Driver.ImageEnd);
  }
  if (LoadsFound) {
    CheckDriverLoads(&Loads, Options.Variables, Options.VariableCount);
  }
  if (Options.PlayLock) {
    CheckBootScriptLock(Driver.ImageStart, Driver.ImageEnd, Options.LockBox);
  }
  if (Options.TryCommunicateBuffers) {
    CheckCommunicationBuffers();
  }
  if (Options.VolumeFile != NULL || Options.RecordCalls) {
    ReportDriverCalls(&Driver);
  }
  CheckOperationsDistinct(&Driver);
  CheckUnsupportedService(&Driver);
  CheckBootSignal(&Driver, Volume, Options.NoHobList);
  CheckNoTscTable();
  Finish();
}
