#include "VolumeChecks.h"

#include "BootScriptChecks.h"
#include "CheckReport.h"
#include "DiskFiles.h"
#include "Pi/PiDxeServices.h"
#include "Pi/PiFirmwareVolume.h"
#include "Protocol/DevicePath.h"
#include "Protocol/FirmwareVolume2.h"
#include "ServiceRecorder.h"

// A driver entry here includes a TSC calibration whose timer never answers:
// its wait ends at its bound of timer reads, far below this.
#define DRIVER_ENTRY_LIMIT_MS 10000
// Larger alignments than this are not asked of a test volume.
#define MAX_VOLUME_ALIGNMENT 0x1000000ULL

// The volume in pages of its own at the base alignment its header asks for
// (at least a page); they stay allocated for the rest of boot, as the
// mounted volume is read in place.
static EFI_STATUS PlaceVolume(IN CONST UINT8 *File, IN UINT64 Size,
                              OUT EFI_PHYSICAL_ADDRESS *Base) {
  *Base = 0;
  if (Size < sizeof(EFI_FIRMWARE_VOLUME_HEADER)) {
    return EFI_VOLUME_CORRUPTED;
  }
  EFI_FIRMWARE_VOLUME_HEADER Header;
  memcpy(&Header, File, sizeof(Header));
  UINT64 Alignment = 1ULL << ((Header.Attributes & EFI_FVB2_ALIGNMENT) >> 16);
  if (Alignment < EFI_PAGE_SIZE) {
    Alignment = EFI_PAGE_SIZE;
  }
  if (Alignment > MAX_VOLUME_ALIGNMENT) {
    return EFI_UNSUPPORTED;
  }
  UINTN Pages = EFI_SIZE_TO_PAGES((UINTN)(Size + Alignment - EFI_PAGE_SIZE));
  EFI_PHYSICAL_ADDRESS Pool = 0;
  EFI_STATUS Status =
      AppBootServices->AllocatePages(AllocateAnyPages, EfiBootServicesData, Pages, &Pool);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  *Base = (Pool + Alignment - 1) & ~(Alignment - 1);
  memcpy((VOID *)*Base, File, (UINTN)Size);
  return EFI_SUCCESS;
}

// Reads the volume from this disk, hands it to the DXE core and runs the
// dispatcher, which loads and starts the drivers in it.
extern "C" BOOLEAN MountVolume(IN EFI_HANDLE Device, IN CONST CHAR16 *Name, IN CONST CHECK_OPTIONS *Options,
                           OUT EFI_HANDLE *Volume) {
  *Volume = NULL;
  UINT8 *File = NULL;
  UINT64 Size = 0;
  EFI_PHYSICAL_ADDRESS Base = 0;
  EFI_STATUS Status = ReadOwnFileToPool(Device, Name, &File, &Size);
  if (!EFI_ERROR(Status)) {
    Status = PlaceVolume(File, Size, &Base);
    AppBootServices->FreePool(File);
  }
  Report(!EFI_ERROR(Status), "volume-read");
  AppSerialWrite(" ");
  AppSerialWrite16(Name);
  DetailDecimal("size", Size);
  DetailHex("placed at", Base);
  DetailStatus("status", Status);
  EndReport();
  if (EFI_ERROR(Status)) {
    return FALSE;
  }

  EFI_DXE_SERVICES *DxeServices =
      (EFI_DXE_SERVICES *)FindConfigurationTable(&DXE_SERVICES_TABLE_GUID);
  if (DxeServices == NULL || DxeServices->Hdr.Signature != DXE_SERVICES_SIGNATURE) {
    Report(FALSE, "volume-processed");
    Detail("no DXE services table in the configuration table");
    EndReport();
    return FALSE;
  }
  Status = DxeServices->ProcessFirmwareVolume((CONST VOID *)Base, (UINTN)Size, Volume);
  VOID *Fv2 = NULL;
  EFI_STATUS Fv2Status = EFI_NOT_FOUND;
  if (!EFI_ERROR(Status) && *Volume != NULL) {
    Fv2Status = AppBootServices->HandleProtocol(*Volume, &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &Fv2);
  }
  BOOLEAN Passed = (BOOLEAN)(!EFI_ERROR(Status) && *Volume != NULL && !EFI_ERROR(Fv2Status));
  Report(Passed, "volume-processed");
  DetailStatus("ProcessFirmwareVolume", Status);
  DetailHex("handle", (UINT64)*Volume);
  DetailStatus("firmware volume protocol", Fv2Status);
  EndReport();
  if (!Passed) {
    return FALSE;
  }

  // The dispatcher starts the driver here, so its entry (the TSC calibration
  // with its wait included) is timed around the call, and what it asks of the
  // boot services is recorded. A recorder that cannot be put in place is
  // reported with the records, after the checks of the driver.
  RecorderInstall();
  if (Options->PlayLock && !BootScriptPrepare(Options->LockBox)) {
    return FALSE;
  }
  RecorderBeginPhase(RecorderPhaseEntry);
  UINT64 Before = AppReadTsc();
  Status = DxeServices->Dispatch();
  UINT64 Ticks = AppReadTsc() - Before;
  RecorderEndPhase();
  Report(Status == EFI_SUCCESS, "volume-dispatched");
  DetailStatus("Dispatch", Status);
  EndReport();
  UINT64 TicksPerMillisecond = AppTscTicksPerMillisecond();
  UINT64 Milliseconds = TicksPerMillisecond == 0 ? 0 : Ticks / TicksPerMillisecond;
  Report(TicksPerMillisecond != 0 && Milliseconds < DRIVER_ENTRY_LIMIT_MS, "driver-entry-time");
  DetailDecimal("ms", Milliseconds);
  DetailDecimal("limit", DRIVER_ENTRY_LIMIT_MS);
  EndReport();
  return (BOOLEAN)(Status == EFI_SUCCESS);
}

