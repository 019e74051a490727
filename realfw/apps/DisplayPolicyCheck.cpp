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
#include "AppSupport.h"
#include "DisplayPolicyProtocol.h"
#include "Guid/FileInfo.h"
#include "Guid/GlobalVariable.h"
#include "Guid/HobList.h"
#include "Guid/TscFrequencyTable.h"
#include "Pi/PiDxeServices.h"
#include "Pi/PiFirmwareVolume.h"
#include "Pi/PiHob.h"
#include "Protocol/DevicePath.h"
#include "Protocol/FirmwareVolume2.h"
#include "Protocol/LoadedImage.h"
#include "Protocol/Pcd.h"
#include "Protocol/MemoryMappedDevicePath.h"
#include "Protocol/ShellParameters.h"
#include "Protocol/SimpleFileSystem.h"
#include "BootScriptChecks.h"
#include "CheckReport.h"
#include "DiskFiles.h"
#include "RuntimeBindingChecks.h"
#include "ServiceRecorder.h"
#include "SmmLoadChecks.h"

#define EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER 11

#define MAX_VOLUME_FILES 4
#define MAX_MODULE_VARIABLES SMM_STATE_PROBE_MAX_VARIABLES
// A driver entry here includes a TSC calibration whose timer never answers:
// its wait ends at its bound of timer reads, far below this.
#define DRIVER_ENTRY_LIMIT_MS 10000
// Larger alignments than this are not asked of a test volume.
#define MAX_VOLUME_ALIGNMENT 0x1000000ULL

typedef struct {
  EFI_GUID Name;
  CONST CHAR16 *DiskFile;
} VOLUME_FILE;

typedef struct {
  CONST CHAR16 *DriverOnDisk;
  BOOLEAN HaveLoadStatus;
  UINT64 LoadStatus;
  CONST CHAR16 *VolumeFile;
  BOOLEAN HaveDriverFileName;
  EFI_GUID DriverFileName;  // with -driver-in-volume or -built-in
  BOOLEAN BuiltIn;
  BOOLEAN HaveDriverFileType;
  UINT64 DriverFileType;
  VOLUME_FILE VolumeFiles[MAX_VOLUME_FILES];
  UINTN VolumeFileCount;
  BOOLEAN HaveVolumeName;
  EFI_GUID VolumeName;
  CONST CHAR16 *VideoTableFile;
  BOOLEAN ExpectNoVideoTable;
  BOOLEAN LockedBeforeLoad;
  BOOLEAN PlayLock;
  LOCK_BOX_KIND LockBox;
  BOOLEAN TryCommunicateBuffers;
  BOOLEAN LockDouble;
  BOOLEAN SmmLoads;
  MODULE_VARIABLE Variables[MAX_MODULE_VARIABLES];
  UINTN VariableCount;
  BOOLEAN Registry;
  BOOLEAN RegistryFirst;
  CONST CHAR16 *BootServicesDriver;
  CONST CHAR16 *RuntimeDriver;
  BOOLEAN Refused;
  BOOLEAN SecureBoot;
  BOOLEAN NoHobList;
  BOOLEAN NoPcd;
  BOOLEAN RecordCalls;
} CHECK_OPTIONS;

// What the checks learn about the driver and share.
typedef struct {
  EFI_HANDLE Handle;
  CONST UINT8 *Record;
  EFI_LOADED_IMAGE_PROTOCOL *Image;
  UINT64 ImageStart;
  UINT64 ImageEnd;
} DRIVER_VIEW;

