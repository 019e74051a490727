// The boot services table: one EFIAPI entry per slot, each a thin call into
// the firmware model. Services the driver never calls answer EFI_UNSUPPORTED
// but are traced like the others.
#include "Crc32.h"
#include "Guids.h"
#include "firmware/Firmware.h"

#include <cstring>
#include <type_traits>

namespace emu {
namespace {

#define CALLER __builtin_return_address(0)

template <Service Id, typename Slot>
struct Unsupported;

template <Service Id, typename Result, typename... Arguments>
struct Unsupported<Id, Result(EFIAPI *)(Arguments...)> {
  static Result EFIAPI Call(Arguments... Values) {
    ServiceCallScope Scope(Id, CALLER, {AsArgument(Values)...});
    const EFI_STATUS Status = Scope.Injected().value_or(EFI_UNSUPPORTED);
    Scope.Finish(Status);
    if constexpr (!std::is_void_v<Result>) {
      return static_cast<Result>(Status);
    }
  }
};

template <Service Id, typename Result, typename First>
struct Unsupported<Id, Result(EFIAPI *)(First, ...)> {
  // NOLINTNEXTLINE(cert-dcl50-cpp): the slot's own type is variadic, a list ended by NULL.
  static Result EFIAPI Call(First Value, ...) {
    ServiceCallScope Scope(Id, CALLER, {AsArgument(Value)});
    return Scope.Finish(Scope.Injected().value_or(EFI_UNSUPPORTED));
  }
};

template <Service Id, typename Slot>
constexpr Slot UnsupportedSlot(Slot) {
  return &Unsupported<Id, Slot>::Call;
}

// A notify function or context in SMRAM that the DXE core would call or pass
// from outside SMM.
void CheckEventTargets(Firmware &Fw, EFI_EVENT_NOTIFY Function, const VOID *Context) {
  Fw.Smram().CheckCode(AsArgument(Function), [] { return std::string("an event's notify function is the"); });
  Fw.Smram().CheckExposure(AsArgument(Context), [] { return std::string("an event's notify context is the"); });
}

EFI_TPL EFIAPI RaiseTpl(EFI_TPL NewTpl) {
  ServiceCallScope Scope(Service::RaiseTPL, CALLER, {NewTpl});
  const EFI_TPL Old = Scope.Fw().Events().Raise(NewTpl);
  Scope.Output(Old);
  Scope.Finish(EFI_SUCCESS);
  return Old;
}

VOID EFIAPI RestoreTpl(EFI_TPL OldTpl) {
  ServiceCallScope Scope(Service::RestoreTPL, CALLER, {OldTpl});
  Scope.Fw().Events().Restore(OldTpl);
  Scope.Finish(EFI_SUCCESS);
}

EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                EFI_PHYSICAL_ADDRESS *Memory) {
  ServiceCallScope Scope(Service::AllocatePages, CALLER,
                         {AsArgument(Type), AsArgument(MemoryType), Pages, AsArgument(Memory),
                          Memory != nullptr ? *Memory : 0});
  if (auto Status = Scope.Injected()) {
    return Scope.Finish(*Status);
  }
  EFI_STATUS Status = Scope.Fw().Memory().AllocatePages(Type, MemoryType, Pages, Memory, Scope.Caller());
  if (!EFI_ERROR(Status) && Memory != nullptr) {
    Scope.Output(*Memory);
  }
  return Scope.Finish(Status);
}

EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  ServiceCallScope Scope(Service::FreePages, CALLER, {Memory, Pages});
  if (auto Status = Scope.Injected()) {
    return Scope.Finish(*Status);
  }
  return Scope.Finish(Scope.Fw().Memory().FreePages(Memory, Pages));
}

EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  ServiceCallScope Scope(Service::AllocatePool, CALLER, {AsArgument(PoolType), Size, AsArgument(Buffer)});
  if (auto Status = Scope.Injected()) {
    return Scope.Finish(*Status);
  }
  EFI_STATUS Status = Scope.Fw().Memory().AllocatePool(PoolType, Size, Buffer, Scope.Caller());
  if (!EFI_ERROR(Status)) {
    Scope.Output(AsArgument(*Buffer));
  }
  return Scope.Finish(Status);
}

EFI_STATUS EFIAPI FreePool(VOID *Buffer) {
  ServiceCallScope Scope(Service::FreePool, CALLER, {AsArgument(Buffer)});
  if (auto Status = Scope.Injected()) {
    return Scope.Finish(*Status);
  }
  return Scope.Finish(Scope.Fw().Memory().FreePool(Buffer));
}

