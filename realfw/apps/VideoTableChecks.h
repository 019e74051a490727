// The checks of GetVideoTable called through the record's slot, each call a
// phase of the service record: no table where no volume holds one
// (video-table), or exactly the bytes of a file on this disk, in a pool
// buffer of the caller's, a new one on a second call, both for the caller to
// free (video-table, video-table-memory, video-table-second-call,
// video-table-freed).
#pragma once

#include "AppSupport.h"
#include "CheckOptions.h"
#include "PolicyRecordChecks.h"

extern "C" {

VOID CheckNoVideoTable(IN CONST DRIVER_VIEW *Driver);
// The table must be Options->VideoTableFile of OwnDevice, this application's disk.
VOID CheckVideoTableBytes(IN CONST DRIVER_VIEW *Driver, IN CONST CHECK_OPTIONS *Options, IN EFI_HANDLE OwnDevice);

}  // extern "C"
