// The recording half of the service recorder: the shims, put in place and
// taken out, the phases, the substitutes, and the calls as the checks read
// them.
#include "RecorderStore.h"

#define MAX_SUBSTITUTES 4

typedef struct {
  BOOLEAN Active;
  EFI_GUID Protocol;
  VOID *Interface;
} SUBSTITUTE;

static SUBSTITUTE Substitutes[MAX_SUBSTITUTES];

// The firmware's services, as the table held them before the shims.
static EFI_BOOT_SERVICES Original;
static EFI_BOOT_SERVICES *Patched;
static UINT32 OriginalCrc;
static BOOLEAN Installed;
static BOOLEAN Removed;
static BOOLEAN SlotsIntact = TRUE;
static BOOLEAN CrcRestored;
static EFI_STATUS InstallStatus = EFI_NOT_STARTED;

RECORDED_CALL RecordedCalls[MAX_RECORDED_CALLS];
static UINTN CallsReserved;  // may run past the array; the excess is Dropped
static UINTN Dropped;
UINT64 RecordedListedHandles[MAX_LISTED_HANDLES];
static UINTN ListedReserved;
static UINTN DroppedHandles;
PHASE_RECORD RecordedPhases[MAX_PHASES];
UINTN RecordedPhaseCount;
static volatile UINTN ActivePhase = NO_PHASE;

// Claims the next record for a call made in the active phase; NULL outside
// a phase or when the array is full. A firmware timer may make calls of its
// own in the middle of one, so the slot is taken in one step.
static RECORDED_CALL *BeginCall(CALL_SERVICE Service, VOID *ReturnAddress) {
  UINTN Phase = ActivePhase;
  if (Phase == NO_PHASE) {
    return NULL;
  }
  UINTN Slot = __atomic_fetch_add(&CallsReserved, 1, __ATOMIC_SEQ_CST);
  if (Slot >= MAX_RECORDED_CALLS) {
    __atomic_fetch_add(&Dropped, 1, __ATOMIC_SEQ_CST);
    return NULL;
  }
  RECORDED_CALL *Call = &RecordedCalls[Slot];
  memset(Call, 0, sizeof(*Call));
  Call->ReturnAddress = (UINT64)ReturnAddress;
  Call->Phase = (UINT16)Phase;
  Call->Service = Service;
  return Call;
}

static VOID NameGuid(RECORDED_CALL *Call, CONST EFI_GUID *Guid) {
  if (Call != NULL && Guid != NULL) {
    Call->Guid = *Guid;
    Call->Flags |= RECORD_HAVE_GUID;
  }
}

static EFI_STATUS EndCall(RECORDED_CALL *Call, EFI_STATUS Status) {
  if (Call != NULL) {
    Call->Status = Status;
    Call->Flags |= RECORD_FINISHED;
  }
  return Status;
}

static VOID Produced(RECORDED_CALL *Call, UINT64 Output) {
  if (Call != NULL) {
    Call->Output = Output;
    Call->Flags |= RECORD_HAVE_OUTPUT;
  }
}

#define RETURN_ADDRESS __builtin_return_address(0)

static EFI_STATUS EFIAPI ShimAllocatePages(IN EFI_ALLOCATE_TYPE Type, IN EFI_MEMORY_TYPE MemoryType,
                                           IN UINTN Pages, IN OUT EFI_PHYSICAL_ADDRESS *Memory) {
  RECORDED_CALL *Call = BeginCall(CallAllocatePages, RETURN_ADDRESS);
  if (Call != NULL) {
    Call->Values[0] = Type;
    Call->Values[1] = MemoryType;
    Call->Values[2] = Pages;
  }
  EFI_STATUS Status = Original.AllocatePages(Type, MemoryType, Pages, Memory);
  if (!EFI_ERROR(Status) && Memory != NULL) {
    Produced(Call, *Memory);
  }
  return EndCall(Call, Status);
}

static EFI_STATUS EFIAPI ShimAllocatePool(IN EFI_MEMORY_TYPE PoolType, IN UINTN Size,
                                          OUT VOID **Buffer) {
  RECORDED_CALL *Call = BeginCall(CallAllocatePool, RETURN_ADDRESS);
  if (Call != NULL) {
    Call->Values[0] = PoolType;
    Call->Values[1] = Size;
  }
  EFI_STATUS Status = Original.AllocatePool(PoolType, Size, Buffer);
  if (!EFI_ERROR(Status) && Buffer != NULL) {
    Produced(Call, (UINT64)*Buffer);
  }
  return EndCall(Call, Status);
}