// "DPD-PROTOCOLS <what> <GUID>...": the protocols on a handle in the order
// the firmware gives them, for the harness to set beside the simulator's;
// "DPD-PROTOCOLS <what> error <status>" when the firmware gives none.
static VOID WriteProtocolsLine(CONST CHAR8 *What, EFI_HANDLE Handle) {
  EFI_GUID **Protocols = NULL;
  UINTN Count = 0;
  EFI_STATUS Status = AppBootServices->ProtocolsPerHandle(Handle, &Protocols, &Count);
  AppSerialWrite("\r\nDPD-PROTOCOLS ");
  AppSerialWrite(What);
  if (EFI_ERROR(Status)) {
    AppSerialWrite(" error ");
    RecorderWriteStatusName(Status);
  }
  for (UINTN Index = 0; !EFI_ERROR(Status) && Index < Count; Index++) {
    AppSerialWrite(" ");
    AppSerialWriteGuid(Protocols[Index]);
  }
  AppSerialWrite("\r\n");
  if (!EFI_ERROR(Status) && Protocols != NULL) {
    AppBootServices->FreePool(Protocols);
  }
}

static VOID WriteHexByte(UINT8 Value) {
  static constexpr CHAR8 Digits[] = "0123456789ABCDEF";
  CHAR8 Text[3] = {Digits[Value >> 4], Digits[Value & 0xF], 0};
  AppSerialWrite(Text);
}

// "DPD-DEVICE-PATH <what> <node>...": the shape of a device path, each node
// as TT/SS (type and subtype), with the GUID of a firmware volume or file
// node and the memory type of a memory-mapped one; addresses are left out,
// as they differ between any two machines. "none" for no path.
static VOID WriteDevicePathLine(CONST CHAR8 *What, CONST EFI_DEVICE_PATH_PROTOCOL *Path) {
  AppSerialWrite("\r\nDPD-DEVICE-PATH ");
  AppSerialWrite(What);
  if (Path == NULL) {
    AppSerialWrite(" none");
  }
  for (UINTN Nodes = 0; Path != NULL && Nodes < 64; Nodes++) {
    UINT16 Length = DevicePathNodeLength(Path);
    AppSerialWrite(" ");
    WriteHexByte(Path->Type);
    AppSerialWrite("/");
    WriteHexByte(Path->SubType);
    if (Path->Type == MEDIA_DEVICE_PATH &&
        (Path->SubType == MEDIA_PIWG_FW_FILE_DP || Path->SubType == MEDIA_PIWG_FW_VOL_DP) &&
        Length == sizeof(MEDIA_FW_VOL_DEVICE_PATH)) {
      AppSerialWrite(":");
      AppSerialWriteGuid(&((CONST MEDIA_FW_VOL_DEVICE_PATH *)Path)->FvName);
    } else if (Path->Type == HARDWARE_DEVICE_PATH && Path->SubType == HW_MEMMAP_DP &&
               Length == sizeof(MEMMAP_DEVICE_PATH)) {
      UINT32 MemoryType;
      memcpy(&MemoryType, (CONST UINT8 *)Path + offsetof(MEMMAP_DEVICE_PATH, MemoryType),
             sizeof(MemoryType));
      AppSerialWrite(":");
      RecorderWriteMemoryType(MemoryType);
    }
    if (Path->Type == END_DEVICE_PATH_TYPE || Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      break;
    }
    Path = NextDevicePathNode(Path);
  }
  AppSerialWrite("\r\n");
}

static VOID WriteDevicePathOf(CONST CHAR8 *What, EFI_HANDLE Handle, CONST EFI_GUID *Protocol) {
  EFI_DEVICE_PATH_PROTOCOL *Path = NULL;
  if (EFI_ERROR(AppBootServices->HandleProtocol(Handle, Protocol, (VOID **)&Path))) {
    Path = NULL;
  }
  WriteDevicePathLine(What, Path);
}

// "DPD-FACT <name> <value>": what the machine shows the driver.
static VOID WriteFact(CONST CHAR8 *Name, UINT64 Value) {
  AppSerialWrite("\r\nDPD-FACT ");
  AppSerialWrite(Name);
  AppSerialWrite(" ");
  AppSerialWriteHex(Value);
  AppSerialWrite("\r\n");
}

