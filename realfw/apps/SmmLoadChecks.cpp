#include "SmmLoadChecks.h"

#include "BootScriptPcdDouble.h"
#include "BuiltInLockDouble.h"
#include "CheckReport.h"
#include "DisplayPolicyProtocol.h"
#include "Guid/BootScriptTable.h"
#include "Protocol/DevicePath.h"
#include "Protocol/SmmCommunication.h"
#include "SampleBootScript.h"

// What a variable holds: nothing, an address outside SMRAM or in it, one of
// the two records, or as many as there are SMRAM ranges.
typedef enum {
  ClassNull,
  ClassOutside,
  ClassSmram,
  ClassRecord,
  ClassSmmCopy,
  ClassSmramRanges,
  ClassCount
} VALUE_CLASS;

static constexpr CONST CHAR8 *ClassNames[ClassCount] = {"null",     "outside", "smram",
                                                         "record",   "smm-copy", "smram-ranges"};

// What each load's module variables must hold once the platform has locked:
// the DXE load binds the boot services and the shared record; the SMM load
// binds the SMM services and its copy of the record in SMRAM, and leaves
// nothing outside SMRAM that would call back into it.
typedef struct {
  CONST CHAR16 *Name;
  VALUE_CLASS Dxe;
  VALUE_CLASS Smm;
} VARIABLE_EXPECTATION;

static CONST VARIABLE_EXPECTATION Expectations[] = {
    // The SMM load's entry reached the boot services and, through them, the
    // PCD protocol: calls out of SMRAM that the firmware let through.
    {u"BootServices", ClassOutside, ClassOutside},
    {u"PcdInterface", ClassOutside, ClassOutside},
    {u"SmmSystemTable", ClassNull, ClassSmram},
    {u"SmmVariableInterface", ClassNull, ClassSmram},
    {u"CurrentScriptState", ClassRecord, ClassSmmCopy},
    {u"SmmScriptState", ClassNull, ClassSmmCopy},
    {u"SmmReadyToLockRegistration", ClassNull, ClassSmram},
    // The SMM load took SMRAM's map from EFI_SMM_ACCESS2_PROTOCOL.
    {u"SmramRegionCount", ClassNull, ClassSmramRanges},
    // Boot-services notifications: the DXE load's alone.
    {u"DxeSmmReadyToLockEvent", ClassOutside, ClassNull},
    {u"BootServicesEndEvent", ClassOutside, ClassNull},
    {u"PointerRegistryEvent", ClassOutside, ClassNull},
};

#define EXPECTATION_COUNT (sizeof(Expectations) / sizeof(Expectations[0]))

static BOOLEAN InLoad(CONST DRIVER_LOAD *Load, UINT64 Address) {
  return (BOOLEAN)(Load->Image != NULL && Address >= Load->Start && Address < Load->End);
}

// "dxe", "smm" or "other": whose code an address is.
static CONST CHAR8 *LoadOf(CONST DRIVER_LOADS *Loads, UINT64 Address) {
  return InLoad(&Loads->Dxe, Address) ? "dxe" : InLoad(&Loads->Smm, Address) ? "smm" : "other";
}

static VALUE_CLASS Classify(CONST DRIVER_LOADS *Loads, CONST BOOT_SCRIPT_PCD_DOUBLE *Pcd, UINT64 Value) {
  if (Value == 0) {
    return ClassNull;
  }
  if (Value == Pcd->Values[0]) {
    return ClassRecord;
  }
  if (Value == Pcd->Values[1]) {
    return ClassSmmCopy;
  }
  if (Value == Loads->Smram.Count) {
    return ClassSmramRanges;
  }
  return SmramMapContains(&Loads->Smram, Value, 1) ? ClassSmram : ClassOutside;
}