static EFI_STATUS EFIAPI ShimFreePool(IN VOID *Buffer) {
  RECORDED_CALL *Call = BeginCall(CallFreePool, RETURN_ADDRESS);
  if (Call != NULL) {
    Call->Object = (UINT64)Buffer;
  }
  return EndCall(Call, Original.FreePool(Buffer));
}

static EFI_STATUS EFIAPI ShimCreateEvent(IN UINT32 Type, IN EFI_TPL NotifyTpl,
                                         IN EFI_EVENT_NOTIFY NotifyFunction OPTIONAL,
                                         IN VOID *NotifyContext OPTIONAL, OUT EFI_EVENT *Event) {
  RECORDED_CALL *Call = BeginCall(CallCreateEvent, RETURN_ADDRESS);
  if (Call != NULL) {
    Call->Values[0] = Type;
    Call->Values[1] = NotifyTpl;
    Call->Function = (UINT64)NotifyFunction;
  }
  EFI_STATUS Status = Original.CreateEvent(Type, NotifyTpl, NotifyFunction, NotifyContext, Event);
  if (!EFI_ERROR(Status) && Event != NULL) {
    Produced(Call, (UINT64)*Event);
  }
  return EndCall(Call, Status);
}

static EFI_STATUS EFIAPI ShimCreateEventEx(IN UINT32 Type, IN EFI_TPL NotifyTpl,
                                           IN EFI_EVENT_NOTIFY NotifyFunction OPTIONAL,
                                           IN CONST VOID *NotifyContext OPTIONAL,
                                           IN CONST EFI_GUID *EventGroup OPTIONAL,
                                           OUT EFI_EVENT *Event) {
  RECORDED_CALL *Call = BeginCall(CallCreateEventEx, RETURN_ADDRESS);
  if (Call != NULL) {
    Call->Values[0] = Type;
    Call->Values[1] = NotifyTpl;
    Call->Function = (UINT64)NotifyFunction;
  }
  NameGuid(Call, EventGroup);
  EFI_STATUS Status =
      Original.CreateEventEx(Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, Event);
  if (!EFI_ERROR(Status) && Event != NULL) {
    Produced(Call, (UINT64)*Event);
  }
  return EndCall(Call, Status);
}

static EFI_STATUS EFIAPI ShimSignalEvent(IN EFI_EVENT Event) {
  RECORDED_CALL *Call = BeginCall(CallSignalEvent, RETURN_ADDRESS);
  if (Call != NULL) {
    Call->Object = (UINT64)Event;
  }
  return EndCall(Call, Original.SignalEvent(Event));
}

static EFI_STATUS EFIAPI ShimCloseEvent(IN EFI_EVENT Event) {
  RECORDED_CALL *Call = BeginCall(CallCloseEvent, RETURN_ADDRESS);
  if (Call != NULL) {
    Call->Object = (UINT64)Event;
  }
  return EndCall(Call, Original.CloseEvent(Event));
}

static EFI_STATUS EFIAPI ShimInstallProtocolInterface(IN OUT EFI_HANDLE *Handle,
                                                      IN CONST EFI_GUID *Protocol,
                                                      IN EFI_INTERFACE_TYPE InterfaceType,
                                                      IN VOID *Interface) {
  RECORDED_CALL *Call = BeginCall(CallInstallProtocolInterface, RETURN_ADDRESS);
  if (Call != NULL) {
    if (Handle != NULL) {
      Call->Handle = (UINT64)*Handle;
    } else {
      Call->Flags |= RECORD_NO_HANDLE;
    }
    Call->Object = (UINT64)Interface;
  }
  NameGuid(Call, Protocol);
  EFI_STATUS Status = Original.InstallProtocolInterface(Handle, Protocol, InterfaceType, Interface);
  if (!EFI_ERROR(Status) && Handle != NULL) {
    Produced(Call, (UINT64)*Handle);
  }
  return EndCall(Call, Status);
}

static EFI_STATUS EFIAPI ShimUninstallProtocolInterface(IN EFI_HANDLE Handle,
                                                        IN CONST EFI_GUID *Protocol,
                                                        IN VOID *Interface) {
  RECORDED_CALL *Call = BeginCall(CallUninstallProtocolInterface, RETURN_ADDRESS);
  if (Call != NULL) {
    Call->Handle = (UINT64)Handle;
    Call->Object = (UINT64)Interface;
  }
  NameGuid(Call, Protocol);
  return EndCall(Call, Original.UninstallProtocolInterface(Handle, Protocol, Interface));
}

