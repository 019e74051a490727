#include "firmware/SmmServices.h"

#include "Guids.h"
#include "firmware/Firmware.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace emu {
namespace {

#define CALLER __builtin_return_address(0)

constexpr char16_t SmmVendor[] = u"DisplayPolicyDxe emulated SMM";

SmmServices &Smm(Firmware &Fw) { return *Fw.Models().Smm(); }

// The SMM system table's services run only in SMM: a call from outside is
// refused, as SMRAM is closed to such code on real hardware.
bool RefusedOutsideSmm(ServiceCallScope &Scope) {
  if (Scope.Fw().InSmm()) {
    return false;
  }
  Scope.Fw().Log().Record(std::string(NameOf(Scope.Id())) + " called outside SMM");
  return true;
}

EFI_STATUS EFIAPI InSmm(CONST EFI_SMM_BASE2_PROTOCOL *This, BOOLEAN *InSmram) {
  ServiceCallScope Scope(Service::InSmm, CALLER, {AsArgument(This), AsArgument(InSmram)});
  if (auto Status = Scope.Injected()) {
    return Scope.Finish(*Status);
  }
  if (This != Scope.Fw().Models().Smm()->Base2() || InSmram == nullptr) {
    Scope.Fw().Log().Record("InSmm without the protocol's own interface or a place for the answer");
    return Scope.Finish(EFI_INVALID_PARAMETER);
  }
  *InSmram = Scope.Fw().InSmm() ? TRUE : FALSE;
  Scope.Output(*InSmram);
  return Scope.Finish(EFI_SUCCESS);
}

EFI_STATUS EFIAPI GetSmstLocation(CONST EFI_SMM_BASE2_PROTOCOL *This, EFI_SMM_SYSTEM_TABLE2 **Smst) {
  ServiceCallScope Scope(Service::GetSmstLocation, CALLER, {AsArgument(This), AsArgument(Smst)});
  if (auto Status = Scope.Injected()) {
    return Scope.Finish(*Status);
  }
  if (This != Scope.Fw().Models().Smm()->Base2() || Smst == nullptr) {
    Scope.Fw().Log().Record("GetSmstLocation without the protocol's own interface or a place for the table");
    return Scope.Finish(EFI_INVALID_PARAMETER);
  }
  // Outside SMM there is no table to hand out.
  if (!Scope.Fw().InSmm()) {
    return Scope.Finish(EFI_UNSUPPORTED);
  }
  *Smst = Scope.Fw().Models().Smm()->Table();
  Scope.Output(AsArgument(*Smst));
  return Scope.Finish(EFI_SUCCESS);
}

EFI_STATUS EFIAPI SmmInstallConfigurationTable(CONST EFI_SMM_SYSTEM_TABLE2 *SystemTable, CONST EFI_GUID *Guid,
                                               VOID *Table, UINTN TableSize) {
  ServiceCallScope Scope(Service::SmmInstallConfigurationTable, CALLER,
                         {AsArgument(SystemTable), AsArgument(Guid), AsArgument(Table), TableSize}, Guid);
  if (auto Status = Scope.Injected()) {
    return Scope.Finish(*Status);
  }
  if (RefusedOutsideSmm(Scope)) {
    return Scope.Finish(EFI_ACCESS_DENIED);
  }
  if (SystemTable != Smm(Scope.Fw()).Table()) {
    Scope.Fw().Log().Record("SmmInstallConfigurationTable without the SMM system table");
    return Scope.Finish(EFI_INVALID_PARAMETER);
  }
  return Scope.Finish(Smm(Scope.Fw()).InstallTable(Guid, Table, Scope.Caller()));
}

template <Service Id>
EFI_STATUS EFIAPI SmmCpuIo(CONST VOID *This, UINT32 Width, UINT64 Address, UINTN Count, VOID *Buffer) {
  ServiceCallScope Scope(Id, CALLER, {AsArgument(This), Width, Address, Count, AsArgument(Buffer)});
  if (auto Status = Scope.Injected()) {
    return Scope.Finish(*Status);
  }
  return Scope.Finish(RefusedOutsideSmm(Scope) ? EFI_ACCESS_DENIED : EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI SmmAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  ServiceCallScope Scope(Service::SmmAllocatePool, CALLER, {AsArgument(PoolType), Size, AsArgument(Buffer)});
  if (auto Status = Scope.Injected()) {
    return Scope.Finish(*Status);
  }
  if (RefusedOutsideSmm(Scope)) {
    return Scope.Finish(EFI_ACCESS_DENIED);
  }
  EFI_STATUS Status = Scope.Fw().Memory().AllocateSmramPool(PoolType, Size, Buffer, Scope.Caller());
  if (!EFI_ERROR(Status)) {
    Scope.Output(AsArgument(*Buffer));
  }
  return Scope.Finish(Status);
}

EFI_STATUS EFIAPI SmmFreePool(VOID *Buffer) {
  ServiceCallScope Scope(Service::SmmFreePool, CALLER, {AsArgument(Buffer)});
  if (auto Status = Scope.Injected()) {
    return Scope.Finish(*Status);
  }
  if (RefusedOutsideSmm(Scope)) {
    return Scope.Finish(EFI_ACCESS_DENIED);
  }
  return Scope.Finish(Scope.Fw().Memory().FreeSmramPool(Buffer));
}

EFI_STATUS EFIAPI SmmAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                   EFI_PHYSICAL_ADDRESS *Memory) {
  ServiceCallScope Scope(Service::SmmAllocatePages, CALLER,
                         {AsArgument(Type), AsArgument(MemoryType), Pages, AsArgument(Memory)});
  if (auto Status = Scope.Injected()) {
    return Scope.Finish(*Status);
  }
  return Scope.Finish(RefusedOutsideSmm(Scope) ? EFI_ACCESS_DENIED : EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI SmmFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  ServiceCallScope Scope(Service::SmmFreePages, CALLER, {Memory, Pages});
  if (auto Status = Scope.Injected()) {
    return Scope.Finish(*Status);
  }
  return Scope.Finish(RefusedOutsideSmm(Scope) ? EFI_ACCESS_DENIED : EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI SmmStartupThisAp(VOID *Procedure, UINTN CpuNumber, VOID *ProcArguments) {
  ServiceCallScope Scope(Service::SmmStartupThisAp, CALLER, {AsArgument(Procedure), CpuNumber, AsArgument(ProcArguments)});
  if (auto Status = Scope.Injected()) {
    return Scope.Finish(*Status);
  }
  // One processor: there is no application processor to start.
  return Scope.Finish(RefusedOutsideSmm(Scope) ? EFI_ACCESS_DENIED : EFI_INVALID_PARAMETER);
}

EFI_STATUS EFIAPI SmmInstallProtocolInterface(EFI_HANDLE *Handle, CONST EFI_GUID *Protocol,
                                              EFI_INTERFACE_TYPE InterfaceType, VOID *Interface) {
  ServiceCallScope Scope(Service::SmmInstallProtocolInterface, CALLER,
                         {AsArgument(Handle), AsArgument(Protocol), AsArgument(InterfaceType), AsArgument(Interface)},
                         Protocol);
  if (auto Status = Scope.Injected()) {
    return Scope.Finish(*Status);
  }
  if (RefusedOutsideSmm(Scope)) {
    return Scope.Finish(EFI_ACCESS_DENIED);
  }
  EFI_STATUS Status = Smm(Scope.Fw()).Install(Handle, Protocol, InterfaceType, Interface, Scope.Caller());
  if (!EFI_ERROR(Status)) {
    Scope.Output(AsArgument(*Handle));
  }
  return Scope.Finish(Status);
}

EFI_STATUS EFIAPI SmmUninstallProtocolInterface(EFI_HANDLE Handle, CONST EFI_GUID *Protocol, VOID *Interface) {
  ServiceCallScope Scope(Service::SmmUninstallProtocolInterface, CALLER,
                         {AsArgument(Handle), AsArgument(Protocol), AsArgument(Interface)}, Protocol);
  if (auto Status = Scope.Injected()) {
    return Scope.Finish(*Status);
  }
  if (RefusedOutsideSmm(Scope)) {
    return Scope.Finish(EFI_ACCESS_DENIED);
  }
  return Scope.Finish(Smm(Scope.Fw()).Uninstall(Handle, Protocol, Interface));
}

EFI_STATUS EFIAPI SmmHandleProtocol(EFI_HANDLE Handle, CONST EFI_GUID *Protocol, VOID **Interface) {
  ServiceCallScope Scope(Service::SmmHandleProtocol, CALLER,
                         {AsArgument(Handle), AsArgument(Protocol), AsArgument(Interface)}, Protocol);
  if (auto Status = Scope.Injected()) {
    return Scope.Finish(*Status);
  }
  if (RefusedOutsideSmm(Scope)) {
    return Scope.Finish(EFI_ACCESS_DENIED);
  }
  EFI_STATUS Status = Smm(Scope.Fw()).HandleProtocol(Handle, Protocol, Interface);
  if (!EFI_ERROR(Status)) {
    Scope.Output(AsArgument(*Interface));
  }
  return Scope.Finish(Status);
}

EFI_STATUS EFIAPI SmmRegisterProtocolNotify(CONST EFI_GUID *Protocol, EFI_SMM_NOTIFY_FN Function,
                                            VOID **Registration) {
  ServiceCallScope Scope(Service::SmmRegisterProtocolNotify, CALLER,
                         {AsArgument(Protocol), AsArgument(Function), AsArgument(Registration)}, Protocol);
  if (auto Status = Scope.Injected()) {
    return Scope.Finish(*Status);
  }
  if (RefusedOutsideSmm(Scope)) {
    return Scope.Finish(EFI_ACCESS_DENIED);
  }
  EFI_STATUS Status = Smm(Scope.Fw()).RegisterNotify(Protocol, Function, Registration, Scope.Caller());
  if (!EFI_ERROR(Status) && Function != nullptr) {
    Scope.Output(AsArgument(*Registration));
  }
  return Scope.Finish(Status);
}

EFI_STATUS EFIAPI SmmLocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, CONST EFI_GUID *Protocol, VOID *SearchKey,
                                  UINTN *BufferSize, EFI_HANDLE *Buffer) {
  ServiceCallScope Scope(Service::SmmLocateHandle, CALLER,
                         {AsArgument(SearchType), AsArgument(Protocol), AsArgument(SearchKey), AsArgument(BufferSize),
                          AsArgument(Buffer)},
                         Protocol);
  if (auto Status = Scope.Injected()) {
    return Scope.Finish(*Status);
  }
  if (RefusedOutsideSmm(Scope)) {
    return Scope.Finish(EFI_ACCESS_DENIED);
  }
  return Scope.Finish(Smm(Scope.Fw()).LocateHandle(SearchType, Protocol, BufferSize, Buffer));
}

EFI_STATUS EFIAPI SmmLocateProtocol(CONST EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  ServiceCallScope Scope(Service::SmmLocateProtocol, CALLER,
                         {AsArgument(Protocol), AsArgument(Registration), AsArgument(Interface)}, Protocol);
  if (auto Status = Scope.Injected()) {
    return Scope.Finish(*Status);
  }
  if (RefusedOutsideSmm(Scope)) {
    return Scope.Finish(EFI_ACCESS_DENIED);
  }
  if (Registration != nullptr) {
    // Registrations of the SMM database are notify functions, not keys for a
    // search.
    Scope.Fw().Log().Record("SmmLocateProtocol with a registration key");
    return Scope.Finish(EFI_INVALID_PARAMETER);
  }
  EFI_STATUS Status = Smm(Scope.Fw()).LocateProtocol(Protocol, Interface);
  if (!EFI_ERROR(Status)) {
    Scope.Output(AsArgument(*Interface));
  }
  return Scope.Finish(Status);
}

EFI_STATUS EFIAPI SmiManage(CONST EFI_GUID *HandlerType, CONST VOID *Context, VOID *CommBuffer,
                            UINTN *CommBufferSize) {
  ServiceCallScope Scope(Service::SmiManage, CALLER,
                         {AsArgument(HandlerType), AsArgument(Context), AsArgument(CommBuffer),
                          AsArgument(CommBufferSize)},
                         HandlerType);
  if (auto Status = Scope.Injected()) {
    return Scope.Finish(*Status);
  }
  if (RefusedOutsideSmm(Scope)) {
    return Scope.Finish(EFI_ACCESS_DENIED);
  }
  return Scope.Finish(Smm(Scope.Fw()).Manage(HandlerType, Context, CommBuffer, CommBufferSize));
}

EFI_STATUS EFIAPI SmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 Handler, CONST EFI_GUID *HandlerType,
                                     EFI_HANDLE *DispatchHandle) {
  ServiceCallScope Scope(Service::SmiHandlerRegister, CALLER,
                         {AsArgument(Handler), AsArgument(HandlerType), AsArgument(DispatchHandle)}, HandlerType);
  if (auto Status = Scope.Injected()) {
    return Scope.Finish(*Status);
  }
  if (RefusedOutsideSmm(Scope)) {
    return Scope.Finish(EFI_ACCESS_DENIED);
  }
  EFI_STATUS Status = Smm(Scope.Fw()).RegisterHandler(Handler, HandlerType, DispatchHandle, Scope.Caller());
  if (!EFI_ERROR(Status)) {
    Scope.Output(AsArgument(*DispatchHandle));
  }
  return Scope.Finish(Status);
}

EFI_STATUS EFIAPI SmiHandlerUnRegister(EFI_HANDLE DispatchHandle) {
  ServiceCallScope Scope(Service::SmiHandlerUnRegister, CALLER, {AsArgument(DispatchHandle)});
  if (auto Status = Scope.Injected()) {
    return Scope.Finish(*Status);
  }
  if (RefusedOutsideSmm(Scope)) {
    return Scope.Finish(EFI_ACCESS_DENIED);
  }
  return Scope.Finish(Smm(Scope.Fw()).UnregisterHandler(DispatchHandle));
}

}  // namespace

SmmServices::SmmServices(Firmware &Fw) : Firmware_(Fw) {
  // The table itself lies in SMRAM, as the SMM core's does.
  VOID *Storage = nullptr;
  if (EFI_ERROR(Fw.Memory().AllocateSmramPool(EfiRuntimeServicesData, sizeof(EFI_SMM_SYSTEM_TABLE2), &Storage,
                                              OutsideImages))) {
    throw std::runtime_error("no SMRAM for the SMM system table");
  }
  Table_ = new (Storage) EFI_SMM_SYSTEM_TABLE2{};
  EFI_SMM_SYSTEM_TABLE2 &Table = *Table_;
  Table.Hdr.Signature = SMM_SMST_SIGNATURE;
  Table.Hdr.Revision = EFI_SMM_SYSTEM_TABLE2_REVISION;
  Table.Hdr.HeaderSize = sizeof(EFI_SMM_SYSTEM_TABLE2);
  Table.SmmFirmwareVendor = const_cast<CHAR16 *>(SmmVendor);
  Table.SmmFirmwareRevision = 0x00010000;
  Table.SmmInstallConfigurationTable = SmmInstallConfigurationTable;
  Table.SmmIo.Mem.Read = SmmCpuIo<Service::SmmMemRead>;
  Table.SmmIo.Mem.Write = SmmCpuIo<Service::SmmMemWrite>;
  Table.SmmIo.Io.Read = SmmCpuIo<Service::SmmIoRead>;
  Table.SmmIo.Io.Write = SmmCpuIo<Service::SmmIoWrite>;
  Table.SmmAllocatePool = SmmAllocatePool;
  Table.SmmFreePool = SmmFreePool;
  Table.SmmAllocatePages = SmmAllocatePages;
  Table.SmmFreePages = SmmFreePages;
  Table.SmmStartupThisAp = SmmStartupThisAp;
  Table.CurrentlyExecutingCpu = 0;
  Table.NumberOfCpus = 1;
  Table.SmmInstallProtocolInterface = SmmInstallProtocolInterface;
  Table.SmmUninstallProtocolInterface = SmmUninstallProtocolInterface;
  Table.SmmHandleProtocol = SmmHandleProtocol;
  Table.SmmRegisterProtocolNotify = SmmRegisterProtocolNotify;
  Table.SmmLocateHandle = SmmLocateHandle;
  Table.SmmLocateProtocol = SmmLocateProtocol;
  Table.SmiManage = SmiManage;
  Table.SmiHandlerRegister = SmiHandlerRegister;
  Table.SmiHandlerUnRegister = SmiHandlerUnRegister;

  Base2_.InSmm = InSmm;
  Base2_.GetSmstLocation = GetSmstLocation;
  if (EFI_ERROR(Fw.Handles().Install(&Base2Handle_, &EFI_SMM_BASE2_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &Base2_,
                                     OutsideImages))) {
    throw std::runtime_error("cannot install EFI_SMM_BASE2_PROTOCOL");
  }
}

EFI_STATUS SmmServices::InstallTable(const EFI_GUID *Guid, VOID *Table, ImageNumber Owner) {
  if (Guid == nullptr) {
    Firmware_.Log().Record("SmmInstallConfigurationTable without a GUID");
    return EFI_INVALID_PARAMETER;
  }
  auto Existing = std::find_if(Tables_.begin(), Tables_.end(),
                               [Guid](const SmmTable &Entry) { return SameGuid(Entry.Guid, *Guid); });
  if (Table == nullptr) {
    if (Existing == Tables_.end()) {
      return EFI_NOT_FOUND;
    }
    Tables_.erase(Existing);
  } else if (Existing != Tables_.end()) {
    *Existing = {*Guid, Table, Owner};
  } else {
    Tables_.push_back({*Guid, Table, Owner});
  }
  VOID *Published = nullptr;
  if (!Tables_.empty()) {
    if (EFI_ERROR(Firmware_.Memory().AllocateSmramPool(
            EfiRuntimeServicesData, Tables_.size() * sizeof(EFI_CONFIGURATION_TABLE), &Published, OutsideImages))) {
      return EFI_OUT_OF_RESOURCES;
    }
    auto *Array = static_cast<EFI_CONFIGURATION_TABLE *>(Published);
    for (size_t Index = 0; Index < Tables_.size(); Index++) {
      Array[Index] = {Tables_[Index].Guid, Tables_[Index].Table};
    }
  }
  if (PublishedTables_ != nullptr) {
    Firmware_.Memory().FreeSmramPool(PublishedTables_);
  }
  PublishedTables_ = Published;
  Table_->NumberOfTableEntries = Tables_.size();
  Table_->SmmConfigurationTable = static_cast<EFI_CONFIGURATION_TABLE *>(Published);
  return EFI_SUCCESS;
}

SmmServices::~SmmServices() {
  Firmware_.Handles().Uninstall(Base2Handle_, &EFI_SMM_BASE2_PROTOCOL_GUID, &Base2_);
}

SmmServices::HandleRecord *SmmServices::FindHandle(EFI_HANDLE Handle) const {
  for (const auto &Record : Handles_) {
    if (Record.get() == Handle) {
      return Record.get();
    }
  }
  return nullptr;
}

EFI_STATUS SmmServices::Install(EFI_HANDLE *Handle, const EFI_GUID *Protocol, EFI_INTERFACE_TYPE Type,
                                VOID *Interface, ImageNumber Owner) {
  if (Handle == nullptr || Protocol == nullptr || Type != EFI_NATIVE_INTERFACE) {
    Firmware_.Log().Record("SmmInstallProtocolInterface without a handle slot or a protocol, or not native");
    return EFI_INVALID_PARAMETER;
  }
  HandleRecord *Record = nullptr;
  if (*Handle != nullptr) {
    Record = FindHandle(*Handle);
    if (Record == nullptr) {
      Firmware_.Log().Record("SmmInstallProtocolInterface onto something that is not an SMM handle");
      return EFI_INVALID_PARAMETER;
    }
    for (const auto &[Order, Entry] : Record->Protocols) {
      if (SameGuid(Entry.Protocol, *Protocol)) {
        return EFI_INVALID_PARAMETER;
      }
    }
  } else {
    Handles_.push_back(std::make_unique<HandleRecord>());
    Record = Handles_.back().get();
    Record->Sequence = ++Sequence_;
    *Handle = Record;
  }
  Record->Protocols.push_back({++Sequence_, SmmProtocolInterface{*Protocol, Interface, Owner}});
  // The SMM core calls each notification at once, in the order they were
  // registered; one may unhook itself or another while they run.
  std::vector<uint64_t> Due;
  for (const auto &Notification : Notifications_) {
    if (SameGuid(Notification->Protocol, *Protocol)) {
      Due.push_back(Notification->Sequence);
    }
  }
  const EFI_GUID Installed = *Protocol;
  EFI_HANDLE Target = *Handle;
  for (uint64_t Sequence : Due) {
    auto Found = std::find_if(Notifications_.begin(), Notifications_.end(),
                              [Sequence](const auto &Candidate) { return Candidate->Sequence == Sequence; });
    if (Found == Notifications_.end()) {
      continue;
    }
    SmmEntry InSmm(Firmware_, SmmContext::Dispatch);
    if ((*Found)->Platform) {
      std::function<void(EFI_HANDLE)> Notify = (*Found)->Platform;
      Notify(Target);
    } else {
      EFI_SMM_NOTIFY_FN Function = (*Found)->Function;
      ImageCall Call(Firmware_, reinterpret_cast<const void *>(Function),
                     [&Installed] { return "the SMM notification for " + DescribeGuid(Installed); });
      Function(&Installed, Interface, Target);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS SmmServices::Uninstall(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *Interface) {
  HandleRecord *Record = FindHandle(Handle);
  if (Record == nullptr || Protocol == nullptr) {
    Firmware_.Log().Record("SmmUninstallProtocolInterface from something that is not an SMM handle");
    return EFI_INVALID_PARAMETER;
  }
  auto Entry = std::find_if(Record->Protocols.begin(), Record->Protocols.end(), [&](const auto &Candidate) {
    return SameGuid(Candidate.second.Protocol, *Protocol) && Candidate.second.Interface == Interface;
  });
  if (Entry == Record->Protocols.end()) {
    return EFI_NOT_FOUND;
  }
  Record->Protocols.erase(Entry);
  if (Record->Protocols.empty()) {
    std::erase_if(Handles_, [Record](const auto &Candidate) { return Candidate.get() == Record; });
  }
  return EFI_SUCCESS;
}

EFI_STATUS SmmServices::HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface) {
  if (Protocol == nullptr || Interface == nullptr) {
    Firmware_.Log().Record("SmmHandleProtocol without a protocol or a place for the interface");
    return EFI_INVALID_PARAMETER;
  }
  HandleRecord *Record = FindHandle(Handle);
  if (Record == nullptr) {
    Firmware_.Log().Record("SmmHandleProtocol on something that is not an SMM handle");
    return EFI_INVALID_PARAMETER;
  }
  for (const auto &[Order, Entry] : Record->Protocols) {
    if (SameGuid(Entry.Protocol, *Protocol)) {
      *Interface = Entry.Interface;
      return EFI_SUCCESS;
    }
  }
  *Interface = nullptr;
  return EFI_UNSUPPORTED;
}

std::vector<SmmProtocolInterface> SmmServices::Interfaces() const {
  std::vector<std::pair<uint64_t, SmmProtocolInterface>> Ordered;
  for (const auto &Record : Handles_) {
    Ordered.insert(Ordered.end(), Record->Protocols.begin(), Record->Protocols.end());
  }
  std::sort(Ordered.begin(), Ordered.end(), [](const auto &A, const auto &B) { return A.first < B.first; });
  std::vector<SmmProtocolInterface> All;
  All.reserve(Ordered.size());
  for (const auto &[Order, Entry] : Ordered) {
    All.push_back(Entry);
  }
  return All;
}

std::vector<EFI_HANDLE> SmmServices::HandlesWith(const EFI_GUID &Protocol) const {
  std::vector<std::pair<uint64_t, EFI_HANDLE>> Ordered;
  for (const auto &Record : Handles_) {
    for (const auto &[Order, Entry] : Record->Protocols) {
      if (SameGuid(Entry.Protocol, Protocol)) {
        Ordered.emplace_back(Order, Record.get());
      }
    }
  }
  std::sort(Ordered.begin(), Ordered.end());
  std::vector<EFI_HANDLE> Found;
  Found.reserve(Ordered.size());
  for (const auto &[Order, Handle] : Ordered) {
    Found.push_back(Handle);
  }
  return Found;
}

EFI_STATUS SmmServices::LocateProtocol(const EFI_GUID *Protocol, VOID **Interface) const {
  if (Protocol == nullptr || Interface == nullptr) {
    Firmware_.Log().Record("SmmLocateProtocol without a protocol or a place for the interface");
    return EFI_INVALID_PARAMETER;
  }
  *Interface = nullptr;
  const std::vector<EFI_HANDLE> Found = HandlesWith(*Protocol);
  if (Found.empty()) {
    return EFI_NOT_FOUND;
  }
  for (const auto &[Order, Entry] : FindHandle(Found.front())->Protocols) {
    if (SameGuid(Entry.Protocol, *Protocol)) {
      *Interface = Entry.Interface;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS SmmServices::LocateHandle(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Protocol, UINTN *BufferSize,
                                     EFI_HANDLE *Buffer) const {
  if (BufferSize == nullptr || (*BufferSize != 0 && Buffer == nullptr) || (Type != AllHandles && Type != ByProtocol) ||
      (Type == ByProtocol && Protocol == nullptr)) {
    Firmware_.Log().Record("SmmLocateHandle with a search it cannot run or without a buffer");
    return EFI_INVALID_PARAMETER;
  }
  std::vector<EFI_HANDLE> Found;
  if (Type == ByProtocol) {
    Found = HandlesWith(*Protocol);
  } else {
    for (const auto &Record : Handles_) {
      Found.push_back(Record.get());
    }
  }
  if (Found.empty()) {
    return EFI_NOT_FOUND;
  }
  const UINTN Needed = Found.size() * sizeof(EFI_HANDLE);
  const UINTN Room = *BufferSize;
  *BufferSize = Needed;
  if (Room < Needed) {
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Buffer, Found.data(), Needed);
  return EFI_SUCCESS;
}

EFI_STATUS SmmServices::RegisterNotify(const EFI_GUID *Protocol, EFI_SMM_NOTIFY_FN Function, VOID **Registration,
                                       ImageNumber Owner) {
  if (Protocol == nullptr || Registration == nullptr) {
    Firmware_.Log().Record("SmmRegisterProtocolNotify without a protocol or a registration slot");
    return EFI_INVALID_PARAMETER;
  }
  if (Function == nullptr) {
    auto Found = std::find_if(Notifications_.begin(), Notifications_.end(), [&](const auto &Candidate) {
      return Candidate->Registration != nullptr && Candidate->Registration == *Registration &&
             SameGuid(Candidate->Protocol, *Protocol);
    });
    if (Found == Notifications_.end()) {
      return EFI_NOT_FOUND;
    }
    Firmware_.Memory().FreeSmramPool((*Found)->Registration);
    Notifications_.erase(Found);
    return EFI_SUCCESS;
  }
  auto Entry = std::make_unique<SmmNotification>();
  // Real firmware hands back the address of its record of the notification,
  // in SMRAM; a driver that keeps it keeps an SMRAM address.
  if (EFI_ERROR(Firmware_.Memory().AllocateSmramPool(EfiRuntimeServicesData, sizeof(UINT64), &Entry->Registration,
                                                     OutsideImages))) {
    return EFI_OUT_OF_RESOURCES;
  }
  Entry->Protocol = *Protocol;
  Entry->Function = Function;
  Entry->Owner = Owner;
  Entry->Sequence = ++Sequence_;
  *Registration = Entry->Registration;
  Notifications_.push_back(std::move(Entry));
  return EFI_SUCCESS;
}

void SmmServices::NotifyPlatform(const EFI_GUID &Protocol, std::function<void(EFI_HANDLE)> Notify) {
  auto Entry = std::make_unique<SmmNotification>();
  Entry->Protocol = Protocol;
  Entry->Platform = std::move(Notify);
  Entry->Sequence = ++Sequence_;
  Notifications_.push_back(std::move(Entry));
}

EFI_STATUS SmmServices::RegisterHandler(EFI_SMM_HANDLER_ENTRY_POINT2 Handler, const EFI_GUID *Type,
                                        EFI_HANDLE *DispatchHandle, ImageNumber Owner) {
  if (Handler == nullptr || DispatchHandle == nullptr) {
    Firmware_.Log().Record("SmiHandlerRegister without a handler or a place for its handle");
    return EFI_INVALID_PARAMETER;
  }
  auto Entry = std::make_unique<SmiHandler>();
  if (Type != nullptr) {
    Entry->Type = *Type;
  }
  Entry->Function = Handler;
  Entry->Owner = Owner;
  *DispatchHandle = Entry.get();
  Handlers_.push_back(std::move(Entry));
  return EFI_SUCCESS;
}

EFI_STATUS SmmServices::UnregisterHandler(EFI_HANDLE DispatchHandle) {
  auto Found = std::find_if(Handlers_.begin(), Handlers_.end(),
                            [DispatchHandle](const auto &Candidate) { return Candidate.get() == DispatchHandle; });
  if (Found == Handlers_.end()) {
    Firmware_.Log().Record("SmiHandlerUnRegister of something that is not a registered handler");
    return EFI_INVALID_PARAMETER;
  }
  Handlers_.erase(Found);
  return EFI_SUCCESS;
}

void SmmServices::HandlePlatform(const EFI_GUID &Type, std::function<EFI_STATUS(VOID *, UINTN *)> Handler) {
  auto Entry = std::make_unique<SmiHandler>();
  Entry->Type = Type;
  Entry->Platform = std::move(Handler);
  Handlers_.push_back(std::move(Entry));
}

EFI_STATUS SmmServices::Manage(const EFI_GUID *Type, const VOID *Context, VOID *CommBuffer, UINTN *CommBufferSize) {
  bool Ran = false;
  std::vector<SmiHandler *> Due;
  for (const auto &Handler : Handlers_) {
    const bool Matches = Type == nullptr ? !Handler->Type : Handler->Type && SameGuid(*Handler->Type, *Type);
    if (Matches) {
      Due.push_back(Handler.get());
    }
  }
  SmmEntry InSmm(Firmware_, SmmContext::Dispatch);
  for (SmiHandler *Handler : Due) {
    Ran = true;
    if (Handler->Platform) {
      Handler->Platform(CommBuffer, CommBufferSize);
    } else {
      ImageCall Call(Firmware_, reinterpret_cast<const void *>(Handler->Function), [Type = Handler->Type] {
        return Type ? "the SMI handler for " + DescribeGuid(*Type) : std::string("a root SMI handler");
      });
      Handler->Function(Handler, Context, CommBuffer, CommBufferSize);
    }
  }
  return Ran ? EFI_SUCCESS : EFI_NOT_FOUND;
}

}  // namespace emu
