// The checks of the display policy record as the graphics output driver
// finds it: one record, on the image handle of a loaded boot-service driver
// (policy-protocol, driver-image), loaded from where the run put it
// (driver-source), laid out byte for byte (record-*), and its operations
// called through their slots (get-lid-state, unsupported-service).
#pragma once

#include "AppSupport.h"
#include "CheckOptions.h"
#include "Protocol/LoadedImage.h"

// What the checks learn about the driver and share.
typedef struct {
  EFI_HANDLE Handle;
  CONST UINT8 *Record;
  EFI_LOADED_IMAGE_PROTOCOL *Image;
  UINT64 ImageStart;
  UINT64 ImageEnd;
} DRIVER_VIEW;

extern "C" {

// With a load of the driver known (KnownLoad), the checks go on with the
// record on its handle even where the firmware holds more than one. FALSE
// when there is no record to go on with, or its image is not the driver's.
BOOLEAN FindDriver(OUT DRIVER_VIEW *Driver, IN EFI_HANDLE KnownLoad);
// OwnDevice is this application's disk; Volume the volume the run mounted.
VOID CheckDriverSource(IN CONST DRIVER_VIEW *Driver, IN CONST CHECK_OPTIONS *Options, IN EFI_HANDLE OwnDevice,
                       IN EFI_HANDLE Volume);
VOID CheckRecord(IN CONST DRIVER_VIEW *Driver);
VOID CheckOperationsDistinct(IN CONST DRIVER_VIEW *Driver);
VOID CheckGetLidState(IN CONST DRIVER_VIEW *Driver);
VOID CheckUnsupportedService(IN CONST DRIVER_VIEW *Driver);

}  // extern "C"
