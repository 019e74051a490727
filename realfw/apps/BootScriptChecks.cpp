#include "BootScriptChecks.h"

#include "BootScriptPcdDouble.h"
#include "BuiltInLockDouble.h"
#include "CheckReport.h"
#include "Guid/BootScriptTable.h"
#include "Guid/LockBoxCommunication.h"
#include "LockBoxDouble.h"
#include "Protocol/Pcd.h"
#include "Protocol/SmmCommunication.h"
#include "Protocol/SmmReadyToLock.h"
#include "SampleBootScript.h"
#include "ServiceRecorder.h"

#define TABLE_LENGTH SAMPLE_BOOT_SCRIPT_LENGTH
#define NO_ANSWER 0xFFFFFFFFFFFFFFFFULL

static BOOT_SCRIPT_TABLE_STATE *Record;
static UINT8 *Table;

static BOOT_SCRIPT_PCD_DOUBLE *PcdDouble(VOID) {
  BOOT_SCRIPT_PCD_DOUBLE *Double = NULL;
  if (EFI_ERROR(AppBootServices->LocateProtocol(&BOOT_SCRIPT_PCD_DOUBLE_GUID, NULL, (VOID **)&Double))) {
    return NULL;
  }
  return Double;
}

// The driver's calls of LocateProtocol for Protocol in a phase, and the
// status the last one got.
static UINTN DriverLookups(UINT64 ImageStart, UINT64 ImageEnd, RECORDER_PHASE Phase, CONST EFI_GUID *Protocol,
                           EFI_STATUS *Last) {
  UINTN Count = 0;
  RECORDER_CALL_VIEW Call;
  for (UINTN Index = 0; RecorderCall(Index, &Call); Index++) {
    if (Call.Service == CallLocateProtocol && Call.Phase == Phase && Call.HaveGuid &&
        AppGuidEqual(&Call.Guid, Protocol) && Call.ReturnAddress >= ImageStart && Call.ReturnAddress < ImageEnd) {
      Count++;
      *Last = Call.Status;
    }
  }
  return Count;
}