// A dword of bus 0's configuration space through ports 0xCF8/0xCFC, with
// interrupts off so that no firmware timer moves the address in between.
static UINT32 PciConfigRead32(UINT8 Device, UINT8 Function, UINT8 Register) {
  UINT32 Address = 0x80000000U | ((UINT32)Device << 11) | ((UINT32)Function << 8) | (Register & 0xFCU);
  UINT64 Flags;
  UINT32 Value;
  __asm__ __volatile__("pushfq; popq %0; cli" : "=r"(Flags) : : "memory");
  __asm__ __volatile__("outl %0, %w1" : : "a"(Address), "Nd"((UINT16)0xCF8));
  __asm__ __volatile__("inl %w1, %0" : "=a"(Value) : "Nd"((UINT16)0xCFC));
  if ((Flags & 0x200) != 0) {
    __asm__ __volatile__("sti" : : : "memory");
  }
  return Value;
}

static UINT8 PortRead8(UINT16 Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

static BOOLEAN AllZero(CONST UINT8 *Bytes, UINTN Length) {
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Bytes[Index] != 0) {
      return FALSE;
    }
  }
  return TRUE;
}

static VOID FreeIfSet(VOID *Buffer) {
  if (Buffer != NULL) {
    AppBootServices->FreePool(Buffer);
  }
}

// "GUID=FILE"; FILE points into Text.
static BOOLEAN ParseVolumeFile(CONST CHAR16 *Text, VOLUME_FILE *File) {
  CHAR16 Guid[37];
  for (UINTN Index = 0; Index < 36; Index++) {
    if (Text[Index] == 0) {
      return FALSE;
    }
    Guid[Index] = Text[Index];
  }
  Guid[36] = 0;
  if (Text[36] != u'=' || Text[37] == 0 || !AppParseGuid16(Guid, &File->Name)) {
    return FALSE;
  }
  File->DiskFile = &Text[37];
  return TRUE;
}

// "NAME=RVA".
static BOOLEAN ParseModuleVariable(CONST CHAR16 *Text, MODULE_VARIABLE *Variable) {
  UINTN Equals = 0;
  while (Text[Equals] != 0 && Text[Equals] != u'=' && Equals + 1 < MODULE_VARIABLE_NAME_LENGTH) {
    Variable->Name[Equals] = Text[Equals];
    Equals++;
  }
  Variable->Name[Equals] = 0;
  UINT64 Rva = 0;
  if (Equals == 0 || Text[Equals] != u'=' || !AppParseNumber16(&Text[Equals + 1], &Rva) || Rva > 0xFFFFFFFFULL) {
    return FALSE;
  }
  Variable->Rva = (UINT32)Rva;
  return TRUE;
}

#define MAX_ARGUMENTS 64
#define MAX_LOAD_OPTION_CHARS 1024

typedef struct {
  UINTN Argc;
  CHAR16 **Argv;
} ARGUMENTS;

// The shell's parameters, or else the load options split at spaces (the
// first word the image's own name, as the shell gives it).
static EFI_STATUS GetArguments(OUT ARGUMENTS *Parameters) {
  static CHAR16 Text[MAX_LOAD_OPTION_CHARS + 1];
  static CHAR16 *Words[MAX_ARGUMENTS];
  EFI_SHELL_PARAMETERS_PROTOCOL *Shell = NULL;
  EFI_STATUS Status =
      AppBootServices->HandleProtocol(AppImageHandle, &EFI_SHELL_PARAMETERS_PROTOCOL_GUID, (VOID **)&Shell);
  if (!EFI_ERROR(Status)) {
    Parameters->Argc = Shell->Argc;
    Parameters->Argv = Shell->Argv;
    return EFI_SUCCESS;
  }
  EFI_LOADED_IMAGE_PROTOCOL *Self = NULL;
  Status = AppBootServices->HandleProtocol(AppImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (VOID **)&Self);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINTN Chars = Self->LoadOptionsSize / sizeof(CHAR16);
  if (Self->LoadOptions == NULL || Chars == 0 || Chars > MAX_LOAD_OPTION_CHARS) {
    return EFI_NOT_FOUND;
  }
  memcpy(Text, Self->LoadOptions, Chars * sizeof(CHAR16));
  Text[Chars] = 0;
  UINTN Count = 0;
  for (UINTN Index = 0; Index < Chars && Text[Index] != 0;) {
    if (Text[Index] == u' ') {
      Text[Index++] = 0;
      continue;
    }
    if (Count == MAX_ARGUMENTS) {
      return EFI_BUFFER_TOO_SMALL;
    }
    Words[Count++] = &Text[Index];
    while (Index < Chars && Text[Index] != 0 && Text[Index] != u' ') {
      Index++;
    }
  }
  Parameters->Argc = Count;
  Parameters->Argv = Words;
  return EFI_SUCCESS;
}

