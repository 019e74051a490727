// The checks of the firmware volume that holds the driver: in the volume
// ways a file of this disk handed to the DXE core and dispatched, the
// driver's entry timed and its calls recorded (volume-read,
// volume-processed, volume-dispatched, driver-entry-time); then, there or in
// the firmware's own volume, the volume's name and files as the firmware
// reads them back (volume-name, volume-file-N, driver-file).
#pragma once

#include "AppSupport.h"
#include "CheckOptions.h"
#include "PolicyRecordChecks.h"

extern "C" {

// Reads Name from Device (this application's disk), has the DXE core process
// it and runs the dispatcher; with -lockbox, the platform's lock is prepared
// first. FALSE when the volume could not be read, processed or dispatched;
// Volume is its handle.
BOOLEAN MountVolume(IN EFI_HANDLE Device, IN CONST CHAR16 *Name, IN CONST CHECK_OPTIONS *Options,
                    OUT EFI_HANDLE *Volume);
VOID CheckVolumeFiles(IN EFI_HANDLE Volume, IN CONST CHECK_OPTIONS *Options, IN EFI_HANDLE OwnDevice);
VOID CheckVolumeName(IN EFI_HANDLE Volume, IN CONST EFI_GUID *Expected);
// The driver's own file in the firmware's volume, of the type built in.
VOID CheckBuiltInFile(IN CONST DRIVER_VIEW *Driver, IN CONST CHECK_OPTIONS *Options);

}  // extern "C"