static BOOLEAN NamesFile(CONST EFI_DEVICE_PATH_PROTOCOL *Node, CONST EFI_GUID *FileName) {
  for (UINTN Nodes = 0; Node != NULL && !IsDevicePathEnd(Node) && Nodes < 64; Nodes++) {
    UINT16 Length = DevicePathNodeLength(Node);
    if (Node->Type == MEDIA_DEVICE_PATH && Node->SubType == MEDIA_PIWG_FW_FILE_DP &&
        Length == sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH) &&
        AppGuidEqual(&((CONST MEDIA_FW_VOL_FILEPATH_DEVICE_PATH *)Node)->FvFileName, FileName)) {
      return TRUE;
    }
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      break;
    }
    Node = NextDevicePathNode(Node);
  }
  return FALSE;
}

static VOID WriteFactStart(CONST CHAR8 *Name) {
  AppSerialWrite("\r\nDPD-SMM-FACT ");
  AppSerialWrite(Name);
}

static VOID WriteFactEnd(VOID) { AppSerialWrite("\r\n"); }

extern "C" BOOLEAN FindDriverLoads(IN CONST EFI_GUID *FileName, OUT DRIVER_LOADS *Loads) {
  memset(Loads, 0, sizeof(*Loads));
  SmramMapRead(&Loads->Smram);
  Report(!EFI_ERROR(Loads->Smram.Status) && Loads->Smram.Count > 0, "smram-map");
  DetailStatus("GetCapabilities", Loads->Smram.Status);
  for (UINT32 Index = 0; Index < Loads->Smram.Count; Index++) {
    DetailHex("range", Loads->Smram.Ranges[Index].CpuStart);
    DetailHex("size", Loads->Smram.Ranges[Index].PhysicalSize);
    DetailHex("state", Loads->Smram.Ranges[Index].RegionState);
  }
  EndReport();

  // Every loaded image whose file path names the driver's file, as found.
  EFI_LOADED_IMAGE_PROTOCOL *Found[4];
  UINTN FoundCount = 0;
  UINTN Count = 0;
  EFI_HANDLE *Handles = NULL;
  EFI_STATUS Status =
      AppBootServices->LocateHandleBuffer(ByProtocol, &EFI_LOADED_IMAGE_PROTOCOL_GUID, NULL, &Count, &Handles);
  UINTN Outside = 0;
  UINTN Inside = 0;
  for (UINTN Index = 0; !EFI_ERROR(Status) && Index < Count; Index++) {
    EFI_LOADED_IMAGE_PROTOCOL *Image = NULL;
    if (EFI_ERROR(AppBootServices->HandleProtocol(Handles[Index], &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                                  (VOID **)&Image)) ||
        Image == NULL || !NamesFile(Image->FilePath, FileName)) {
      continue;
    }
    BOOLEAN InSmram = SmramMapContains(&Loads->Smram, (UINT64)Image->ImageBase, Image->ImageSize);
    DRIVER_LOAD *Load = InSmram ? &Loads->Smm : &Loads->Dxe;
    (InSmram ? Inside : Outside)++;
    Load->Handle = Handles[Index];
    Load->Image = Image;
    Load->Start = (UINT64)Image->ImageBase;
    Load->End = Load->Start + Image->ImageSize;
    if (FoundCount < sizeof(Found) / sizeof(Found[0])) {
      Found[FoundCount++] = Image;
    }
  }
  if (Handles != NULL) {
    AppBootServices->FreePool(Handles);
  }
  BOOLEAN Passed = (BOOLEAN)(!EFI_ERROR(Status) && Outside == 1 && Inside == 1);
  Report(Passed, "driver-loads");
  DetailStatus("LocateHandleBuffer", Status);
  for (UINTN Index = 0; Index < FoundCount; Index++) {
    UINT64 Base = (UINT64)Found[Index]->ImageBase;
    Detail(SmramMapContains(&Loads->Smram, Base, Found[Index]->ImageSize) ? "| in SMRAM:" : "| outside SMRAM:");
    DetailHex("base", Base);
    DetailHex("size", Found[Index]->ImageSize);
    DetailDecimal("code type", Found[Index]->ImageCodeType);
    DetailDecimal("data type", Found[Index]->ImageDataType);
  }
  if (!Passed) {
    Detail("-- expected one load outside SMRAM and one in it");
  }
  EndReport();
  return Passed;
}