extern "C" {

BOOLEAN BootScriptPrepare(IN LOCK_BOX_KIND Kind) {
  BOOLEAN Hidden = RecorderSubstitute(&EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, NULL);
  EFI_SMM_COMMUNICATION_PROTOCOL *Communication = NULL;
  EFI_STATUS Status = EFI_SUCCESS;
  if (Kind == LockBoxStandIn) {
    Communication = LockBoxDoubleStandIn();
  } else {
    EFI_SMM_COMMUNICATION_PROTOCOL *Real = NULL;
    Status = AppBootServices->LocateProtocol(&EFI_SMM_COMMUNICATION_PROTOCOL_GUID, NULL, (VOID **)&Real);
    if (!EFI_ERROR(Status) && Real != NULL) {
      Communication = LockBoxDoubleWrap(Real);
    }
  }
  BOOLEAN Placed = (BOOLEAN)(Communication != NULL &&
                             RecorderSubstitute(&EFI_SMM_COMMUNICATION_PROTOCOL_GUID, Communication));
  Report(Hidden && Placed, "lock-prepared");
  Detail(Kind == LockBoxStandIn ? "SMM communication: the application's stand-in,"
                                : "SMM communication: the firmware's, seen through a wrapper,");
  DetailStatus("located", Status);
  Detail(Hidden ? "DXE SMM ready-to-lock hidden until the application locks" : "-- no room to hide the lock");
  EndReport();
  return (BOOLEAN)(Hidden && Placed);
}

VOID CheckBootScriptRecord(IN UINT64 ImageStart, IN UINT64 ImageEnd, IN BOOLEAN Locked, IN BOOLEAN Filled,
                           IN BOOLEAN SmmCopy) {
  BOOT_SCRIPT_PCD_DOUBLE *Double = PcdDouble();
  Record = Double == NULL ? NULL : (BOOT_SCRIPT_TABLE_STATE *)Double->Values[0];
  UINT32 Type = 0xFFFFFFFF;
  BOOLEAN Typed = (BOOLEAN)(Record != NULL && !EFI_ERROR(MemoryTypeAt(Record, &Type)));
  BOOLEAN Placed = (BOOLEAN)(Typed && Type == EfiACPIMemoryNVS && ((UINT64)Record & EFI_PAGE_MASK) == 0 &&
                             (UINT64)Record + EFI_PAGE_SIZE <= 0x100000000ULL);
  // Filled: a table-building image put its table in after the driver's entry.
  BOOLEAN Empty = (BOOLEAN)(Placed && Record->ScriptBase == 0 && Record->ScriptLength == 0 && Record->ScriptPages == 0);
  BOOLEAN Sample = (BOOLEAN)(Placed && Record->ScriptBase != 0 && Record->ScriptLength == TABLE_LENGTH &&
                             Record->ScriptPages == 1);
  BOOLEAN Fields = (BOOLEAN)(Placed && (Filled ? Sample : Empty) && Record->SmmOwned == 0 &&
                             Record->Locked == (Locked ? 1 : 0));
  // The SMM copy is judged with the load that made it (SmmLoadChecks.h).
  BOOLEAN Tokens = (BOOLEAN)(Double != NULL && Double->Sets[0] == 1 &&
                             (SmmCopy ? Double->Values[1] != 0 && Double->Sets[1] == 1
                                      : Double->Values[1] == 0 && Double->Sets[1] == 0));
  Report(Placed && Fields && Tokens, "boot-script-record");
  if (Double == NULL) {
    Detail("-- the PCD double is not there");
  } else {
    DetailHex("token 0x30000", Double->Values[0]);
    DetailDecimal("set", Double->Sets[0]);
    DetailHex("token 0x30001", Double->Values[1]);
  }
  DetailDecimal("memory type", Type);
  if (Placed) {
    DetailDecimal("locked", Record->Locked);
    DetailHex("base", Record->ScriptBase);
  }
  EndReport();

  // The ready-to-lock notification runs once as it is registered; under the
  // dispatcher the application has the lock hidden, so it finds none.
  if (!Locked) {
    EFI_STATUS Last = EFI_SUCCESS;
    UINTN Lookups = DriverLookups(ImageStart, ImageEnd, RecorderPhaseEntry,
                                  &EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, &Last);
    Report(Lookups == 1 && Last == EFI_NOT_FOUND, "lock-first-run");
    DetailDecimal("lookups of the lock in the entry", Lookups);
    DetailStatus("last", Last);
    EndReport();
  }
}

// The message the driver must have sent, byte for byte.
static UINTN ExpectedMessage(UINT8 *Bytes, UINT32 Command, CONST EFI_GUID *Entry, UINT64 Buffer, UINT64 Length) {
  UINTN Size = Command == LOCK_BOX_COMMAND_SAVE ? 72 : 64;
  memset(Bytes, 0, Size);
  memcpy(Bytes, &LOCK_BOX_COMMUNICATION_GUID, sizeof(EFI_GUID));
  UINT64 MessageLength = Size - 24;
  memcpy(Bytes + 16, &MessageLength, 8);
  memcpy(Bytes + 24, &Command, 4);
  UINT32 DataLength = (UINT32)MessageLength;
  memcpy(Bytes + 28, &DataLength, 4);
  UINT64 Preset = NO_ANSWER;
  memcpy(Bytes + 32, &Preset, 8);
  memcpy(Bytes + 40, Entry, sizeof(EFI_GUID));
  memcpy(Bytes + 56, &Buffer, 8);
  if (Command == LOCK_BOX_COMMAND_SAVE) {
    memcpy(Bytes + 64, &Length, 8);
  }
  return Size;
}

}  // extern "C"