static EFI_STATUS EFIAPI ShimHandleProtocol(IN EFI_HANDLE Handle, IN CONST EFI_GUID *Protocol,
                                            OUT VOID **Interface) {
  RECORDED_CALL *Call = BeginCall(CallHandleProtocol, RETURN_ADDRESS);
  if (Call != NULL) {
    Call->Handle = (UINT64)Handle;
  }
  NameGuid(Call, Protocol);
  EFI_STATUS Status = Original.HandleProtocol(Handle, Protocol, Interface);
  if (!EFI_ERROR(Status) && Interface != NULL) {
    Produced(Call, (UINT64)*Interface);
  }
  return EndCall(Call, Status);
}

static EFI_STATUS EFIAPI ShimRegisterProtocolNotify(IN CONST EFI_GUID *Protocol, IN EFI_EVENT Event,
                                                    OUT VOID **Registration) {
  RECORDED_CALL *Call = BeginCall(CallRegisterProtocolNotify, RETURN_ADDRESS);
  if (Call != NULL) {
    Call->Object = (UINT64)Event;
  }
  NameGuid(Call, Protocol);
  EFI_STATUS Status = Original.RegisterProtocolNotify(Protocol, Event, Registration);
  if (!EFI_ERROR(Status) && Registration != NULL) {
    Produced(Call, (UINT64)*Registration);
  }
  return EndCall(Call, Status);
}

static EFI_STATUS EFIAPI ShimInstallConfigurationTable(IN CONST EFI_GUID *Guid, IN VOID *Table) {
  RECORDED_CALL *Call = BeginCall(CallInstallConfigurationTable, RETURN_ADDRESS);
  if (Call != NULL) {
    Call->Object = (UINT64)Table;
  }
  NameGuid(Call, Guid);
  return EndCall(Call, Original.InstallConfigurationTable(Guid, Table));
}

static EFI_STATUS EFIAPI ShimLocateHandleBuffer(IN EFI_LOCATE_SEARCH_TYPE SearchType,
                                                IN CONST EFI_GUID *Protocol OPTIONAL,
                                                IN VOID *SearchKey OPTIONAL, OUT UINTN *NoHandles,
                                                OUT EFI_HANDLE **Buffer) {
  RECORDED_CALL *Call = BeginCall(CallLocateHandleBuffer, RETURN_ADDRESS);
  if (Call != NULL) {
    Call->Values[0] = SearchType;
  }
  NameGuid(Call, Protocol);
  EFI_STATUS Status = Original.LocateHandleBuffer(SearchType, Protocol, SearchKey, NoHandles, Buffer);
  if (!EFI_ERROR(Status) && Buffer != NULL && *Buffer != NULL && NoHandles != NULL) {
    Produced(Call, (UINT64)*Buffer);
    if (Call != NULL) {
      UINTN Count = *NoHandles;
      UINTN First = __atomic_fetch_add(&ListedReserved, Count, __ATOMIC_SEQ_CST);
      if (First + Count > MAX_LISTED_HANDLES) {
        __atomic_fetch_add(&DroppedHandles, Count, __ATOMIC_SEQ_CST);
      } else {
        for (UINTN Index = 0; Index < Count; Index++) {
          RecordedListedHandles[First + Index] = (UINT64)(*Buffer)[Index];
        }
        Call->ListedFirst = (UINT32)First;
        Call->ListedCount = (UINT32)Count;
      }
    }
  }
  return EndCall(Call, Status);
}

static EFI_STATUS EFIAPI ShimLocateProtocol(IN CONST EFI_GUID *Protocol, IN VOID *Registration OPTIONAL,
                                            OUT VOID **Interface) {
  RECORDED_CALL *Call = BeginCall(CallLocateProtocol, RETURN_ADDRESS);
  NameGuid(Call, Protocol);
  for (UINTN Index = 0; Protocol != NULL && Interface != NULL && Index < MAX_SUBSTITUTES; Index++) {
    if (Substitutes[Index].Active && AppGuidEqual(&Substitutes[Index].Protocol, Protocol)) {
      *Interface = Substitutes[Index].Interface;
      if (*Interface == NULL) {
        return EndCall(Call, EFI_NOT_FOUND);
      }
      Produced(Call, (UINT64)*Interface);
      return EndCall(Call, EFI_SUCCESS);
    }
  }
  EFI_STATUS Status = Original.LocateProtocol(Protocol, Registration, Interface);
  if (!EFI_ERROR(Status) && Interface != NULL) {
    Produced(Call, (UINT64)*Interface);
  }
  return EndCall(Call, Status);
}

