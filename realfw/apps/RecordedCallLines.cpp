// The writing half of the service recorder: the DPD-PHASE and DPD-CALL lines
// of the kept calls, in the form dpd-sim --calls writes them.
#include "RecorderStore.h"

// The names of the interposed boot services, in the order of CALL_SERVICE,
// as the DPD-CALL lines write them.
static constexpr CONST CHAR8 *ServiceNames[CallServiceCount] = {
    "AllocatePages",
    "AllocatePool",
    "FreePool",
    "CreateEvent",
    "SignalEvent",
    "CloseEvent",
    "InstallProtocolInterface",
    "UninstallProtocolInterface",
    "HandleProtocol",
    "RegisterProtocolNotify",
    "InstallConfigurationTable",
    "LocateHandleBuffer",
    "LocateProtocol",
    "CreateEventEx",
};

static constexpr CONST CHAR8 *PhaseNames[RecorderPhaseCount] = {"entry", "video-table", "lock", "registry",
                                                                  "exit"};

extern "C" VOID RecorderWriteStatusName(IN EFI_STATUS Status) {
  static constexpr CONST CHAR8 *Errors[] = {
      NULL,
      "EFI_LOAD_ERROR",
      "EFI_INVALID_PARAMETER",
      "EFI_UNSUPPORTED",
      "EFI_BAD_BUFFER_SIZE",
      "EFI_BUFFER_TOO_SMALL",
      "EFI_NOT_READY",
      "EFI_DEVICE_ERROR",
      "EFI_WRITE_PROTECTED",
      "EFI_OUT_OF_RESOURCES",
      "EFI_VOLUME_CORRUPTED",
      "EFI_VOLUME_FULL",
      "EFI_NO_MEDIA",
      "EFI_MEDIA_CHANGED",
      "EFI_NOT_FOUND",
      "EFI_ACCESS_DENIED",
      "EFI_NO_RESPONSE",
      "EFI_NO_MAPPING",
      "EFI_TIMEOUT",
      "EFI_NOT_STARTED",
      "EFI_ALREADY_STARTED",
      "EFI_ABORTED",
      "EFI_ICMP_ERROR",
      "EFI_TFTP_ERROR",
      "EFI_PROTOCOL_ERROR",
      "EFI_INCOMPATIBLE_VERSION",
      "EFI_SECURITY_VIOLATION",
      "EFI_CRC_ERROR",
      "EFI_END_OF_MEDIA",
      NULL,
      NULL,
      "EFI_END_OF_FILE",
      "EFI_INVALID_LANGUAGE",
      "EFI_COMPROMISED_DATA",
  };
  static constexpr CONST CHAR8 *Warnings[] = {
      "EFI_SUCCESS",
      "EFI_WARN_UNKNOWN_GLYPH",
      "EFI_WARN_DELETE_FAILURE",
      "EFI_WARN_WRITE_FAILURE",
      "EFI_WARN_BUFFER_TOO_SMALL",
      "EFI_WARN_STALE_DATA",
      "EFI_WARN_FILE_SYSTEM",
  };
  UINT64 Code = Status & ~MAX_BIT;
  CONST CHAR8 *Name = NULL;
  if (EFI_ERROR(Status)) {
    if (Code < sizeof(Errors) / sizeof(Errors[0])) {
      Name = Errors[Code];
    }
  } else if (Code < sizeof(Warnings) / sizeof(Warnings[0])) {
    Name = Warnings[Code];
  }
  if (Name != NULL) {
    AppSerialWrite(Name);
    return;
  }
  AppSerialWrite("EFI_STATUS ");
  AppSerialWriteHex(Status);
}


extern "C" VOID RecorderWriteMemoryType(IN UINT64 Type) {
  static constexpr CONST CHAR8 *Names[] = {
      "EfiReservedMemoryType", "EfiLoaderCode",          "EfiLoaderData",
      "EfiBootServicesCode",   "EfiBootServicesData",    "EfiRuntimeServicesCode",
      "EfiRuntimeServicesData", "EfiConventionalMemory", "EfiUnusableMemory",
      "EfiACPIReclaimMemory",  "EfiACPIMemoryNVS",       "EfiMemoryMappedIO",
      "EfiMemoryMappedIOPortSpace", "EfiPalCode",        "EfiPersistentMemory",
      "EfiUnacceptedMemoryType",
  };
  if (Type < sizeof(Names) / sizeof(Names[0])) {
    AppSerialWrite(Names[Type]);
  } else {
    AppSerialWriteDecimal(Type);
  }
}