// The table closed by the lock and the five messages of its save, in order,
// each exactly as laid out, sent from the driver's code and answered by the
// handler; with AtPlatformLock, each while the DXE SMM ready-to-lock protocol
// was installed. Returns how many messages the driver sent.
static UINTN CheckClosedAndSaved(IN UINT64 ImageStart, IN UINT64 ImageEnd, IN EFI_PHYSICAL_ADDRESS Page,
                                 IN UINTN (*MessageCount)(VOID),
                                 IN CONST LOCK_BOX_DOUBLE_MESSAGE *(*MessageAt)(IN UINTN Index),
                                 IN BOOLEAN AtPlatformLock) {
  UINT8 *Script = (UINT8 *)Page;
  UINT32 LengthField = ReadUint32(Script + BOOT_SCRIPT_TABLE_LENGTH_OFFSET);
  BOOLEAN Closed = (BOOLEAN)(Script[TABLE_LENGTH] == 0xFF && Script[TABLE_LENGTH + 1] == 0x00 &&
                             Script[TABLE_LENGTH + 2] == 0x03 && Script[TABLE_LENGTH + 3] == 0xCC &&
                             LengthField == TABLE_LENGTH + 3 && Record->ScriptLength == TABLE_LENGTH &&
                             Record->Locked == 1);
  Report(Closed, "boot-script-closed");
  DetailHex("terminator", ReadUint32(Script + TABLE_LENGTH));
  DetailHex("length field", LengthField);
  DetailHex("script length", Record->ScriptLength);
  DetailDecimal("locked", Record->Locked);
  EndReport();

  struct {
    UINT32 Command;
    CONST EFI_GUID *Entry;
    UINT64 Buffer;
    UINT64 Length;
  } Expected[5] = {
      {LOCK_BOX_COMMAND_SAVE, &BOOT_SCRIPT_DATA_LOCK_BOX_GUID, Page, EFI_PAGE_SIZE},
      {LOCK_BOX_COMMAND_SET_ATTRIBUTES, &BOOT_SCRIPT_DATA_LOCK_BOX_GUID, LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE, 0},
      {LOCK_BOX_COMMAND_SAVE, &BOOT_SCRIPT_CONTENT_LOCK_BOX_GUID, Page, TABLE_LENGTH + 3},
      {LOCK_BOX_COMMAND_SAVE, &BOOT_SCRIPT_HEADER_LOCK_BOX_GUID, (UINT64)Record, 8},
      {LOCK_BOX_COMMAND_SET_ATTRIBUTES, &BOOT_SCRIPT_HEADER_LOCK_BOX_GUID, LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE, 0},
  };
  // The driver's messages among all that reached SMM communication.
  CONST LOCK_BOX_DOUBLE_MESSAGE *Seen[5] = {NULL, NULL, NULL, NULL, NULL};
  UINTN Count = 0;
  UINTN All = MessageCount();
  for (UINTN Index = 0; Index < All; Index++) {
    CONST LOCK_BOX_DOUBLE_MESSAGE *Message = MessageAt(Index);
    if (Message->ReturnAddress >= ImageStart && Message->ReturnAddress < ImageEnd) {
      if (Count < 5) {
        Seen[Count] = Message;
      }
      Count++;
    }
  }
  for (UINTN Index = 0; Index < 5; Index++) {
    UINT8 Wanted[72];
    UINTN Size = ExpectedMessage(Wanted, Expected[Index].Command, Expected[Index].Entry, Expected[Index].Buffer,
                                 Expected[Index].Length);
    CONST LOCK_BOX_DOUBLE_MESSAGE *Message = Seen[Index];
    BOOLEAN Exact =
        (BOOLEAN)(Message != NULL && Message->CommSize == Size && AppBytesEqual(Message->Bytes, Wanted, Size));
    BOOLEAN Reached = (BOOLEAN)(Message != NULL && LockBoxDoubleAccepts(Message->MemoryType) &&
                                Message->Communicated == EFI_SUCCESS && Message->Answer != NO_ANSWER &&
                                (!AtPlatformLock || Message->DxeLockInstalled));
    CHAR8 Name[] = "lockbox-message-0";
    Name[sizeof(Name) - 2] = (CHAR8)('1' + Index);
    Report(Exact && Reached, Name);
    DetailDecimal("command", Expected[Index].Command);
    DetailGuid("entry", Expected[Index].Entry);
    if (Message == NULL) {
      Detail("-- not sent");
    } else {
      DetailDecimal("size", Message->CommSize);
      Detail(Exact ? "bytes as laid out," : "-- bytes differ,");
      DetailDecimal("buffer memory type", Message->MemoryType);
      if (AtPlatformLock) {
        Detail(Message->DxeLockInstalled ? "sent at the platform's lock," : "-- sent before the platform's lock,");
      }
      DetailStatus("Communicate", Message->Communicated);
      DetailStatus("answer", Message->Answer);
    }
    EndReport();
  }
  Report(Count == 5, "lockbox-message-count");
  DetailDecimal("", Count);
  DetailDecimal("of all messages", All);
  EndReport();
  return Count;
}