// Neither the SMM load's image handle nor any record or signal handle holds
// anything of SMRAM: the graphics output driver and every later DXE driver
// reach only what the DXE load published.
static VOID CheckPublished(CONST DRIVER_LOADS *Loads) {
  VOID *Interface = NULL;
  BOOLEAN SmmRecord = (BOOLEAN)!EFI_ERROR(
      AppBootServices->HandleProtocol(Loads->Smm.Handle, &DISPLAY_POLICY_PROTOCOL_GUID, &Interface));
  BOOLEAN SmmSignal = (BOOLEAN)(
      !EFI_ERROR(AppBootServices->HandleProtocol(Loads->Smm.Handle, &NORMAL_BOOT_SIGNAL_GUID, &Interface)) ||
      !EFI_ERROR(AppBootServices->HandleProtocol(Loads->Smm.Handle, &RECOVERY_BOOT_SIGNAL_GUID, &Interface)));
  UINTN Count = 0;
  EFI_HANDLE *Handles = NULL;
  UINTN InSmram = 0;
  WriteFactStart("records");
  if (!EFI_ERROR(AppBootServices->LocateHandleBuffer(ByProtocol, &DISPLAY_POLICY_PROTOCOL_GUID, NULL, &Count,
                                                     &Handles))) {
    for (UINTN Index = 0; Index < Count; Index++) {
      CONST UINT8 *Record = NULL;
      AppBootServices->HandleProtocol(Handles[Index], &DISPLAY_POLICY_PROTOCOL_GUID, (VOID **)&Record);
      BOOLEAN Smram = (BOOLEAN)(Record == NULL || SmramMapContains(&Loads->Smram, (UINT64)Record, 48));
      for (UINTN Slot = 8; !Smram && Slot <= 24; Slot += 8) {
        Smram = SmramMapContains(&Loads->Smram, ReadUint64(Record + Slot), 1);
      }
      InSmram += Smram ? 1 : 0;
      AppSerialWrite(Handles[Index] == Loads->Dxe.Handle ? " dxe" : Handles[Index] == Loads->Smm.Handle ? " smm"
                                                                                                       : " other");
    }
    AppBootServices->FreePool(Handles);
  }
  WriteFactEnd();
  UINTN Signals = 0;
  CONST EFI_GUID *SignalGuids[] = {&NORMAL_BOOT_SIGNAL_GUID, &RECOVERY_BOOT_SIGNAL_GUID};
  for (CONST EFI_GUID *Signal : SignalGuids) {
    UINTN SignalCount = 0;
    if (!EFI_ERROR(AppBootServices->LocateHandleBuffer(ByProtocol, Signal, NULL, &SignalCount, &Handles))) {
      Signals += SignalCount;
      AppBootServices->FreePool(Handles);
    }
  }
  WriteFactStart("boot-signals ");
  AppSerialWriteDecimal(Signals);
  WriteFactEnd();
  Report(!SmmRecord && !SmmSignal && InSmram == 0, "smm-load-publishes");
  Detail(SmmRecord ? "-- a record on the SMM load's handle," : "no record on the SMM load's handle,");
  Detail(SmmSignal ? "-- a boot signal on it," : "no boot signal on it,");
  DetailDecimal("records", Count);
  DetailDecimal("of them reaching SMRAM", InSmram);
  DetailDecimal("boot signals", Signals);
  EndReport();
}

