#include "PolicyRecordChecks.h"

#include "CheckReport.h"
#include "DisplayPolicyProtocol.h"
#include "Protocol/DevicePath.h"

#define EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER 11

static BOOLEAN AllZero(CONST UINT8 *Bytes, UINTN Length) {
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Bytes[Index] != 0) {
      return FALSE;
    }
  }
  return TRUE;
}

static BOOLEAN ImageSubsystem(CONST UINT8 *Base, UINT64 Size, UINT16 *Subsystem) {
  if (Size < 0x40 || Base[0] != 'M' || Base[1] != 'Z') {
    return FALSE;
  }
  UINT32 PeOffset = ReadUint32(Base + 0x3C);
  // Signature, 20-byte file header, optional header up to Subsystem.
  if ((UINT64)PeOffset + 4 + 20 + 70 > Size || ReadUint32(Base + PeOffset) != 0x00004550) {
    return FALSE;
  }
  CONST UINT8 *Optional = Base + PeOffset + 4 + 20;
  if ((UINT16)(Optional[0] | (Optional[1] << 8)) != 0x20B) {  // PE32+
    return FALSE;
  }
  *Subsystem = (UINT16)(Optional[68] | (Optional[69] << 8));
  return TRUE;
}

// With a load of the driver known, the checks go on with the record on its
// handle even where the firmware holds more than one.
extern "C" BOOLEAN FindDriver(OUT DRIVER_VIEW *Driver, IN EFI_HANDLE KnownLoad) {
  memset(Driver, 0, sizeof(*Driver));
  UINTN Count = 0;
  EFI_HANDLE *Handles = NULL;
  EFI_STATUS Status = AppBootServices->LocateHandleBuffer(ByProtocol, &DISPLAY_POLICY_PROTOCOL_GUID,
                                                          NULL, &Count, &Handles);
  VOID *Interface = NULL;
  VOID *Located = NULL;
  EFI_STATUS LocateStatus = EFI_NOT_FOUND;
  if (!EFI_ERROR(Status) && Count == 1) {
    Driver->Handle = Handles[0];
    AppBootServices->HandleProtocol(Driver->Handle, &DISPLAY_POLICY_PROTOCOL_GUID, &Interface);
    LocateStatus = AppBootServices->LocateProtocol(&DISPLAY_POLICY_PROTOCOL_GUID, NULL, &Located);
  }
  FreeIfSet(Handles);
  BOOLEAN Passed = (BOOLEAN)(!EFI_ERROR(Status) && Count == 1 && Interface != NULL &&
                             !EFI_ERROR(LocateStatus) && Located == Interface);
  if (!Passed && KnownLoad != NULL &&
      !EFI_ERROR(AppBootServices->HandleProtocol(KnownLoad, &DISPLAY_POLICY_PROTOCOL_GUID, &Interface))) {
    Driver->Handle = KnownLoad;
  } else if (!Passed) {
    Interface = NULL;
  }
  Report(Passed, "policy-protocol");
  DetailDecimal("handles", Count);
  DetailHex("record at", (UINT64)Interface);
  DetailHex("LocateProtocol", (UINT64)Located);
  DetailStatus("status", Status);
  if (!Passed && Interface != NULL) {
    Detail("-- the checks go on with the record on the known load's handle");
  }
  EndReport();
  if (Interface == NULL) {
    return FALSE;
  }
  Driver->Record = (CONST UINT8 *)Interface;

  // The record's handle is the image handle the driver was started with;
  // an image whose entry failed would have been unloaded from it.
  Status = AppBootServices->HandleProtocol(Driver->Handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                           (VOID **)&Driver->Image);
  UINT16 Subsystem = 0;
  Passed = (BOOLEAN)(!EFI_ERROR(Status) && Driver->Image != NULL);
  if (Passed) {
    Driver->ImageStart = (UINT64)Driver->Image->ImageBase;
    Driver->ImageEnd = Driver->ImageStart + Driver->Image->ImageSize;
    Passed = (BOOLEAN)(Driver->Handle != AppImageHandle && Driver->Image->ImageBase != NULL &&
                       Driver->Image->ImageSize > 0 &&
                       Driver->Image->ImageCodeType == EfiBootServicesCode &&
                       Driver->Image->ImageDataType == EfiBootServicesData &&
                       ImageSubsystem((CONST UINT8 *)Driver->Image->ImageBase,
                                      Driver->Image->ImageSize, &Subsystem) &&
                       Subsystem == EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER);
  }
  Report(Passed, "driver-image");
  if (Driver->Image != NULL) {
    DetailHex("base", Driver->ImageStart);
    DetailHex("size", Driver->Image->ImageSize);
    DetailDecimal("code type", Driver->Image->ImageCodeType);
    DetailDecimal("data type", Driver->Image->ImageDataType);
    DetailDecimal("subsystem", Subsystem);
  } else {
    DetailStatus("no loaded image protocol on the record's handle:", Status);
  }
  EndReport();
  return Passed;
}