extern "C" {

VOID CheckBootScriptLock(IN UINT64 ImageStart, IN UINT64 ImageEnd, IN LOCK_BOX_KIND Kind) {
  if (Record == NULL) {
    Report(FALSE, "boot-script-table");
    Detail("-- no record to fill");
    EndReport();
    return;
  }
  // A table-building image: contents on a page of its own, the rest of the
  // page a pattern the close must not touch.
  EFI_PHYSICAL_ADDRESS Page = 0xFFFFFFFF;
  EFI_STATUS Status = AppBootServices->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 1, &Page);
  Report(!EFI_ERROR(Status), "boot-script-table");
  DetailStatus("page", Status);
  DetailHex("at", Page);
  EndReport();
  if (EFI_ERROR(Status)) {
    return;
  }
  Table = (UINT8 *)Page;
  FillSampleBootScript(Record, Page);

  // The platform locks: the protocol on a new handle, the lock visible again.
  RecorderEndSubstitute(&EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID);
  EFI_HANDLE Lock = NULL;
  RecorderBeginPhase(RecorderPhaseLock);
  Status = AppBootServices->InstallProtocolInterface(&Lock, &EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID,
                                                     EFI_NATIVE_INTERFACE, NULL);
  RecorderEndPhase();
  EFI_STATUS Last = EFI_NOT_STARTED;
  UINTN Lookups =
      DriverLookups(ImageStart, ImageEnd, RecorderPhaseLock, &EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, &Last);
  Report(!EFI_ERROR(Status) && Lookups == 1 && Last == EFI_SUCCESS, "lock-notification");
  DetailStatus("install", Status);
  DetailDecimal("lookups of the lock", Lookups);
  DetailStatus("last", Last);
  EndReport();

  UINTN Count =
      CheckClosedAndSaved(ImageStart, ImageEnd, Page, LockBoxDoubleMessageCount, LockBoxDoubleMessage, FALSE);

  if (Kind == LockBoxStandIn) {
    // What the stand-in kept: the closed page, the contents with the
    // terminator, and the table's address.
    UINTN DataSize = 0, ContentSize = 0, HeaderSize = 0;
    CONST UINT8 *Data = LockBoxDoubleEntry(&BOOT_SCRIPT_DATA_LOCK_BOX_GUID, &DataSize);
    CONST UINT8 *Content = LockBoxDoubleEntry(&BOOT_SCRIPT_CONTENT_LOCK_BOX_GUID, &ContentSize);
    CONST UINT8 *Header = LockBoxDoubleEntry(&BOOT_SCRIPT_HEADER_LOCK_BOX_GUID, &HeaderSize);
    BOOLEAN Saved = (BOOLEAN)(Data != NULL && DataSize == EFI_PAGE_SIZE && AppBytesEqual(Data, Table, DataSize) &&
                              Content != NULL && ContentSize == TABLE_LENGTH + 3 &&
                              AppBytesEqual(Content, Table, ContentSize) && Header != NULL && HeaderSize == 8 &&
                              ReadUint64(Header) == Page);
    Report(Saved, "lockbox-saved");
    DetailDecimal("data", DataSize);
    DetailDecimal("content", ContentSize);
    DetailDecimal("header", HeaderSize);
    EndReport();
  }

  // Locked now: a second installation finds the record marked.
  EFI_HANDLE Again = NULL;
  RecorderBeginPhase(RecorderPhaseLock);
  Status = AppBootServices->InstallProtocolInterface(&Again, &EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID,
                                                     EFI_NATIVE_INTERFACE, NULL);
  RecorderEndPhase();
  Report(!EFI_ERROR(Status) && LockBoxDoubleMessageCount() == Count, "second-lock");
  DetailStatus("install", Status);
  DetailDecimal("messages after it", LockBoxDoubleMessageCount() - Count);
  EndReport();
}