// The tokens' Get64 and Set64 calls, by the load that made them: the SMM
// load's show the firmware letting its entry call the PCD protocol, outside
// SMRAM.
static VOID CheckPcdCalls(CONST DRIVER_LOADS *Loads, CONST BOOT_SCRIPT_PCD_DOUBLE *Pcd) {
  UINTN Kept = Pcd->CallCount < BOOT_SCRIPT_PCD_DOUBLE_MAX_CALLS ? Pcd->CallCount : BOOT_SCRIPT_PCD_DOUBLE_MAX_CALLS;
  UINTN RecordSets = 0, CopySets = 0, Others = 0, SmmCalls = 0;
  WriteFactStart("pcd-calls");
  for (UINTN Index = 0; Index < Kept; Index++) {
    CONST BOOT_SCRIPT_PCD_CALL *Call = &Pcd->Calls[Index];
    CONST CHAR8 *Caller = LoadOf(Loads, Call->ReturnAddress);
    BOOLEAN FromDxe = InLoad(&Loads->Dxe, Call->ReturnAddress);
    BOOLEAN FromSmm = InLoad(&Loads->Smm, Call->ReturnAddress);
    Others += (FromDxe || FromSmm) ? 0 : 1;
    SmmCalls += FromSmm ? 1 : 0;
    if (Call->Set && Call->Token == 0 && FromDxe) {
      RecordSets++;
    }
    if (Call->Set && Call->Token == 1 && FromSmm && SmramMapContains(&Loads->Smram, Call->Value, 16)) {
      CopySets++;
    }
    AppSerialWrite(" ");
    AppSerialWrite(Caller);
    AppSerialWrite(Call->Set ? ":set:" : ":get:");
    AppSerialWrite(Call->Token == 0 ? "0x30000" : "0x30001");
  }
  WriteFactEnd();
  BOOLEAN Passed = (BOOLEAN)(Pcd->CallCount == Kept && Pcd->Sets[0] == 1 && RecordSets == 1 && Pcd->Sets[1] == 1 &&
                             CopySets == 1 && Others == 0);
  Report(Passed, "pcd-calls");
  DetailDecimal("calls", Pcd->CallCount);
  DetailDecimal("from the SMM load", SmmCalls);
  DetailDecimal("token 0x30000 set by the DXE load", RecordSets);
  DetailDecimal("token 0x30001 set to SMRAM by the SMM load", CopySets);
  DetailDecimal("from elsewhere", Others);
  EndReport();
}

static CONST MODULE_VARIABLE *FindVariable(CONST MODULE_VARIABLE *Variables, UINTN Count, CONST CHAR16 *Name) {
  for (UINTN Index = 0; Index < Count; Index++) {
    if (AppStrEqualNoCase16(Variables[Index].Name, Name)) {
      return &Variables[Index];
    }
  }
  return NULL;
}

// One load's variables against the expectations; Values[n] belongs to
// Expectations[n], Read[n] says whether it could be read.
static VOID JudgeVariables(CONST CHAR8 *Check, CONST CHAR8 *Load, BOOLEAN Smm, CONST DRIVER_LOADS *Loads,
                           CONST BOOT_SCRIPT_PCD_DOUBLE *Pcd, CONST UINT64 *Values, CONST BOOLEAN *Read) {
  BOOLEAN Passed = TRUE;
  VALUE_CLASS Classes[EXPECTATION_COUNT];
  for (UINTN Index = 0; Index < EXPECTATION_COUNT; Index++) {
    Classes[Index] = Classify(Loads, Pcd, Values[Index]);
    VALUE_CLASS Expected = Smm ? Expectations[Index].Smm : Expectations[Index].Dxe;
    Passed = (BOOLEAN)(Passed && Read[Index] && Classes[Index] == Expected);
    AppSerialWrite("\r\nDPD-SMM-STATE ");
    AppSerialWrite(Load);
    AppSerialWrite(" ");
    AppSerialWrite16(Expectations[Index].Name);
    AppSerialWrite(Read[Index] ? " " : " unread");
    if (Read[Index]) {
      AppSerialWrite(ClassNames[Classes[Index]]);
    }
    AppSerialWrite("\r\n");
  }
  Report(Passed, Check);
  for (UINTN Index = 0; Index < EXPECTATION_COUNT; Index++) {
    VALUE_CLASS Expected = Smm ? Expectations[Index].Smm : Expectations[Index].Dxe;
    AppSerialWrite(" ");
    AppSerialWrite16(Expectations[Index].Name);
    AppSerialWrite("=");
    if (!Read[Index]) {
      AppSerialWrite("unread");
    } else {
      AppSerialWrite(ClassNames[Classes[Index]]);
      AppSerialWrite("(");
      AppSerialWriteHex(Values[Index]);
      AppSerialWrite(")");
    }
    if (!Read[Index] || Classes[Index] != Expected) {
      AppSerialWrite("--expected-");
      AppSerialWrite(ClassNames[Expected]);
    }
  }
  EndReport();
}