static BOOLEAN ParseOptions(OUT CHECK_OPTIONS *Options) {
  memset(Options, 0, sizeof(*Options));
  ARGUMENTS Arguments;
  ARGUMENTS *Parameters = &Arguments;
  EFI_STATUS Status = GetArguments(Parameters);
  if (EFI_ERROR(Status)) {
    Report(FALSE, "arguments");
    DetailStatus("neither shell parameters nor load options on the image handle:", Status);
    EndReport();
    return FALSE;
  }
  CONST CHAR8 *Problem = NULL;
  for (UINTN Index = 1; Index < Parameters->Argc && Problem == NULL; Index++) {
    CONST CHAR16 *Name = Parameters->Argv[Index];
    CONST CHAR16 *Value = (Index + 1 < Parameters->Argc) ? Parameters->Argv[Index + 1] : NULL;
    if (AppStrEqualNoCase16(Name, u"-no-video-table")) {
      Options->ExpectNoVideoTable = TRUE;
      continue;
    }
    if (AppStrEqualNoCase16(Name, u"-locked")) {
      Options->LockedBeforeLoad = TRUE;
      continue;
    }
    if (AppStrEqualNoCase16(Name, u"-communicate-buffers")) {
      Options->TryCommunicateBuffers = TRUE;
      continue;
    }
    if (AppStrEqualNoCase16(Name, u"-lock-double")) {
      Options->LockDouble = TRUE;
      continue;
    }
    if (AppStrEqualNoCase16(Name, u"-smm-loads")) {
      Options->SmmLoads = TRUE;
      continue;
    }
    if (AppStrEqualNoCase16(Name, u"-refused")) {
      Options->Refused = TRUE;
      continue;
    }
    if (AppStrEqualNoCase16(Name, u"-secure-boot")) {
      Options->SecureBoot = TRUE;
      continue;
    }
    if (AppStrEqualNoCase16(Name, u"-no-hob-list")) {
      Options->NoHobList = TRUE;
      continue;
    }
    if (AppStrEqualNoCase16(Name, u"-no-pcd")) {
      Options->NoPcd = TRUE;
      continue;
    }
    if (AppStrEqualNoCase16(Name, u"-record-calls")) {
      Options->RecordCalls = TRUE;
      continue;
    }
    if (Value == NULL) {
      Problem = "an option without its value";
      break;
    }
    Index++;
    if (AppStrEqualNoCase16(Name, u"-driver-on-disk")) {
      Options->DriverOnDisk = Value;
    } else if (AppStrEqualNoCase16(Name, u"-load-status")) {
      Options->HaveLoadStatus = AppParseNumber16(Value, &Options->LoadStatus);
      if (!Options->HaveLoadStatus) {
        Problem = "-load-status is not a number";
      }
    } else if (AppStrEqualNoCase16(Name, u"-volume")) {
      Options->VolumeFile = Value;
    } else if (AppStrEqualNoCase16(Name, u"-driver-in-volume")) {
      Options->HaveDriverFileName = AppParseGuid16(Value, &Options->DriverFileName);
      if (!Options->HaveDriverFileName) {
        Problem = "-driver-in-volume is not a GUID";
      }
    } else if (AppStrEqualNoCase16(Name, u"-built-in")) {
      Options->BuiltIn = TRUE;
      Options->HaveDriverFileName = AppParseGuid16(Value, &Options->DriverFileName);
      if (!Options->HaveDriverFileName) {
        Problem = "-built-in is not a GUID";
      }
    } else if (AppStrEqualNoCase16(Name, u"-driver-file-type")) {
      Options->HaveDriverFileType = AppParseNumber16(Value, &Options->DriverFileType);
      if (!Options->HaveDriverFileType) {
        Problem = "-driver-file-type is not a number";
      }
    } else if (AppStrEqualNoCase16(Name, u"-volume-file")) {
      if (Options->VolumeFileCount == MAX_VOLUME_FILES ||
          !ParseVolumeFile(Value, &Options->VolumeFiles[Options->VolumeFileCount])) {
        Problem = "-volume-file is not GUID=FILE, or too many of them";
      } else {
        Options->VolumeFileCount++;
      }
    } else if (AppStrEqualNoCase16(Name, u"-module-variable")) {
      if (Options->VariableCount == MAX_MODULE_VARIABLES ||
          !ParseModuleVariable(Value, &Options->Variables[Options->VariableCount])) {
        Problem = "-module-variable is not NAME=RVA, or too many of them";
      } else {
        Options->VariableCount++;
      }
    } else if (AppStrEqualNoCase16(Name, u"-volume-name")) {
      Options->HaveVolumeName = AppParseGuid16(Value, &Options->VolumeName);
      if (!Options->HaveVolumeName) {
        Problem = "-volume-name is not a GUID";
      }
    } else if (AppStrEqualNoCase16(Name, u"-video-table")) {
      Options->VideoTableFile = Value;
    } else if (AppStrEqualNoCase16(Name, u"-registry")) {
      Options->Registry = TRUE;
      Options->RegistryFirst = AppStrEqualNoCase16(Value, u"first");
      if (!Options->RegistryFirst && !AppStrEqualNoCase16(Value, u"late")) {
        Problem = "-registry is neither first nor late";
      }
    } else if (AppStrEqualNoCase16(Name, u"-boot-services-driver")) {
      Options->BootServicesDriver = Value;
    } else if (AppStrEqualNoCase16(Name, u"-runtime-driver")) {
      Options->RuntimeDriver = Value;
    } else if (AppStrEqualNoCase16(Name, u"-lockbox")) {
      Options->PlayLock = TRUE;
      if (AppStrEqualNoCase16(Value, u"stand-in")) {
        Options->LockBox = LockBoxStandIn;
      } else if (AppStrEqualNoCase16(Value, u"real")) {
        Options->LockBox = LockBoxReal;
      } else {
        Problem = "-lockbox is neither stand-in nor real";
      }
    } else {
      Problem = "an unknown option";
    }
  }
  if (Problem == NULL && Options->Registry) {
    if (Options->BootServicesDriver == NULL || Options->RuntimeDriver == NULL) {
      Problem = "-registry needs -boot-services-driver and -runtime-driver";
    }
  } else if (Problem == NULL &&
             (Options->DriverOnDisk != NULL) + (Options->VolumeFile != NULL) + (Options->BuiltIn ? 1 : 0) != 1) {
    Problem = "need exactly one of -driver-on-disk, -volume and -built-in";
  }
  if (Problem == NULL && Options->BuiltIn != Options->HaveDriverFileType) {
    Problem = "-built-in and -driver-file-type go together";
  }
  if (Problem == NULL && Options->VolumeFile != NULL && !Options->HaveDriverFileName) {
    Problem = "-volume needs -driver-in-volume";
  }
  if (Problem == NULL && Options->VolumeFile == NULL && Options->HaveVolumeName) {
    Problem = "-volume-name needs -volume";
  }
  if (Problem == NULL && Options->VolumeFile == NULL && !Options->BuiltIn && Options->VolumeFileCount > 0) {
    Problem = "-volume-file needs -volume or -built-in";
  }
  if (Problem == NULL && Options->LockDouble && !Options->BuiltIn) {
    Problem = "-lock-double needs -built-in";
  }
  if (Problem == NULL && Options->SmmLoads && !Options->LockDouble) {
    Problem = "-smm-loads needs -lock-double";
  }
  if (Problem == NULL && Options->VariableCount > 0 && !Options->SmmLoads) {
    Problem = "-module-variable needs -smm-loads";
  }
  if (Problem == NULL && Options->PlayLock && (Options->VolumeFile == NULL || Options->LockedBeforeLoad)) {
    Problem = "-lockbox needs -volume, and a platform that has not locked yet";
  }
  if (Problem == NULL && Options->RecordCalls && Options->DriverOnDisk == NULL) {
    Problem = "-record-calls needs -driver-on-disk";
  }
  if (Problem == NULL && Options->Refused && (Options->DriverOnDisk == NULL || !Options->HaveLoadStatus)) {
    Problem = "-refused needs -driver-on-disk and -load-status";
  }
  if (Problem == NULL && !Options->Registry && !Options->Refused &&
      (Options->VideoTableFile == NULL) == !Options->ExpectNoVideoTable) {
    Problem = "need exactly one of -video-table and -no-video-table";
  }
  Report(Problem == NULL, "arguments");
  for (UINTN Index = 1; Index < Parameters->Argc; Index++) {
    AppSerialWrite(" ");
    AppSerialWrite16(Parameters->Argv[Index]);
  }
  if (Problem != NULL) {
    Detail("--");
    Detail(Problem);
  }
  EndReport();
  return (BOOLEAN)(Problem == NULL);
}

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
static BOOLEAN MountVolume(IN EFI_HANDLE Device, IN CONST CHAR16 *Name, IN CONST CHECK_OPTIONS *Options,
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
static VOID CheckVolumeFiles(IN EFI_HANDLE Volume, IN CONST CHECK_OPTIONS *Options,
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
static VOID CheckVolumeName(IN EFI_HANDLE Volume, IN CONST EFI_GUID *Expected) {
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
static BOOLEAN FindDriver(OUT DRIVER_VIEW *Driver, IN EFI_HANDLE KnownLoad) {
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
static VOID CheckDriverSource(IN CONST DRIVER_VIEW *Driver, IN CONST CHECK_OPTIONS *Options,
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

static VOID CheckRecord(IN CONST DRIVER_VIEW *Driver) {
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
static VOID CheckOperationsDistinct(IN CONST DRIVER_VIEW *Driver) {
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

static DISPLAY_POLICY_GET_VIDEO_TABLE VideoTableSlot(CONST DRIVER_VIEW *Driver) {
  DISPLAY_POLICY_GET_VIDEO_TABLE Operation;
  memcpy(&Operation, Driver->Record + 16, sizeof(Operation));
  return Operation;
}

static VOID CheckGetLidState(IN CONST DRIVER_VIEW *Driver) {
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

#define UNTOUCHED_TABLE ((VOID *)0x0BADC0DE0BADC0DEULL)
#define UNTOUCHED_SIZE 0xA5A5A5A5U

static VOID DetailTableCall(EFI_STATUS Status, VOID *Table, UINT32 Size) {
  DetailStatus("", Status);
  DetailHex("table", (UINT64)Table);
  DetailDecimal("size", Size);
}

// No volume of this machine holds a video table: EFI_NOT_FOUND, and both
// outputs written even so.
static VOID CheckNoVideoTable(IN CONST DRIVER_VIEW *Driver) {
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

static VOID CheckVideoTableBytes(IN CONST DRIVER_VIEW *Driver, IN CONST CHECK_OPTIONS *Options,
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

// The shims come out, the table gets its own CRC32 back, and the driver's
// calls are written out; the check says whether the record is whole.
static VOID ReportDriverCalls(IN CONST DRIVER_VIEW *Driver) {
  RecorderRemove();
  UINTN Printed = RecorderPrintDriverCalls(Driver->Handle, Driver->ImageStart, Driver->ImageEnd);
  RECORDER_SUMMARY Summary;
  RecorderGetSummary(&Summary);
  BOOLEAN Passed = (BOOLEAN)(Summary.Installed && !EFI_ERROR(Summary.InstallStatus) &&
                             Summary.SlotsIntact && Summary.CrcRestored && Summary.Dropped == 0 &&
                             Summary.DroppedHandles == 0);
  Report(Passed, "call-record");
  DetailDecimal("phases", Summary.Phases);
  DetailDecimal("calls", Summary.Calls);
  DetailDecimal("of the driver", Printed);
  DetailDecimal("dropped", Summary.Dropped);
  DetailDecimal("dropped handles", Summary.DroppedHandles);
  Detail(Summary.SlotsIntact ? "slots restored," : "a slot was not ours at removal,");
  Detail(Summary.CrcRestored ? "CRC32 restored," : "CRC32 differs from the original,");
  DetailStatus("install", Summary.InstallStatus);
  EndReport();
}

static VOID CheckUnsupportedService(IN CONST DRIVER_VIEW *Driver) {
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

static UINTN CountHandles(CONST EFI_GUID *Protocol, EFI_HANDLE *First) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = NULL;
  *First = NULL;
  if (EFI_ERROR(
          AppBootServices->LocateHandleBuffer(ByProtocol, Protocol, NULL, &Count, &Handles))) {
    return 0;
  }
  if (Count > 0) {
    *First = Handles[0];
  }
  FreeIfSet(Handles);
  return Count;
}

static VOID CheckBootSignal(IN CONST DRIVER_VIEW *Driver, IN EFI_HANDLE Volume, IN BOOLEAN NoHobList) {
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

// The firmware's dispatcher started the driver from a volume of its own: the
// volume the loaded image names holds the driver's file, of the type built
// into the image.
static VOID CheckBuiltInFile(IN CONST DRIVER_VIEW *Driver, IN CONST CHECK_OPTIONS *Options) {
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

// The driver does not know this machine's chip (0:31.2 is a SATA controller,
// not a PMC), so it measures nothing and publishes no frequency.
static VOID CheckNoTscTable(VOID) {
  CONST UINT64 *Frequency = (CONST UINT64 *)FindConfigurationTable(&TSC_FREQUENCY_TABLE_GUID);
  Report(Frequency == NULL, "tsc-table");
  if (Frequency != NULL) {
    DetailDecimal("a frequency was published, Hz", *Frequency);
  } else {
    Detail("none published");
  }
  EndReport();
}

// What the entry left on the driver's image handle and what it was loaded
// from, and the parts of the machine the driver reads (the embedded
// controller's status port, the functions at 0:31.0 and 0:31.2 and the
// registers of 0:31.2 the TSC calibration writes), for the harness to set
// beside the simulator's.
static VOID WriteDriverFacts(IN CONST DRIVER_VIEW *Driver, IN EFI_HANDLE Volume) {
  WriteProtocolsLine("image-handle", Driver->Handle);
  WriteDevicePathLine("file-path", Driver->Image->FilePath);
  WriteDevicePathOf("loaded-image", Driver->Handle, &EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID);
  if (Volume != NULL) {
    WriteProtocolsLine("volume-handle", Volume);
    WriteDevicePathOf("volume", Volume, &EFI_DEVICE_PATH_PROTOCOL_GUID);
  }
  WriteFact("port-0x66", PortRead8(0x66));
  WriteFact("pci-0:31.0-0x00", PciConfigRead32(31, 0, 0x00));
  WriteFact("pci-0:31.2-0x00", PciConfigRead32(31, 2, 0x00));
  WriteFact("pci-0:31.2-0x40", PciConfigRead32(31, 2, 0x40));
  WriteFact("pci-0:31.2-0x44", PciConfigRead32(31, 2, 0x44));
}

// The pages of one memory type in the memory map, or a status.
static EFI_STATUS PagesOfType(IN UINT32 Type, OUT UINT64 *Pages) {
  *Pages = 0;
  UINTN MapSize = 0;
  UINTN MapKey = 0;
  UINTN DescriptorSize = 0;
  UINT32 DescriptorVersion = 0;
  EFI_STATUS Status = AppBootServices->GetMemoryMap(&MapSize, NULL, &MapKey, &DescriptorSize, &DescriptorVersion);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return EFI_ERROR(Status) ? Status : EFI_DEVICE_ERROR;
  }
  MapSize += 8 * DescriptorSize;
  UINT8 *Map = NULL;
  Status = AppBootServices->AllocatePool(EfiBootServicesData, MapSize, (VOID **)&Map);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = AppBootServices->GetMemoryMap(&MapSize, (EFI_MEMORY_DESCRIPTOR *)Map, &MapKey, &DescriptorSize,
                                         &DescriptorVersion);
  for (UINTN Offset = 0; !EFI_ERROR(Status) && Offset + sizeof(EFI_MEMORY_DESCRIPTOR) <= MapSize;
       Offset += DescriptorSize) {
    CONST EFI_MEMORY_DESCRIPTOR *Descriptor = (CONST EFI_MEMORY_DESCRIPTOR *)(Map + Offset);
    if (Descriptor->Type == Type) {
      *Pages += Descriptor->NumberOfPages;
    }
  }
  AppBootServices->FreePool(Map);
  return Status;
}

// Firmware without a PCD protocol: no image could find a boot-script record,
// and the driver made none (its record is a page of ACPI NVS).
static VOID CheckNoBootScriptRecord(VOID) {
  VOID *Pcd = NULL;
  EFI_STATUS Located = AppBootServices->LocateProtocol(&EFI_PCD_PROTOCOL_GUID, NULL, &Pcd);
  UINT64 NvsPages = 0;
  EFI_STATUS Mapped = PagesOfType(EfiACPIMemoryNVS, &NvsPages);
  Report(Located == EFI_NOT_FOUND && !EFI_ERROR(Mapped) && NvsPages == 0, "no-boot-script-record");
  DetailStatus("PCD protocol", Located);
  DetailStatus("memory map", Mapped);
  DetailDecimal("ACPI NVS pages", NvsPages);
  EndReport();
}

// The firmware's SecureBoot variable: 1 while it verifies every image it
// loads against the enrolled keys.
static VOID CheckSecureBootOn(VOID) {
  UINT8 Value = 0;
  UINTN Size = sizeof(Value);
  EFI_STATUS Status = AppRuntimeServices->GetVariable((CHAR16 *)u"SecureBoot", &EFI_GLOBAL_VARIABLE, NULL, &Size,
                                                      &Value);
  Report(!EFI_ERROR(Status) && Size == 1 && Value == 1, "secure-boot");
  DetailStatus("SecureBoot variable", Status);
  DetailHex("value", Value);
  EndReport();
}

// A driver the platform refused to load: LoadImage answered that its
// security policy prohibits the image (EFI_ACCESS_DENIED, as OVMF answers
// for an image whose signature the enrolled keys do not verify) or that it
// may not start (EFI_SECURITY_VIOLATION), and nothing of the driver is
// there, no record and no boot signal.
static VOID CheckDriverRefused(IN UINT64 LoadStatus) {
  BOOLEAN Refused = (BOOLEAN)(LoadStatus == EFI_ACCESS_DENIED || LoadStatus == EFI_SECURITY_VIOLATION);
  Report(Refused, "driver-refused");
  DetailStatus("the load ended with", (EFI_STATUS)LoadStatus);
  if (!Refused) {
    Detail("-- expected the security policy's refusal, EFI_ACCESS_DENIED or EFI_SECURITY_VIOLATION");
  }
  EndReport();
  EFI_HANDLE Handle = NULL;
  UINTN Records = CountHandles(&DISPLAY_POLICY_PROTOCOL_GUID, &Handle);
  UINTN Signals = CountHandles(&NORMAL_BOOT_SIGNAL_GUID, &Handle) + CountHandles(&RECOVERY_BOOT_SIGNAL_GUID, &Handle);
  Report(Records == 0 && Signals == 0, "nothing-published");
  DetailDecimal("policy records", Records);
  DetailDecimal("boot signals", Signals);
  EndReport();
}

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