EFI_STATUS EFIAPI CreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext,
                              EFI_EVENT *Event) {
  ServiceCallScope Scope(Service::CreateEvent, CALLER,
                         {Type, NotifyTpl, AsArgument(NotifyFunction), AsArgument(NotifyContext), AsArgument(Event)});
  if (auto Status = Scope.Injected()) {
    return Scope.Finish(*Status);
  }
  EFI_STATUS Status =
      Scope.Fw().Events().Create(Type, NotifyTpl, NotifyFunction, NotifyContext, nullptr, Event, Scope.Caller());
  if (!EFI_ERROR(Status)) {
    Scope.Output(AsArgument(*Event));
    CheckEventTargets(Scope.Fw(), NotifyFunction, NotifyContext);
  }
  return Scope.Finish(Status);
}

EFI_STATUS EFIAPI CreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                CONST VOID *NotifyContext, CONST EFI_GUID *EventGroup, EFI_EVENT *Event) {
  ServiceCallScope Scope(Service::CreateEventEx, CALLER,
                         {Type, NotifyTpl, AsArgument(NotifyFunction), AsArgument(NotifyContext),
                          AsArgument(EventGroup), AsArgument(Event)},
                         EventGroup);
  if (auto Status = Scope.Injected()) {
    return Scope.Finish(*Status);
  }
  EFI_STATUS Status = Scope.Fw().Events().Create(Type, NotifyTpl, NotifyFunction, const_cast<VOID *>(NotifyContext),
                                                 EventGroup, Event, Scope.Caller());
  if (!EFI_ERROR(Status)) {
    Scope.Output(AsArgument(*Event));
    CheckEventTargets(Scope.Fw(), NotifyFunction, NotifyContext);
  }
  return Scope.Finish(Status);
}

EFI_STATUS EFIAPI SignalEvent(EFI_EVENT Event) {
  ServiceCallScope Scope(Service::SignalEvent, CALLER, {AsArgument(Event)});
  if (auto Status = Scope.Injected()) {
    return Scope.Finish(*Status);
  }
  return Scope.Finish(Scope.Fw().Events().Signal(Event));
}

EFI_STATUS EFIAPI CloseEvent(EFI_EVENT Event) {
  ServiceCallScope Scope(Service::CloseEvent, CALLER, {AsArgument(Event)});
  if (auto Status = Scope.Injected()) {
    return Scope.Finish(*Status);
  }
  return Scope.Finish(Scope.Fw().Events().Close(Event));
}

EFI_STATUS EFIAPI CheckEvent(EFI_EVENT Event) {
  ServiceCallScope Scope(Service::CheckEvent, CALLER, {AsArgument(Event)});
  if (auto Status = Scope.Injected()) {
    return Scope.Finish(*Status);
  }
  return Scope.Finish(Scope.Fw().Events().Check(Event));
}

EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *Handle, CONST EFI_GUID *Protocol,
                                           EFI_INTERFACE_TYPE InterfaceType, VOID *Interface) {
  ServiceCallScope Scope(Service::InstallProtocolInterface, CALLER,
                         {AsArgument(Handle), AsArgument(Protocol), AsArgument(InterfaceType), AsArgument(Interface)},
                         Protocol);
  if (Handle != nullptr) {
    Scope.HandleIn(AsArgument(*Handle));
  }
  if (auto Status = Scope.Injected()) {
    return Scope.Finish(*Status);
  }
  EFI_STATUS Status = Scope.Fw().Handles().Install(Handle, Protocol, InterfaceType, Interface, Scope.Caller());
  if (!EFI_ERROR(Status) && Handle != nullptr) {
    Scope.Output(AsArgument(*Handle));
    Scope.Fw().Smram().CheckInterface(Interface, [&] { return "the installed interface of " + DescribeGuid(*Protocol); });
  }
  return Scope.Finish(Status);
}

EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE Handle, CONST EFI_GUID *Protocol, VOID *OldInterface,
                                             VOID *NewInterface) {
  ServiceCallScope Scope(Service::ReinstallProtocolInterface, CALLER,
                         {AsArgument(Handle), AsArgument(Protocol), AsArgument(OldInterface), AsArgument(NewInterface)},
                         Protocol);
  if (auto Status = Scope.Injected()) {
    return Scope.Finish(*Status);
  }
  return Scope.Finish(Scope.Fw().Handles().Reinstall(Handle, Protocol, OldInterface, NewInterface));
}

EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE Handle, CONST EFI_GUID *Protocol, VOID *Interface) {
  ServiceCallScope Scope(Service::UninstallProtocolInterface, CALLER,
                         {AsArgument(Handle), AsArgument(Protocol), AsArgument(Interface)}, Protocol);
  if (auto Status = Scope.Injected()) {
    return Scope.Finish(*Status);
  }
  return Scope.Finish(Scope.Fw().Handles().Uninstall(Handle, Protocol, Interface));
}

EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, CONST EFI_GUID *Protocol, VOID **Interface) {
  ServiceCallScope Scope(Service::HandleProtocol, CALLER, {AsArgument(Handle), AsArgument(Protocol), AsArgument(Interface)},
                         Protocol);
  if (auto Status = Scope.Injected()) {
    return Scope.Finish(*Status);
  }
  EFI_STATUS Status = Scope.Fw().Handles().HandleProtocol(Handle, Protocol, Interface);
  if (!EFI_ERROR(Status)) {
    Scope.Output(AsArgument(*Interface));
  }
  return Scope.Finish(Status);
}

EFI_STATUS EFIAPI RegisterProtocolNotify(CONST EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration) {
  ServiceCallScope Scope(Service::RegisterProtocolNotify, CALLER,
                         {AsArgument(Protocol), AsArgument(Event), AsArgument(Registration)}, Protocol);
  if (auto Status = Scope.Injected()) {
    return Scope.Finish(*Status);
  }
  Firmware &Fw = Scope.Fw();
  if (Event != nullptr && !Fw.Events().IsOpen(Event)) {
    Fw.Log().Record("RegisterProtocolNotify with " + Fw.Events().DescribeStale(Event));
    return Scope.Finish(EFI_INVALID_PARAMETER);
  }
  EFI_STATUS Status = Fw.Handles().RegisterNotify(Protocol, Event, Registration);
  if (!EFI_ERROR(Status)) {
    Scope.Output(AsArgument(*Registration));
  }
  return Scope.Finish(Status);
}

EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, CONST EFI_GUID *Protocol, VOID *SearchKey,
                               UINTN *BufferSize, EFI_HANDLE *Buffer) {
  ServiceCallScope Scope(Service::LocateHandle, CALLER,
                         {AsArgument(SearchType), AsArgument(Protocol), AsArgument(SearchKey), AsArgument(BufferSize),
                          AsArgument(Buffer)},
                         Protocol);
  if (auto Status = Scope.Injected()) {
    return Scope.Finish(*Status);
  }
  if (BufferSize == nullptr || (*BufferSize != 0 && Buffer == nullptr)) {
    Scope.Fw().Log().Record("LocateHandle without a buffer size, or with a size and no buffer");
    return Scope.Finish(EFI_INVALID_PARAMETER);
  }
  std::vector<EFI_HANDLE> Found;
  EFI_STATUS Status = Scope.Fw().Handles().Search(SearchType, Protocol, SearchKey, Found);
  if (EFI_ERROR(Status)) {
    return Scope.Finish(Status);
  }
  const UINTN Needed = Found.size() * sizeof(EFI_HANDLE);
  const UINTN Room = *BufferSize;
  *BufferSize = Needed;
  if (Room < Needed) {
    return Scope.Finish(EFI_BUFFER_TOO_SMALL);
  }
  std::memcpy(Buffer, Found.data(), Needed);
  Scope.Listed(Found);
  return Scope.Finish(EFI_SUCCESS);
}

EFI_STATUS EFIAPI InstallConfigurationTable(CONST EFI_GUID *Guid, VOID *Table) {
  ServiceCallScope Scope(Service::InstallConfigurationTable, CALLER, {AsArgument(Guid), AsArgument(Table)}, Guid);
  if (auto Status = Scope.Injected()) {
    return Scope.Finish(*Status);
  }
  EFI_STATUS Status = Scope.Fw().Tables().Install(Guid, Table);
  Scope.Fw().System().Refresh();
  if (!EFI_ERROR(Status) && Guid != nullptr) {
    Scope.Fw().Smram().CheckExposure(AsArgument(Table), [&] { return "configuration table " + DescribeGuid(*Guid) + " is the"; });
  }
  return Scope.Finish(Status);
}

EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, CONST EFI_GUID *Protocol, VOID *SearchKey,
                                     UINTN *NoHandles, EFI_HANDLE **Buffer) {
  ServiceCallScope Scope(Service::LocateHandleBuffer, CALLER,
                         {AsArgument(SearchType), AsArgument(Protocol), AsArgument(SearchKey), AsArgument(NoHandles),
                          AsArgument(Buffer)},
                         Protocol);
  if (auto Status = Scope.Injected()) {
    return Scope.Finish(*Status);
  }
  Firmware &Fw = Scope.Fw();
  if (NoHandles == nullptr || Buffer == nullptr) {
    Fw.Log().Record("LocateHandleBuffer without a place for the count or the buffer");
    return Scope.Finish(EFI_INVALID_PARAMETER);
  }
  *NoHandles = 0;
  *Buffer = nullptr;
  std::vector<EFI_HANDLE> Found;
  EFI_STATUS Status = Fw.Handles().Search(SearchType, Protocol, SearchKey, Found);
  if (EFI_ERROR(Status)) {
    return Scope.Finish(Status);
  }
  // The buffer is pool that now belongs to the caller.
  VOID *Pool = nullptr;
  Status = Fw.Memory().AllocatePool(EfiBootServicesData, Found.size() * sizeof(EFI_HANDLE), &Pool, Scope.Caller());
  if (EFI_ERROR(Status)) {
    return Scope.Finish(EFI_OUT_OF_RESOURCES);
  }
  std::memcpy(Pool, Found.data(), Found.size() * sizeof(EFI_HANDLE));
  *NoHandles = Found.size();
  *Buffer = static_cast<EFI_HANDLE *>(Pool);
  Scope.Output(AsArgument(Pool));
  Scope.Listed(Found);
  return Scope.Finish(EFI_SUCCESS);
}

EFI_STATUS EFIAPI LocateProtocol(CONST EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  ServiceCallScope Scope(Service::LocateProtocol, CALLER,
                         {AsArgument(Protocol), AsArgument(Registration), AsArgument(Interface)}, Protocol);
  if (auto Status = Scope.Injected()) {
    return Scope.Finish(*Status);
  }
  EFI_STATUS Status = Scope.Fw().Handles().LocateProtocol(Protocol, Registration, Interface);
  if (!EFI_ERROR(Status)) {
    Scope.Output(AsArgument(*Interface));
  }
  return Scope.Finish(Status);
}

EFI_STATUS EFIAPI CalculateCrc32(VOID *Data, UINTN DataSize, UINT32 *Crc) {
  ServiceCallScope Scope(Service::CalculateCrc32, CALLER, {AsArgument(Data), DataSize, AsArgument(Crc)});
  if (auto Status = Scope.Injected()) {
    return Scope.Finish(*Status);
  }
  if (Data == nullptr || Crc == nullptr || DataSize == 0) {
    Scope.Fw().Log().Record("CalculateCrc32 without data or a place for the result");
    return Scope.Finish(EFI_INVALID_PARAMETER);
  }
  *Crc = Crc32(Data, DataSize);
  return Scope.Finish(EFI_SUCCESS);
}

VOID EFIAPI CopyMem(VOID *Destination, VOID *Source, UINTN Length) {
  ServiceCallScope Scope(Service::CopyMem, CALLER, {AsArgument(Destination), AsArgument(Source), Length});
  std::memmove(Destination, Source, Length);
  Scope.Finish(EFI_SUCCESS);
}

VOID EFIAPI SetMem(VOID *Buffer, UINTN Size, UINT8 Value) {
  ServiceCallScope Scope(Service::SetMem, CALLER, {AsArgument(Buffer), Size, Value});
  std::memset(Buffer, Value, Size);
  Scope.Finish(EFI_SUCCESS);
}

}  // namespace