// The DXE load's variables, read in place.
static VOID CheckDxeLoadState(CONST DRIVER_LOADS *Loads, CONST BOOT_SCRIPT_PCD_DOUBLE *Pcd,
                              CONST MODULE_VARIABLE *Variables, UINTN VariableCount) {
  UINT64 Values[EXPECTATION_COUNT];
  BOOLEAN Read[EXPECTATION_COUNT];
  for (UINTN Index = 0; Index < EXPECTATION_COUNT; Index++) {
    CONST MODULE_VARIABLE *Variable = FindVariable(Variables, VariableCount, Expectations[Index].Name);
    Read[Index] = (BOOLEAN)(Variable != NULL && Loads->Dxe.Start + Variable->Rva + sizeof(UINT64) <= Loads->Dxe.End);
    Values[Index] = Read[Index] ? ReadUint64((CONST UINT8 *)(Loads->Dxe.Start + Variable->Rva)) : 0;
  }
  JudgeVariables("dxe-load-state", "dxe", FALSE, Loads, Pcd, Values, Read);
}

// A request for the probe: the variables of Expectations at their RVAs in
// the image given, and the SMM copy at Copy.
static VOID BuildRequest(CONST DRIVER_LOAD *Load, UINT64 Copy, CONST MODULE_VARIABLE *Variables, UINTN VariableCount,
                         OUT SMM_STATE_PROBE_MESSAGE *Request) {
  memset(Request, 0, sizeof(*Request));
  Request->ImageBase = Load->Start;
  Request->ImageSize = Load->End - Load->Start;
  Request->SmmCopy = Copy;
  Request->VariableCount = EXPECTATION_COUNT;
  static_assert(EXPECTATION_COUNT <= SMM_STATE_PROBE_MAX_VARIABLES, "the probe reads every expected variable");
  for (UINTN Index = 0; Index < EXPECTATION_COUNT; Index++) {
    CONST MODULE_VARIABLE *Variable = FindVariable(Variables, VariableCount, Expectations[Index].Name);
    // An RVA beyond any image: the probe refuses it.
    Request->Rvas[Index] = Variable != NULL ? Variable->Rva : 0xFFFFFFFFU;
  }
  Request->Status = SMM_STATE_PROBE_NO_ANSWER;
}

// Sent from runtime-services pool, which OVMF's SMM communication takes; the
// answer replaces the request. Returns what Communicate returned.
static EFI_STATUS AskProbe(IN OUT SMM_STATE_PROBE_MESSAGE *Message) {
  EFI_SMM_COMMUNICATION_PROTOCOL *Communication = NULL;
  EFI_STATUS Status =
      AppBootServices->LocateProtocol(&EFI_SMM_COMMUNICATION_PROTOCOL_GUID, NULL, (VOID **)&Communication);
  if (EFI_ERROR(Status) || Communication == NULL) {
    return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  }
  UINT8 *Buffer = NULL;
  UINTN Size = SMM_COMMUNICATE_HEADER_SIZE + sizeof(*Message);
  Status = AppBootServices->AllocatePool(EfiRuntimeServicesData, Size, (VOID **)&Buffer);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  memcpy(Buffer, &SMM_STATE_PROBE_GUID, sizeof(EFI_GUID));
  UINT64 Length = sizeof(*Message);
  memcpy(Buffer + 16, &Length, sizeof(Length));
  memcpy(Buffer + SMM_COMMUNICATE_HEADER_SIZE, Message, sizeof(*Message));
  Status = Communication->Communicate(Communication, Buffer, &Size);
  memcpy(Message, Buffer + SMM_COMMUNICATE_HEADER_SIZE, sizeof(*Message));
  AppBootServices->FreePool(Buffer);
  return Status;
}