static VOID WriteEnumName(UINT64 Value, CONST CHAR8 *CONST *Names, UINTN Count) {
  if (Value < Count) {
    AppSerialWrite(Names[Value]);
  } else {
    AppSerialWriteDecimal(Value);
  }
}

static VOID WriteAllocateType(UINT64 Type) {
  static constexpr CONST CHAR8 *Names[] = {"AllocateAnyPages", "AllocateMaxAddress",
                                           "AllocateAddress"};
  WriteEnumName(Type, Names, sizeof(Names) / sizeof(Names[0]));
}

static VOID WriteSearchType(UINT64 Type) {
  static constexpr CONST CHAR8 *Names[] = {"AllHandles", "ByRegisterNotify", "ByProtocol"};
  WriteEnumName(Type, Names, sizeof(Names) / sizeof(Names[0]));
}

// What the printing pass knows of the driver.
typedef struct {
  UINT64 ImageHandle;
  UINT64 ImageStart;
  UINT64 ImageEnd;
} DRIVER_RANGE;

static BOOLEAN ByDriver(CONST RECORDED_CALL *Call, CONST DRIVER_RANGE *Driver) {
  return (BOOLEAN)(Call->ReturnAddress >= Driver->ImageStart &&
                   Call->ReturnAddress < Driver->ImageEnd);
}

// The number each printed call has in its phase, 1 onwards; 0 for a call not
// printed.
static UINT16 PrintedNumber[MAX_RECORDED_CALLS];

static BOOLEAN Lists(CONST RECORDED_CALL *Call, UINT64 Value) {
  for (UINT32 Index = 0; Index < Call->ListedCount; Index++) {
    if (RecordedListedHandles[Call->ListedFirst + Index] == Value) {
      return TRUE;
    }
  }
  return FALSE;
}

static VOID WriteReference(UINT64 Value, UINTN Before, CONST DRIVER_RANGE *Driver) {
  if (Value == 0) {
    AppSerialWrite("null");
    return;
  }
  if (Value == Driver->ImageHandle) {
    AppSerialWrite("image");
    return;
  }
  // The latest of the driver's earlier calls that produced or listed it.
  for (UINTN Index = Before; Index > 0; Index--) {
    CONST RECORDED_CALL *Earlier = &RecordedCalls[Index - 1];
    if (PrintedNumber[Index - 1] == 0) {
      continue;
    }
    if (((Earlier->Flags & RECORD_HAVE_OUTPUT) != 0 && Earlier->Output == Value) ||
        Lists(Earlier, Value)) {
      AppSerialWrite(PhaseNames[RecordedPhases[Earlier->Phase].Kind]);
      AppSerialWrite("#");
      AppSerialWriteDecimal(PrintedNumber[Index - 1]);
      return;
    }
  }
  if (Value >= Driver->ImageStart && Value < Driver->ImageEnd) {
    AppSerialWrite("in-image");
    return;
  }
  AppSerialWrite("other");
}

static VOID WriteArgument(CONST CHAR8 *Name) {
  AppSerialWrite(" ");
  AppSerialWrite(Name);
  AppSerialWrite("=");
}

static VOID WriteGuidArgument(CONST CHAR8 *Name, CONST RECORDED_CALL *Call) {
  WriteArgument(Name);
  if ((Call->Flags & RECORD_HAVE_GUID) != 0) {
    AppSerialWriteGuid(&Call->Guid);
  } else {
    AppSerialWrite("null");
  }
}

static VOID WriteReferenceArgument(CONST CHAR8 *Name, UINT64 Value, UINTN Before,
                                   CONST DRIVER_RANGE *Driver) {
  WriteArgument(Name);
  WriteReference(Value, Before, Driver);
}

static VOID WriteDecimalArgument(CONST CHAR8 *Name, UINT64 Value) {
  WriteArgument(Name);
  AppSerialWriteDecimal(Value);
}