// Each interposed slot: where it is in the table and the shim that goes there.
typedef struct {
  UINTN Offset;
  VOID *Shim;
} SHIM_SLOT;

#define SHIM(Slot, Function) {offsetof(EFI_BOOT_SERVICES, Slot), (VOID *)(Function)}

static CONST SHIM_SLOT ShimSlots[] = {
    SHIM(AllocatePages, ShimAllocatePages),
    SHIM(AllocatePool, ShimAllocatePool),
    SHIM(FreePool, ShimFreePool),
    SHIM(CreateEvent, ShimCreateEvent),
    SHIM(SignalEvent, ShimSignalEvent),
    SHIM(CloseEvent, ShimCloseEvent),
    SHIM(InstallProtocolInterface, ShimInstallProtocolInterface),
    SHIM(UninstallProtocolInterface, ShimUninstallProtocolInterface),
    SHIM(HandleProtocol, ShimHandleProtocol),
    SHIM(RegisterProtocolNotify, ShimRegisterProtocolNotify),
    SHIM(InstallConfigurationTable, ShimInstallConfigurationTable),
    SHIM(LocateHandleBuffer, ShimLocateHandleBuffer),
    SHIM(LocateProtocol, ShimLocateProtocol),
    SHIM(CreateEventEx, ShimCreateEventEx),
};

static_assert(sizeof(ShimSlots) / sizeof(ShimSlots[0]) == CallServiceCount,
              "one shim for each recorded service");

static VOID **SlotAt(EFI_BOOT_SERVICES *Table, UINTN Offset) {
  return (VOID **)((UINT8 *)Table + Offset);
}

// The table's CRC32 over the size its header gives, computed with the CRC
// field at 0 as the firmware seals it.
static EFI_STATUS SealTable(EFI_BOOT_SERVICES *Table, OUT UINT32 *Crc) {
  Table->Hdr.CRC32 = 0;
  EFI_STATUS Status = Original.CalculateCrc32(Table, Table->Hdr.HeaderSize, Crc);
  if (!EFI_ERROR(Status)) {
    Table->Hdr.CRC32 = *Crc;
  }
  return Status;
}

CONST CALL_RECORDER_PROTOCOL *RecorderRemote;