// The probe reads nothing that does not lie wholly in SMRAM: an image and a
// copy outside it are refused whole, a variable that runs past the image's
// end alone.
static VOID CheckProbeBounds(CONST DRIVER_LOADS *Loads, CONST BOOT_SCRIPT_PCD_DOUBLE *Pcd,
                             CONST MODULE_VARIABLE *Variables, UINTN VariableCount) {
  SMM_STATE_PROBE_MESSAGE Outside;
  BuildRequest(&Loads->Dxe, Pcd->Values[0], Variables, VariableCount, &Outside);
  EFI_STATUS OutsideStatus = AskProbe(&Outside);
  SMM_STATE_PROBE_MESSAGE PastEnd;
  BuildRequest(&Loads->Smm, Pcd->Values[1], Variables, VariableCount, &PastEnd);
  PastEnd.Rvas[0] = (UINT32)(PastEnd.ImageSize - sizeof(UINT32));
  EFI_STATUS PastEndStatus = AskProbe(&PastEnd);
  UINT32 Every = ((1U << EXPECTATION_COUNT) - 1) | SMM_STATE_PROBE_COPY_REFUSED;
  UINT64 Zero[SMM_STATE_PROBE_MAX_VARIABLES] = {0};
  UINT8 NoBytes[SMM_STATE_PROBE_COPY_BYTES] = {0};
  BOOLEAN OutsideRefused =
      (BOOLEAN)(OutsideStatus == EFI_SUCCESS && Outside.Status == EFI_SUCCESS && Outside.Refused == Every &&
                AppBytesEqual(Outside.Values, Zero, sizeof(Zero)) &&
                AppBytesEqual(Outside.SmmCopyBytes, NoBytes, sizeof(NoBytes)));
  BOOLEAN PastEndRefused = (BOOLEAN)(PastEndStatus == EFI_SUCCESS && PastEnd.Status == EFI_SUCCESS &&
                                     PastEnd.Refused == 1 && PastEnd.Values[0] == 0);
  Report(OutsideRefused && PastEndRefused, "smm-probe-bounds");
  DetailStatus("the DXE load's image and the outside record: Communicate", OutsideStatus);
  DetailHex("refused", Outside.Refused);
  DetailHex("of", Every);
  DetailStatus("| a variable past the SMM load's end: Communicate", PastEndStatus);
  DetailHex("refused", PastEnd.Refused);
  EndReport();
}

static BOOLEAN SameSmram(CONST SMRAM_MAP *First, CONST SMRAM_MAP *Second) {
  if (First->Count != Second->Count) {
    return FALSE;
  }
  for (UINT32 Index = 0; Index < First->Count; Index++) {
    if (First->Ranges[Index].CpuStart != Second->Ranges[Index].CpuStart ||
        First->Ranges[Index].PhysicalSize != Second->Ranges[Index].PhysicalSize) {
      return FALSE;
    }
  }
  return TRUE;
}

static VOID WriteRecordFact(CONST CHAR8 *Name, CONST BOOT_SCRIPT_TABLE_STATE *State, UINT64 Table) {
  WriteFactStart(Name);
  AppSerialWrite(State->ScriptBase == 0 ? " null" : State->ScriptBase == Table ? " table" : " other");
  AppSerialWrite(" ");
  AppSerialWriteHex(State->ScriptLength);
  AppSerialWrite(" ");
  AppSerialWriteDecimal(State->ScriptPages);
  AppSerialWrite(" ");
  AppSerialWriteDecimal(State->Locked);
  AppSerialWrite(" ");
  AppSerialWriteDecimal(State->SmmOwned);
  WriteFactEnd();
}