static VOID WriteArguments(CONST RECORDED_CALL *Call, UINTN Index, CONST DRIVER_RANGE *Driver) {
  switch (Call->Service) {
    case CallAllocatePages:
      WriteArgument("alloc");
      WriteAllocateType(Call->Values[0]);
      WriteArgument("type");
      RecorderWriteMemoryType(Call->Values[1]);
      WriteDecimalArgument("pages", Call->Values[2]);
      break;
    case CallAllocatePool:
      WriteArgument("type");
      RecorderWriteMemoryType(Call->Values[0]);
      WriteDecimalArgument("size", Call->Values[1]);
      break;
    case CallFreePool:
      WriteReferenceArgument("buffer", Call->Object, Index, Driver);
      break;
    case CallCreateEvent:
    case CallCreateEventEx:
      WriteArgument("type");
      AppSerialWriteHex(Call->Values[0]);
      WriteDecimalArgument("tpl", Call->Values[1]);
      WriteReferenceArgument("notify", Call->Function, Index, Driver);
      if (Call->Service == CallCreateEventEx) {
        WriteGuidArgument("group", Call);
      }
      break;
    case CallSignalEvent:
    case CallCloseEvent:
      WriteReferenceArgument("event", Call->Object, Index, Driver);
      break;
    case CallInstallProtocolInterface:
    case CallUninstallProtocolInterface:
      if ((Call->Flags & RECORD_NO_HANDLE) != 0) {
        WriteArgument("handle");
        AppSerialWrite("missing");
      } else {
        WriteReferenceArgument("handle", Call->Handle, Index, Driver);
      }
      WriteGuidArgument("protocol", Call);
      WriteReferenceArgument("interface", Call->Object, Index, Driver);
      break;
    case CallHandleProtocol:
      WriteReferenceArgument("handle", Call->Handle, Index, Driver);
      WriteGuidArgument("protocol", Call);
      break;
    case CallRegisterProtocolNotify:
      WriteGuidArgument("protocol", Call);
      WriteReferenceArgument("event", Call->Object, Index, Driver);
      break;
    case CallInstallConfigurationTable:
      WriteGuidArgument("guid", Call);
      WriteReferenceArgument("table", Call->Object, Index, Driver);
      break;
    case CallLocateHandleBuffer:
      WriteArgument("search");
      WriteSearchType(Call->Values[0]);
      WriteGuidArgument("protocol", Call);
      break;
    case CallLocateProtocol:
      WriteGuidArgument("protocol", Call);
      break;
    default:
      break;
  }
}

extern "C" UINTN RecorderPrintDriverCalls(IN EFI_HANDLE DriverImageHandle, IN UINT64 ImageStart,
                                          IN UINT64 ImageEnd) {
  if (RecorderRemote != NULL) {
    return RecorderRemote->PrintDriverCalls(DriverImageHandle, ImageStart, ImageEnd);
  }
  DRIVER_RANGE Driver = {(UINT64)DriverImageHandle, ImageStart, ImageEnd};
  UINTN Kept = RecordedCallCount();
  UINTN Printed = 0;
  for (UINTN Phase = 0; Phase < RecordedPhaseCount; Phase++) {
    CONST CHAR8 *Name = PhaseNames[RecordedPhases[Phase].Kind];
    AppSerialWrite("\r\nDPD-PHASE ");
    AppSerialWrite(Name);
    AppSerialWrite("\r\n");
    UINT16 Number = 0;
    // Calls are kept in the order they began.
    for (UINTN Index = 0; Index < Kept; Index++) {
      CONST RECORDED_CALL *Call = &RecordedCalls[Index];
      if (Call->Phase != Phase || !ByDriver(Call, &Driver)) {
        continue;
      }
      PrintedNumber[Index] = ++Number;
      Printed++;
      AppSerialWrite("DPD-CALL ");
      AppSerialWrite(Name);
      AppSerialWrite(" ");
      AppSerialWrite(ServiceNames[Call->Service]);
      WriteArguments(Call, Index, &Driver);
      AppSerialWrite(" -> ");
      if ((Call->Flags & RECORD_FINISHED) != 0) {
        RecorderWriteStatusName(Call->Status);
      } else {
        AppSerialWrite("unfinished");
      }
      AppSerialWrite("\r\n");
    }
  }
  return Printed;
}
