#include "VideoTableChecks.h"

#include "CheckReport.h"
#include "DisplayPolicyProtocol.h"
#include "DiskFiles.h"
#include "ServiceRecorder.h"

static DISPLAY_POLICY_GET_VIDEO_TABLE VideoTableSlot(CONST DRIVER_VIEW *Driver) {
  DISPLAY_POLICY_GET_VIDEO_TABLE Operation;
  memcpy(&Operation, Driver->Record + 16, sizeof(Operation));
  return Operation;
}

#define UNTOUCHED_TABLE ((VOID *)0x0BADC0DE0BADC0DEULL)
#define UNTOUCHED_SIZE 0xA5A5A5A5U

static VOID DetailTableCall(EFI_STATUS Status, VOID *Table, UINT32 Size) {
  DetailStatus("", Status);
  DetailHex("table", (UINT64)Table);
  DetailDecimal("size", Size);
}

// No volume of this machine holds a video table: EFI_NOT_FOUND, and both
// outputs written even so.
extern "C" VOID CheckNoVideoTable(IN CONST DRIVER_VIEW *Driver) {
  VOID *Table = UNTOUCHED_TABLE;
  UINT32 Size = UNTOUCHED_SIZE;
  RecorderBeginPhase(RecorderPhaseVideoTable);
  EFI_STATUS Status = VideoTableSlot(Driver)(&Table, &Size);
  RecorderEndPhase();
  BOOLEAN NotFound = (BOOLEAN)(Status == EFI_NOT_FOUND && Table == NULL && Size == 0);
  Report(NotFound, "video-table");
  DetailTableCall(Status, Table, Size);
  if (!NotFound) {
    Detail("-- expected EFI_NOT_FOUND with no table and size 0");
  }
  EndReport();
  if (!EFI_ERROR(Status) && Table != NULL && Table != UNTOUCHED_TABLE) {
    AppBootServices->FreePool(Table);
  }
}

extern "C" VOID CheckVideoTableBytes(IN CONST DRIVER_VIEW *Driver, IN CONST CHECK_OPTIONS *Options,
                                    IN EFI_HANDLE OwnDevice) {
  UINT8 *Expected = NULL;
  UINT64 ExpectedSize = 0;
  EFI_STATUS Status =
      ReadOwnFileToPool(OwnDevice, Options->VideoTableFile, &Expected, &ExpectedSize);
  if (EFI_ERROR(Status)) {
    Report(FALSE, "video-table");
    DetailText16("cannot read the expected table", Options->VideoTableFile);
    DetailStatus("", Status);
    EndReport();
    return;
  }

  VOID *Table = UNTOUCHED_TABLE;
  UINT32 Size = UNTOUCHED_SIZE;
  RecorderBeginPhase(RecorderPhaseVideoTable);
  Status = VideoTableSlot(Driver)(&Table, &Size);
  RecorderEndPhase();
  BOOLEAN Returned = (BOOLEAN)(Status == EFI_SUCCESS && Table != NULL && Table != UNTOUCHED_TABLE);
  BOOLEAN Same =
      (BOOLEAN)(Returned && Size == ExpectedSize && AppBytesEqual(Table, Expected, Size));
  Report(Same, "video-table");
  DetailTableCall(Status, Table, Size);
  DetailText16("expected", Options->VideoTableFile);
  DetailDecimal("size", ExpectedSize);
  if (Returned && !Same) {
    Detail("-- contents differ");
  }
  EndReport();

  if (Returned) {
    BOOLEAN Pool = InMemoryOfType(Table, Size > 0 ? Size : 1, EfiBootServicesData);
    Report(Pool, "video-table-memory");
    Detail(Pool ? "boot services data" : "not in boot services data");
    EndReport();

    // A second call reads the file anew into a buffer of its own.
    VOID *Again = UNTOUCHED_TABLE;
    UINT32 AgainSize = UNTOUCHED_SIZE;
    RecorderBeginPhase(RecorderPhaseVideoTable);
    EFI_STATUS AgainStatus = VideoTableSlot(Driver)(&Again, &AgainSize);
    RecorderEndPhase();
    BOOLEAN AgainReturned =
        (BOOLEAN)(AgainStatus == EFI_SUCCESS && Again != NULL && Again != UNTOUCHED_TABLE);
    Report(AgainReturned && Again != Table && AgainSize == Size &&
               AppBytesEqual(Again, Expected, Size),
           "video-table-second-call");
    DetailTableCall(AgainStatus, Again, AgainSize);
    EndReport();

    // Both buffers are the caller's to give back.
    EFI_STATUS FreeStatus = AppBootServices->FreePool(Table);
    EFI_STATUS AgainFreeStatus = AgainReturned ? AppBootServices->FreePool(Again) : EFI_NOT_STARTED;
    Report(FreeStatus == EFI_SUCCESS && AgainFreeStatus == EFI_SUCCESS, "video-table-freed");
    DetailStatus("FreePool", FreeStatus);
    DetailStatus("and", AgainFreeStatus);
    EndReport();
  }
  AppBootServices->FreePool(Expected);
}