// The mounted volume as the firmware reads it, without the driver: each
// named file is a raw file whose contents are the bytes it was built from.
extern "C" VOID CheckVolumeFiles(IN EFI_HANDLE Volume, IN CONST CHECK_OPTIONS *Options,
                             IN EFI_HANDLE OwnDevice) {
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv2 = NULL;
  AppBootServices->HandleProtocol(Volume, &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, (VOID **)&Fv2);
  for (UINTN Index = 0; Index < Options->VolumeFileCount; Index++) {
    CONST VOLUME_FILE *Wanted = &Options->VolumeFiles[Index];
    UINT8 *Expected = NULL;
    UINT64 ExpectedSize = 0;
    EFI_STATUS DiskStatus =
        ReadOwnFileToPool(OwnDevice, Wanted->DiskFile, &Expected, &ExpectedSize);
    VOID *Contents = NULL;
    UINTN Size = 0;
    EFI_FV_FILETYPE Type = 0;
    EFI_FV_FILE_ATTRIBUTES Attributes = 0;
    UINT32 Authentication = 0;
    EFI_STATUS Status = EFI_NOT_FOUND;
    if (Fv2 != NULL) {
      Status =
          Fv2->ReadFile(Fv2, &Wanted->Name, &Contents, &Size, &Type, &Attributes, &Authentication);
    }
    BOOLEAN Passed =
        (BOOLEAN)(!EFI_ERROR(DiskStatus) && Status == EFI_SUCCESS && Contents != NULL &&
                  Type == EFI_FV_FILETYPE_RAW && Size == ExpectedSize &&
                  AppBytesEqual(Contents, Expected, Size));
    // One line per file: volume-file-1, volume-file-2, ...
    CHAR8 Name[] = "volume-file-0";
    Name[sizeof(Name) - 2] = (CHAR8)('1' + Index);
    Report(Passed, Name);
    DetailGuid("file", &Wanted->Name);
    DetailStatus("ReadFile", Status);
    DetailDecimal("type", Type);
    DetailDecimal("size", Size);
    DetailText16("expected", Wanted->DiskFile);
    DetailDecimal("size", ExpectedSize);
    if (EFI_ERROR(DiskStatus)) {
      DetailStatus("-- not read from the disk:", DiskStatus);
    }
    EndReport();
    FreeIfSet(Contents);
    FreeIfSet(Expected);
  }
}

// The firmware names a volume in its device path by the name its extended
// header gives it.
extern "C" VOID CheckVolumeName(IN EFI_HANDLE Volume, IN CONST EFI_GUID *Expected) {
  EFI_DEVICE_PATH_PROTOCOL *Path = NULL;
  EFI_STATUS Status =
      AppBootServices->HandleProtocol(Volume, &EFI_DEVICE_PATH_PROTOCOL_GUID, (VOID **)&Path);
  CONST EFI_GUID *Found = NULL;
  CONST EFI_DEVICE_PATH_PROTOCOL *Node = Path;
  for (UINTN Nodes = 0; !EFI_ERROR(Status) && Node != NULL && !IsDevicePathEnd(Node) && Nodes < 64;
       Nodes++) {
    if (Node->Type == MEDIA_DEVICE_PATH && Node->SubType == MEDIA_PIWG_FW_VOL_DP &&
        DevicePathNodeLength(Node) == sizeof(MEDIA_FW_VOL_DEVICE_PATH)) {
      Found = &((CONST MEDIA_FW_VOL_DEVICE_PATH *)Node)->FvName;
      break;
    }
    if (DevicePathNodeLength(Node) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      break;
    }
    Node = NextDevicePathNode(Node);
  }
  Report(Found != NULL && AppGuidEqual(Found, Expected), "volume-name");
  if (Found != NULL) {
    DetailGuid("device path names", Found);
  } else {
    DetailStatus("no firmware volume node in the device path:", Status);
  }
  DetailGuid("expected", Expected);
  EndReport();
}

// The firmware's dispatcher started the driver from a volume of its own: the
// volume the loaded image names holds the driver's file, of the type built
// into the image.
extern "C" VOID CheckBuiltInFile(IN CONST DRIVER_VIEW *Driver, IN CONST CHECK_OPTIONS *Options) {
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv2 = NULL;
  EFI_STATUS Status = AppBootServices->HandleProtocol(Driver->Image->DeviceHandle, &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID,
                                                      (VOID **)&Fv2);
  VOID *Contents = NULL;
  UINTN Size = 0;
  EFI_FV_FILETYPE Type = 0;
  EFI_FV_FILE_ATTRIBUTES Attributes = 0;
  UINT32 Authentication = 0;
  if (!EFI_ERROR(Status)) {
    Status = Fv2->ReadFile(Fv2, &Options->DriverFileName, &Contents, &Size, &Type, &Attributes, &Authentication);
  }
  Report(!EFI_ERROR(Status) && Type == Options->DriverFileType, "driver-file");
  DetailGuid("file", &Options->DriverFileName);
  DetailStatus("ReadFile", Status);
  DetailDecimal("type", Type);
  DetailDecimal("expected", Options->DriverFileType);
  DetailDecimal("size", Size);
  EndReport();
  FreeIfSet(Contents);
}