static BOOLEAN HoldsClosedTable(CONST BOOT_SCRIPT_TABLE_STATE *State, UINT64 Table, UINT8 SmmOwned) {
  return (BOOLEAN)(State->ScriptBase == Table && State->ScriptLength == SAMPLE_BOOT_SCRIPT_LENGTH &&
                   State->ScriptPages == 1 && State->Locked == 1 && State->SmmOwned == SmmOwned);
}

// The SMM copy as SMM holds it: the outside record as the DXE load's lock
// closed it, taken over by SMM.
static VOID CheckSmmCopy(CONST DRIVER_LOADS *Loads, CONST BOOT_SCRIPT_PCD_DOUBLE *Pcd,
                         CONST SMM_STATE_PROBE_MESSAGE *Answer, UINT64 Table) {
  BOOT_SCRIPT_TABLE_STATE Copy;
  memcpy(&Copy, Answer->SmmCopyBytes, sizeof(Copy));
  CONST BOOT_SCRIPT_TABLE_STATE *Record = (CONST BOOT_SCRIPT_TABLE_STATE *)Pcd->Values[0];
  BOOLEAN CopyInSmram = SmramMapContains(&Loads->Smram, Pcd->Values[1], sizeof(Copy));
  BOOLEAN Read = (BOOLEAN)((Answer->Refused & SMM_STATE_PROBE_COPY_REFUSED) == 0);
  WriteRecordFact("smm-copy", &Copy, Table);
  if (Record != NULL) {
    WriteRecordFact("record", Record, Table);
  }
  Report(CopyInSmram && Read && HoldsClosedTable(&Copy, Table, 1) && Record != NULL &&
             HoldsClosedTable(Record, Table, 0),
         "smm-copy");
  DetailHex("token 0x30001", Pcd->Values[1]);
  Detail(CopyInSmram ? "in SMRAM," : "-- not in SMRAM,");
  Detail(Read ? "read from SMM:" : "-- refused by the probe:");
  DetailHex("base", Copy.ScriptBase);
  DetailHex("length", Copy.ScriptLength);
  DetailDecimal("pages", Copy.ScriptPages);
  DetailDecimal("locked", Copy.Locked);
  DetailDecimal("SMM-owned", Copy.SmmOwned);
  DetailHex("| table", Table);
  if (Record != NULL) {
    DetailDecimal("| the record outside: locked", Record->Locked);
    DetailDecimal("SMM-owned", Record->SmmOwned);
  }
  EndReport();
}

// Which of the two lock notifications ran first, and from where the close
// and the saves came: the driver's LockBox messages by the load whose code
// sent them, each stamped, against the probe's stamp of SMM ready-to-lock.
static VOID CheckLockOrder(CONST DRIVER_LOADS *Loads, CONST BUILT_IN_LOCK_DOUBLE_PROTOCOL *Lock,
                           CONST SMM_STATE_PROBE_MESSAGE *Answer) {
  UINTN FromDxe = 0, FromSmm = 0, BeforeSmmLock = 0;
  UINT64 FirstDxe = 0;
  WriteFactStart("lockbox-senders");
  for (UINTN Index = 0; Index < Lock->MessageCount(); Index++) {
    CONST LOCK_BOX_DOUBLE_MESSAGE *Message = Lock->Message(Index);
    BOOLEAN Dxe = InLoad(&Loads->Dxe, Message->ReturnAddress);
    BOOLEAN Smm = InLoad(&Loads->Smm, Message->ReturnAddress);
    if (!Dxe && !Smm) {
      continue;  // the firmware's own traffic
    }
    AppSerialWrite(Dxe ? " dxe" : " smm");
    FromDxe += Dxe ? 1 : 0;
    FromSmm += Smm ? 1 : 0;
    if (Dxe && FirstDxe == 0) {
      FirstDxe = Message->Tsc;
    }
    BeforeSmmLock += (Answer->ReadyToLockRuns > 0 && Message->Tsc < Answer->ReadyToLockTsc) ? 1 : 0;
  }
  WriteFactEnd();
  BOOLEAN DxeFirst = (BOOLEAN)(FromDxe > 0 && Answer->ReadyToLockRuns > 0 && FirstDxe < Answer->ReadyToLockTsc);
  WriteFactStart("first-at-lock");
  AppSerialWrite(DxeFirst ? " dxe-notification" : Answer->ReadyToLockRuns > 0 ? " smm-notification" : " none");
  WriteFactEnd();
  Report(FromDxe == 5 && FromSmm == 0 && BeforeSmmLock == 5 && Answer->ReadyToLockRuns == 1, "lock-order");
  DetailDecimal("messages from the DXE load", FromDxe);
  DetailDecimal("from the SMM load", FromSmm);
  DetailDecimal("before SMM ready-to-lock", BeforeSmmLock);
  DetailDecimal("SMM ready-to-lock runs", Answer->ReadyToLockRuns);
  DetailHex("at TSC", Answer->ReadyToLockTsc);
  DetailHex("first DXE message at", FirstDxe);
  Detail(DxeFirst ? "-- the DXE notification closed and saved before SMM ready-to-lock"
                  : "-- SMM ready-to-lock came first");
  EndReport();
}