void FillBootServices(EFI_BOOT_SERVICES &Table) {
  Table = EFI_BOOT_SERVICES{};
  Table.RaiseTPL = RaiseTpl;
  Table.RestoreTPL = RestoreTpl;
  Table.AllocatePages = AllocatePages;
  Table.FreePages = FreePages;
  Table.GetMemoryMap = UnsupportedSlot<Service::GetMemoryMap>(Table.GetMemoryMap);
  Table.AllocatePool = AllocatePool;
  Table.FreePool = FreePool;
  Table.CreateEvent = CreateEvent;
  Table.SetTimer = UnsupportedSlot<Service::SetTimer>(Table.SetTimer);
  Table.WaitForEvent = UnsupportedSlot<Service::WaitForEvent>(Table.WaitForEvent);
  Table.SignalEvent = SignalEvent;
  Table.CloseEvent = CloseEvent;
  Table.CheckEvent = CheckEvent;
  Table.InstallProtocolInterface = InstallProtocolInterface;
  Table.ReinstallProtocolInterface = ReinstallProtocolInterface;
  Table.UninstallProtocolInterface = UninstallProtocolInterface;
  Table.HandleProtocol = HandleProtocol;
  Table.Reserved = nullptr;
  Table.RegisterProtocolNotify = RegisterProtocolNotify;
  Table.LocateHandle = LocateHandle;
  Table.LocateDevicePath = UnsupportedSlot<Service::LocateDevicePath>(Table.LocateDevicePath);
  Table.InstallConfigurationTable = InstallConfigurationTable;
  Table.LoadImage = UnsupportedSlot<Service::LoadImage>(Table.LoadImage);
  Table.StartImage = UnsupportedSlot<Service::StartImage>(Table.StartImage);
  Table.Exit = UnsupportedSlot<Service::Exit>(Table.Exit);
  Table.UnloadImage = UnsupportedSlot<Service::UnloadImage>(Table.UnloadImage);
  Table.ExitBootServices = UnsupportedSlot<Service::ExitBootServices>(Table.ExitBootServices);
  Table.GetNextMonotonicCount = UnsupportedSlot<Service::GetNextMonotonicCount>(Table.GetNextMonotonicCount);
  Table.Stall = UnsupportedSlot<Service::Stall>(Table.Stall);
  Table.SetWatchdogTimer = UnsupportedSlot<Service::SetWatchdogTimer>(Table.SetWatchdogTimer);
  Table.ConnectController = UnsupportedSlot<Service::ConnectController>(Table.ConnectController);
  Table.DisconnectController = UnsupportedSlot<Service::DisconnectController>(Table.DisconnectController);
  Table.OpenProtocol = UnsupportedSlot<Service::OpenProtocol>(Table.OpenProtocol);
  Table.CloseProtocol = UnsupportedSlot<Service::CloseProtocol>(Table.CloseProtocol);
  Table.OpenProtocolInformation = UnsupportedSlot<Service::OpenProtocolInformation>(Table.OpenProtocolInformation);
  Table.ProtocolsPerHandle = UnsupportedSlot<Service::ProtocolsPerHandle>(Table.ProtocolsPerHandle);
  Table.LocateHandleBuffer = LocateHandleBuffer;
  Table.LocateProtocol = LocateProtocol;
  Table.InstallMultipleProtocolInterfaces =
      UnsupportedSlot<Service::InstallMultipleProtocolInterfaces>(Table.InstallMultipleProtocolInterfaces);
  Table.UninstallMultipleProtocolInterfaces =
      UnsupportedSlot<Service::UninstallMultipleProtocolInterfaces>(Table.UninstallMultipleProtocolInterfaces);
  Table.CalculateCrc32 = CalculateCrc32;
  Table.CopyMem = CopyMem;
  Table.SetMem = SetMem;
  Table.CreateEventEx = CreateEventEx;
}

void FillRuntimeServices(EFI_RUNTIME_SERVICES &Table) {
  Table = EFI_RUNTIME_SERVICES{};
  Table.GetTime = UnsupportedSlot<Service::GetTime>(Table.GetTime);
  Table.SetTime = UnsupportedSlot<Service::SetTime>(Table.SetTime);
  Table.GetWakeupTime = UnsupportedSlot<Service::GetWakeupTime>(Table.GetWakeupTime);
  Table.SetWakeupTime = UnsupportedSlot<Service::SetWakeupTime>(Table.SetWakeupTime);
  Table.SetVirtualAddressMap = UnsupportedSlot<Service::SetVirtualAddressMap>(Table.SetVirtualAddressMap);
  Table.ConvertPointer = UnsupportedSlot<Service::ConvertPointer>(Table.ConvertPointer);
  Table.GetVariable = UnsupportedSlot<Service::GetVariable>(Table.GetVariable);
  Table.GetNextVariableName = UnsupportedSlot<Service::GetNextVariableName>(Table.GetNextVariableName);
  Table.SetVariable = UnsupportedSlot<Service::SetVariable>(Table.SetVariable);
  Table.GetNextHighMonotonicCount = UnsupportedSlot<Service::GetNextHighMonotonicCount>(Table.GetNextHighMonotonicCount);
  Table.ResetSystem = UnsupportedSlot<Service::ResetSystem>(Table.ResetSystem);
  Table.UpdateCapsule = UnsupportedSlot<Service::UpdateCapsule>(Table.UpdateCapsule);
  Table.QueryCapsuleCapabilities = UnsupportedSlot<Service::QueryCapsuleCapabilities>(Table.QueryCapsuleCapabilities);
  Table.QueryVariableInfo = UnsupportedSlot<Service::QueryVariableInfo>(Table.QueryVariableInfo);
}

}  // namespace emu