// Where the firmware says the driver image came from.
extern "C" VOID CheckDriverSource(IN CONST DRIVER_VIEW *Driver, IN CONST CHECK_OPTIONS *Options,
                              IN EFI_HANDLE OwnDevice, IN EFI_HANDLE Volume) {
  CONST EFI_DEVICE_PATH_PROTOCOL *Node = Driver->Image->FilePath;
  if (Options->DriverOnDisk != NULL) {
    // The shell's load: the file path node that names the file, on the same
    // disk as this application.
    CONST CHAR16 *LastName = NULL;
    for (UINTN Nodes = 0; Node != NULL && !IsDevicePathEnd(Node) && Nodes < 64; Nodes++) {
      if (Node->Type == MEDIA_DEVICE_PATH && Node->SubType == MEDIA_FILEPATH_DP) {
        LastName = ((CONST FILEPATH_DEVICE_PATH *)Node)->PathName;
      }
      if (DevicePathNodeLength(Node) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
        break;
      }
      Node = NextDevicePathNode(Node);
    }
    BOOLEAN Passed = (BOOLEAN)(Driver->Image->DeviceHandle == OwnDevice && LastName != NULL &&
                               AppStrEndsWithNoCase16(LastName, Options->DriverOnDisk));
    Report(Passed, "driver-source");
    Detail(Driver->Image->DeviceHandle == OwnDevice ? "this disk," : "another device,");
    if (LastName != NULL) {
      DetailText16("file", LastName);
    } else {
      Detail("no file path node");
    }
    EndReport();
    return;
  }
  // The dispatcher: the volume's handle, and one firmware file node naming
  // the driver's file.
  BOOLEAN FileNode =
      (BOOLEAN)(Node != NULL && Node->Type == MEDIA_DEVICE_PATH &&
                Node->SubType == MEDIA_PIWG_FW_FILE_DP &&
                DevicePathNodeLength(Node) == sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH));
  CONST EFI_GUID *FileName =
      FileNode ? &((CONST MEDIA_FW_VOL_FILEPATH_DEVICE_PATH *)Node)->FvFileName : NULL;
  BOOLEAN Passed = (BOOLEAN)(Driver->Image->DeviceHandle == Volume && FileNode &&
                             AppGuidEqual(FileName, &Options->DriverFileName) &&
                             IsDevicePathEnd(NextDevicePathNode(Node)));
  Report(Passed, "driver-source");
  Detail(Driver->Image->DeviceHandle != Volume ? "another device,"
         : Options->BuiltIn                     ? "a volume of the firmware image,"
                                                : "the mounted volume,");
  if (FileNode) {
    DetailGuid("file", FileName);
  } else {
    Detail("no firmware file node");
  }
  EndReport();
}

static BOOLEAN InImage(CONST DRIVER_VIEW *Driver, UINT64 Address) {
  return (BOOLEAN)(Address >= Driver->ImageStart && Address < Driver->ImageEnd);
}

static UINT64 Slot(CONST DRIVER_VIEW *Driver, UINTN Offset) {
  return ReadUint64(Driver->Record + Offset);
}

static VOID ReportOperation(CONST DRIVER_VIEW *Driver, CONST CHAR8 *Name, UINTN Offset) {
  UINT64 Address = Slot(Driver, Offset);
  Report(InImage(Driver, Address), Name);
  DetailHex("", Address);
  if (InImage(Driver, Address)) {
    DetailHex("image offset", Address - Driver->ImageStart);
  } else {
    Detail("outside the driver image");
  }
  EndReport();
}