extern "C" {

UINTN RecordedCallCount(VOID) {
  return CallsReserved < MAX_RECORDED_CALLS ? CallsReserved : MAX_RECORDED_CALLS;
}

VOID RecorderUseRemote(IN CONST CALL_RECORDER_PROTOCOL *Recorder) { RecorderRemote = Recorder; }

EFI_STATUS RecorderInstall(VOID) {
  if (RecorderRemote != NULL) {
    return EFI_SUCCESS;
  }
  if (Installed) {
    return EFI_ALREADY_STARTED;
  }
  EFI_BOOT_SERVICES *Table = AppBootServices;
  // A table shorter than ours would not hold the last slot we patch.
  if (Table->Hdr.HeaderSize < sizeof(EFI_BOOT_SERVICES)) {
    InstallStatus = EFI_UNSUPPORTED;
    return InstallStatus;
  }
  Original = *Table;
  OriginalCrc = Table->Hdr.CRC32;
  // Interrupts stay off while the slots and the CRC change, so that no
  // firmware timer finds the table half patched.
  UINT64 Flags;
  __asm__ __volatile__("pushfq; popq %0; cli" : "=r"(Flags) : : "memory");
  for (UINTN Index = 0; Index < CallServiceCount; Index++) {
    *SlotAt(Table, ShimSlots[Index].Offset) = ShimSlots[Index].Shim;
  }
  UINT32 Crc = 0;
  InstallStatus = SealTable(Table, &Crc);
  if ((Flags & 0x200) != 0) {
    __asm__ __volatile__("sti" : : : "memory");
  }
  Patched = Table;
  Installed = TRUE;
  return InstallStatus;
}

VOID RecorderBeginPhase(IN RECORDER_PHASE Phase) {
  if (RecorderRemote != NULL) {
    RecorderRemote->BeginPhase(Phase);
    return;
  }
  if (!Installed || Removed) {
    return;
  }
  if (RecordedPhaseCount == MAX_PHASES) {
    Dropped++;
    return;
  }
  RecordedPhases[RecordedPhaseCount].Kind = Phase;
  ActivePhase = RecordedPhaseCount;
  RecordedPhaseCount++;
}

VOID RecorderEndPhase(VOID) {
  if (RecorderRemote != NULL) {
    RecorderRemote->EndPhase();
    return;
  }
  ActivePhase = NO_PHASE;
}

VOID RecorderRemove(VOID) {
  if (RecorderRemote != NULL) {
    RecorderRemote->Remove();
    return;
  }
  ActivePhase = NO_PHASE;
  if (!Installed || Removed) {
    return;
  }
  Removed = TRUE;
  UINT64 Flags;
  __asm__ __volatile__("pushfq; popq %0; cli" : "=r"(Flags) : : "memory");
  // A slot that someone else patched after us keeps what they put there.
  for (UINTN Index = 0; Index < CallServiceCount; Index++) {
    VOID **Slot = SlotAt(Patched, ShimSlots[Index].Offset);
    if (*Slot == ShimSlots[Index].Shim) {
      *Slot = *SlotAt(&Original, ShimSlots[Index].Offset);
    } else {
      SlotsIntact = FALSE;
    }
  }
  UINT32 Crc = 0;
  CrcRestored = (BOOLEAN)(!EFI_ERROR(SealTable(Patched, &Crc)) && Crc == OriginalCrc);
  if ((Flags & 0x200) != 0) {
    __asm__ __volatile__("sti" : : : "memory");
  }
}

BOOLEAN RecorderSubstitute(IN CONST EFI_GUID *Protocol, IN VOID *Interface) {
  SUBSTITUTE *Free = NULL;
  for (UINTN Index = 0; Index < MAX_SUBSTITUTES; Index++) {
    if (Substitutes[Index].Active && AppGuidEqual(&Substitutes[Index].Protocol, Protocol)) {
      Substitutes[Index].Interface = Interface;
      return TRUE;
    }
    if (!Substitutes[Index].Active && Free == NULL) {
      Free = &Substitutes[Index];
    }
  }
  if (Free == NULL) {
    return FALSE;
  }
  Free->Protocol = *Protocol;
  Free->Interface = Interface;
  Free->Active = TRUE;
  return TRUE;
}

VOID RecorderEndSubstitute(IN CONST EFI_GUID *Protocol) {
  for (UINTN Index = 0; Index < MAX_SUBSTITUTES; Index++) {
    if (Substitutes[Index].Active && AppGuidEqual(&Substitutes[Index].Protocol, Protocol)) {
      Substitutes[Index].Active = FALSE;
    }
  }
}

BOOLEAN RecorderCall(IN UINTN Index, OUT RECORDER_CALL_VIEW *View) {
  UINTN Kept = RecordedCallCount();
  if (Index >= Kept) {
    return FALSE;
  }
  CONST RECORDED_CALL *Call = &RecordedCalls[Index];
  View->Service = (CALL_SERVICE)Call->Service;
  View->Phase = RecordedPhases[Call->Phase].Kind;
  View->ReturnAddress = Call->ReturnAddress;
  View->HaveGuid = (BOOLEAN)((Call->Flags & RECORD_HAVE_GUID) != 0);
  View->Guid = Call->Guid;
  View->Object = Call->Object;
  View->HaveOutput = (BOOLEAN)((Call->Flags & RECORD_HAVE_OUTPUT) != 0);
  View->Output = Call->Output;
  View->Finished = (BOOLEAN)((Call->Flags & RECORD_FINISHED) != 0);
  View->Status = Call->Status;
  return TRUE;
}

VOID RecorderGetSummary(OUT RECORDER_SUMMARY *Summary) {
  if (RecorderRemote != NULL) {
    RecorderRemote->GetSummary(Summary);
    return;
  }
  Summary->Calls = RecordedCallCount();
  Summary->Dropped = Dropped;
  Summary->DroppedHandles = DroppedHandles;
  Summary->Phases = RecordedPhaseCount;
  Summary->Installed = Installed;
  Summary->SlotsIntact = (BOOLEAN)(Installed && Removed && SlotsIntact);
  Summary->CrcRestored = CrcRestored;
  Summary->InstallStatus = InstallStatus;
}

}  // extern "C"
