#include "firmware/PointerRegistryModel.h"

#include "Guids.h"
#include "firmware/Firmware.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace emu {
namespace {

#define CALLER __builtin_return_address(0)

// The registry's own first two slots: nothing of this platform calls them.
template <Service Id>
EFI_STATUS EFIAPI OwnSlot() {
  ServiceCallScope Scope(Id, CALLER, {});
  Scope.Fw().Log().Record(std::string("the pointer registry's ") + std::string(NameOf(Id)) + " called");
  return Scope.Finish(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI AddPointer(VOID **Pointer) {
  ServiceCallScope Scope(Service::AddPointer, CALLER, {AsArgument(Pointer)});
  if (auto Status = Scope.Injected()) {
    return Scope.Finish(*Status);
  }
  return Scope.Finish(Scope.Fw().Models().Registry()->Add(AsArgument(Pointer), Scope.Caller()));
}

EFI_STATUS EFIAPI RemovePointer(VOID **Pointer) {
  ServiceCallScope Scope(Service::RemovePointer, CALLER, {AsArgument(Pointer)});
  if (auto Status = Scope.Injected()) {
    return Scope.Finish(*Status);
  }
  return Scope.Finish(Scope.Fw().Models().Registry()->Remove(AsArgument(Pointer), Scope.Caller()));
}

}  // namespace

PointerRegistryModel::PointerRegistryModel(Firmware &Fw) : Firmware_(Fw) {
  Protocol_.Slot1 = reinterpret_cast<VOID *>(&OwnSlot<Service::RegistrySlot1>);
  Protocol_.Slot2 = reinterpret_cast<VOID *>(&OwnSlot<Service::RegistrySlot2>);
  Protocol_.AddPointer = AddPointer;
  Protocol_.RemovePointer = RemovePointer;
}

void PointerRegistryModel::Install() {
  if (EFI_ERROR(Firmware_.Handles().Install(&Handle_, &POINTER_REGISTRY_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                            &Protocol_, OutsideImages))) {
    throw std::runtime_error("cannot install POINTER_REGISTRY_PROTOCOL");
  }
}

PointerRegistryModel::~PointerRegistryModel() {
  if (Handle_ != nullptr) {
    Firmware_.Handles().Uninstall(Handle_, &POINTER_REGISTRY_PROTOCOL_GUID, &Protocol_);
  }
}

EFI_STATUS PointerRegistryModel::Add(uint64_t Address, ImageNumber Caller) {
  EFI_STATUS Status = EFI_SUCCESS;
  if (Address == 0) {
    Firmware_.Log().Record("AddPointer of NULL");
    Status = EFI_INVALID_PARAMETER;
  } else if (std::find(Held_.begin(), Held_.end(), Address) != Held_.end()) {
    Status = EFI_ALREADY_STARTED;
  } else {
    Held_.push_back(Address);
  }
  Calls_.push_back({Service::AddPointer, Address, Caller, Status});
  return Status;
}

EFI_STATUS PointerRegistryModel::Remove(uint64_t Address, ImageNumber Caller) {
  EFI_STATUS Status = EFI_SUCCESS;
  auto Found = std::find(Held_.begin(), Held_.end(), Address);
  if (Found == Held_.end()) {
    Firmware_.Log().Record("RemovePointer of " + Hex(Address) + ", which the registry was never given");
    Status = EFI_NOT_FOUND;
  } else {
    Held_.erase(Found);
  }
  Calls_.push_back({Service::RemovePointer, Address, Caller, Status});
  return Status;
}

}  // namespace emu