extern "C" VOID CheckRecord(IN CONST DRIVER_VIEW *Driver) {
  CONST UINT8 *Record = Driver->Record;
  BOOLEAN Pool = InMemoryOfType(Record, sizeof(DISPLAY_POLICY_PROTOCOL), EfiBootServicesData);
  BOOLEAN Inside = InImage(Driver, (UINT64)Record);
  Report(Pool && !Inside, "record-memory");
  Detail(Pool ? "boot services data," : "not in boot services data,");
  Detail(Inside ? "inside the image" : "outside the image");
  EndReport();

  UINT32 Revision = ReadUint32(Record + 0);
  Report(Revision == DISPLAY_POLICY_PROTOCOL_REVISION, "record-revision");
  DetailDecimal("", Revision);
  EndReport();

  Report(AllZero(Record + 4, 4), "record-alignment");
  DetailHex("bytes 4..7", ReadUint32(Record + 4));
  EndReport();

  ReportOperation(Driver, "record-get-lid-state", 8);
  ReportOperation(Driver, "record-get-video-table", 16);
  ReportOperation(Driver, "record-unsupported-service", 24);

  Report(AllZero(Record + 32, 16), "record-reserved-guid");
  DetailGuid("", (CONST EFI_GUID *)(Record + 32));
  EndReport();
}

// Distinct operations in the three slots.
extern "C" VOID CheckOperationsDistinct(IN CONST DRIVER_VIEW *Driver) {
  UINT64 LidState = Slot(Driver, 8);
  UINT64 VideoTable = Slot(Driver, 16);
  UINT64 Unsupported = Slot(Driver, 24);
  Report(LidState != VideoTable && LidState != Unsupported && VideoTable != Unsupported,
         "record-operations-distinct");
  EndReport();
}

// The operations are called through the slots as the graphics output driver
// does; each slot's behaviour shows that the operations are in order.
static DISPLAY_POLICY_GET_LID_STATE LidStateSlot(CONST DRIVER_VIEW *Driver) {
  DISPLAY_POLICY_GET_LID_STATE Operation;
  memcpy(&Operation, Driver->Record + 8, sizeof(Operation));
  return Operation;
}

extern "C" VOID CheckGetLidState(IN CONST DRIVER_VIEW *Driver) {
  // The lid state between two guards: exactly its 32 bits may change.
  static constexpr UINT32 Starts[2] = {0xA5A5A5A5, 0};
  BOOLEAN Passed = TRUE;
  volatile UINT32 Words[3];
  EFI_STATUS Status = EFI_SUCCESS;
  for (UINTN Round = 0; Round < 2 && Passed; Round++) {
    Words[0] = 0x5A5A5A5A;
    Words[1] = Starts[Round];
    Words[2] = 0x5A5A5A5A;
    Status = LidStateSlot(Driver)((UINT32 *)&Words[1]);
    Passed = (BOOLEAN)(Status == EFI_SUCCESS && Words[1] == 1 && Words[0] == 0x5A5A5A5A &&
                       Words[2] == 0x5A5A5A5A);
  }
  Report(Passed, "get-lid-state");
  DetailStatus("", Status);
  DetailHex("lid", Words[1]);
  DetailHex("guards", Words[0]);
  DetailHex("and", Words[2]);
  EndReport();
}

extern "C" VOID CheckUnsupportedService(IN CONST DRIVER_VIEW *Driver) {
  DISPLAY_POLICY_UNSUPPORTED_SERVICE Operation;
  memcpy(&Operation, Driver->Record + 24, sizeof(Operation));
  EFI_STATUS Plain = Operation();
  // It examines no argument, so a caller may pass any.
  typedef EFI_STATUS(EFIAPI * WITH_ARGUMENTS)(VOID *, VOID *, UINTN, UINTN);
  WITH_ARGUMENTS WithArguments;
  memcpy(&WithArguments, &Operation, sizeof(WithArguments));
  EFI_STATUS Garbage = WithArguments(NULL, (VOID *)0x1, ~(UINTN)0, 0x5A5A5A5A);
  Report(Plain == EFI_UNSUPPORTED && Garbage == EFI_UNSUPPORTED, "unsupported-service");
  DetailStatus("", Plain);
  DetailStatus("with arguments", Garbage);
  EndReport();
}