VOID CheckBuiltInLock(IN UINT64 ImageStart, IN UINT64 ImageEnd) {
  BUILT_IN_LOCK_DOUBLE_PROTOCOL *Double = NULL;
  EFI_STATUS Status = AppBootServices->LocateProtocol(&BUILT_IN_LOCK_DOUBLE_GUID, NULL, (VOID **)&Double);
  BOOLEAN Ready = (BOOLEAN)(!EFI_ERROR(Status) && Double != NULL && Double->Patched == EFI_SUCCESS &&
                            Double->Filled == EFI_SUCCESS && Record != NULL && Double->Table == Record->ScriptBase);
  Report(Ready, "lock-double");
  DetailStatus("located", Status);
  if (Double != NULL) {
    DetailStatus("SMM communication patched", Double->Patched);
    DetailStatus("table filled", Double->Filled);
    DetailHex("at", Double->Table);
  }
  EndReport();
  if (!Ready) {
    return;
  }
  CheckClosedAndSaved(ImageStart, ImageEnd, Double->Table, Double->MessageCount, Double->Message, TRUE);
}

VOID CheckCommunicationBuffers(VOID) {
  EFI_SMM_COMMUNICATION_PROTOCOL *Communication = NULL;
  EFI_STATUS Status =
      AppBootServices->LocateProtocol(&EFI_SMM_COMMUNICATION_PROTOCOL_GUID, NULL, (VOID **)&Communication);
  if (EFI_ERROR(Status) || Communication == NULL) {
    Report(FALSE, "communicate-buffers");
    DetailStatus("no SMM communication", Status);
    EndReport();
    return;
  }
  static constexpr EFI_GUID Nobody = {0x7A1F0000, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x01}};
  // The pool types tried, then the caller's stack.
  static constexpr UINT32 Types[] = {EfiBootServicesData, EfiLoaderData, EfiACPIReclaimMemory,
                                     EfiRuntimeServicesData, EfiACPIMemoryNVS, EfiReservedMemoryType};
  constexpr UINTN Tries = sizeof(Types) / sizeof(Types[0]) + 1;
  EFI_STATUS Sent[Tries];
  UINT64 Answers[Tries];
  BOOLEAN Passed = TRUE;
  for (UINTN Index = 0; Index < Tries; Index++) {
    UINT8 Stack[64];
    UINT8 *Message = Stack;
    BOOLEAN OnStack = (BOOLEAN)(Index == Tries - 1);
    Sent[Index] = EFI_NOT_STARTED;
    Answers[Index] = NO_ANSWER;
    if (!OnStack && EFI_ERROR(AppBootServices->AllocatePool((EFI_MEMORY_TYPE)Types[Index], 64, (VOID **)&Message))) {
      Passed = FALSE;
      continue;
    }
    ExpectedMessage(Message, LOCK_BOX_COMMAND_SET_ATTRIBUTES, &Nobody, LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE, 0);
    UINTN Size = 64;
    Sent[Index] = Communication->Communicate(Communication, Message, &Size);
    Answers[Index] = ReadUint64(Message + 32);
    // As the emulator models it: refused before SMM reads a byte, or answered.
    BOOLEAN Accepted = OnStack ? FALSE : LockBoxDoubleAccepts(Types[Index]);
    Passed = (BOOLEAN)(Passed && (Accepted ? !EFI_ERROR(Sent[Index]) && Answers[Index] != NO_ANSWER
                                           : Sent[Index] == EFI_ACCESS_DENIED && Answers[Index] == NO_ANSWER));
    if (!OnStack) {
      AppBootServices->FreePool(Message);
    }
  }
  Report(Passed, "communicate-buffers");
  for (UINTN Index = 0; Index < Tries; Index++) {
    if (Index == Tries - 1) {
      Detail("stack");
    } else {
      DetailDecimal("type", Types[Index]);
    }
    DetailStatus("", Sent[Index]);
    DetailStatus("answer", Answers[Index]);
  }
  EndReport();
}

}  // extern "C"

// The pages of one memory type in the memory map, or a status.
static EFI_STATUS PagesOfType(IN UINT32 Type, OUT UINT64 *Pages) {
  *Pages = 0;
  UINT8 *Map = NULL;
  UINTN MapSize = 0;
  UINTN DescriptorSize = 0;
  EFI_STATUS Status = CopyMemoryMap(&Map, &MapSize, &DescriptorSize);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  for (UINTN Offset = 0; Offset + sizeof(EFI_MEMORY_DESCRIPTOR) <= MapSize; Offset += DescriptorSize) {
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
extern "C" VOID CheckNoBootScriptRecord(VOID) {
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