extern "C" VOID CheckDriverLoads(IN CONST DRIVER_LOADS *Loads, IN CONST MODULE_VARIABLE *Variables,
                                 IN UINTN VariableCount) {
  BOOT_SCRIPT_PCD_DOUBLE *Pcd = NULL;
  BUILT_IN_LOCK_DOUBLE_PROTOCOL *Lock = NULL;
  EFI_STATUS PcdStatus = AppBootServices->LocateProtocol(&BOOT_SCRIPT_PCD_DOUBLE_GUID, NULL, (VOID **)&Pcd);
  EFI_STATUS LockStatus = AppBootServices->LocateProtocol(&BUILT_IN_LOCK_DOUBLE_GUID, NULL, (VOID **)&Lock);
  if (EFI_ERROR(PcdStatus) || EFI_ERROR(LockStatus) || Pcd == NULL || Lock == NULL) {
    Report(FALSE, "smm-probe");
    DetailStatus("-- the PCD double", PcdStatus);
    DetailStatus("the lock double", LockStatus);
    EndReport();
    return;
  }
  CheckPublished(Loads);
  CheckPcdCalls(Loads, Pcd);
  CheckDxeLoadState(Loads, Pcd, Variables, VariableCount);

  SMM_STATE_PROBE_MESSAGE Answer;
  BuildRequest(&Loads->Smm, Pcd->Values[1], Variables, VariableCount, &Answer);
  EFI_STATUS Communicated = AskProbe(&Answer);
  BOOLEAN Answered = (BOOLEAN)(Communicated == EFI_SUCCESS && Answer.Status == EFI_SUCCESS);
  BOOLEAN Same = SameSmram(&Loads->Smram, &Answer.Smram);
  Report(Answered && Same, "smm-probe");
  DetailStatus("Communicate", Communicated);
  DetailStatus("answer", Answer.Status);
  DetailDecimal("handler calls", Answer.HandlerCalls);
  DetailHex("refused", Answer.Refused);
  Detail(Same ? "SMRAM as the probe read it in its entry is the same" : "-- the probe read other SMRAM ranges");
  EndReport();
  if (!Answered) {
    return;
  }
  UINT64 Values[EXPECTATION_COUNT];
  BOOLEAN Read[EXPECTATION_COUNT];
  for (UINTN Index = 0; Index < EXPECTATION_COUNT; Index++) {
    Values[Index] = Answer.Values[Index];
    Read[Index] = (BOOLEAN)((Answer.Refused & (1U << Index)) == 0);
  }
  JudgeVariables("smm-load-state", "smm", TRUE, Loads, Pcd, Values, Read);
  CheckProbeBounds(Loads, Pcd, Variables, VariableCount);
  CheckSmmCopy(Loads, Pcd, &Answer, Lock->Table);
  CheckLockOrder(Loads, Lock, &Answer);
}
