#include "DriverFacts.h"

#include "CheckReport.h"
#include "Protocol/DevicePath.h"
#include "Protocol/MemoryMappedDevicePath.h"
#include "ServiceRecorder.h"

// "DPD-PROTOCOLS <what> <GUID>...": the protocols on a handle in the order
// the firmware gives them, for the harness to set beside the simulator's;
// "DPD-PROTOCOLS <what> error <status>" when the firmware gives none.
extern "C" VOID WriteProtocolsLine(CONST CHAR8 *What, EFI_HANDLE Handle) {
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

// What the entry left on the driver's image handle and what it was loaded
// from, and the parts of the machine the driver reads (the embedded
// controller's status port, the functions at 0:31.0 and 0:31.2 and the
// registers of 0:31.2 the TSC calibration writes), for the harness to set
// beside the simulator's.
extern "C" VOID WriteDriverFacts(IN CONST DRIVER_VIEW *Driver, IN EFI_HANDLE Volume) {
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

// The shims come out, the table gets its own CRC32 back, and the driver's
// calls are written out; the check says whether the record is whole.
extern "C" VOID ReportDriverCalls(IN CONST DRIVER_VIEW *Driver) {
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
