#include "firmware/SmmAccess.h"

#include "firmware/Firmware.h"
#include "firmware/SmramArena.h"

#include <cstring>
#include <stdexcept>

namespace emu {
namespace {

#define CALLER __builtin_return_address(0)

// The region states of the PI specification's SMRAM descriptor.
constexpr UINT64 EFI_SMRAM_CLOSED = 0x00000002;
constexpr UINT64 EFI_ALLOCATED = 0x00000010;

template <Service Id>
EFI_STATUS EFIAPI Refused(EFI_SMM_ACCESS2_PROTOCOL *This) {
  ServiceCallScope Scope(Id, CALLER, {AsArgument(This)});
  return Scope.Finish(Scope.Injected().value_or(EFI_UNSUPPORTED));
}

EFI_STATUS EFIAPI GetCapabilities(CONST EFI_SMM_ACCESS2_PROTOCOL *This, UINTN *SmramMapSize,
                                  EFI_SMRAM_DESCRIPTOR *SmramMap) {
  ServiceCallScope Scope(Service::SmmAccessGetCapabilities, CALLER,
                         {AsArgument(This), AsArgument(SmramMapSize), AsArgument(SmramMap)});
  if (auto Status = Scope.Injected()) {
    return Scope.Finish(*Status);
  }
  SmmAccess *Access = Scope.Fw().Models().Access();
  if (Access == nullptr || This != Access->Interface() || SmramMapSize == nullptr) {
    Scope.Fw().Log().Record("GetCapabilities without the SMM access protocol's own interface or a map size");
    return Scope.Finish(EFI_INVALID_PARAMETER);
  }
  switch (Access->Answer()) {
    case SmramMapAnswer::Empty:
      *SmramMapSize = 0;
      return Scope.Finish(EFI_SUCCESS);
    case SmramMapAnswer::Refused:
      return Scope.Finish(EFI_DEVICE_ERROR);
    case SmramMapAnswer::TooLarge:
      *SmramMapSize = *SmramMapSize + sizeof(EFI_SMRAM_DESCRIPTOR);
      Scope.Output(*SmramMapSize);
      return Scope.Finish(EFI_BUFFER_TOO_SMALL);
    case SmramMapAnswer::Honest:
    case SmramMapAnswer::Count:
      break;
  }
  const std::vector<EFI_SMRAM_DESCRIPTOR> Map = Access->Map();
  const UINTN Needed = Map.size() * sizeof(EFI_SMRAM_DESCRIPTOR);
  const UINTN Room = *SmramMapSize;
  *SmramMapSize = Needed;
  Scope.Output(Needed);
  if (Room < Needed) {
    return Scope.Finish(EFI_BUFFER_TOO_SMALL);
  }
  if (SmramMap == nullptr) {
    Scope.Fw().Log().Record("GetCapabilities without a map to fill");
    return Scope.Finish(EFI_INVALID_PARAMETER);
  }
  std::memcpy(SmramMap, Map.data(), Needed);
  return Scope.Finish(EFI_SUCCESS);
}

}  // namespace

SmmAccess::SmmAccess(Firmware &Fw) : Firmware_(Fw) {
  Protocol_.Open = Refused<Service::SmmAccessOpen>;
  Protocol_.Close = Refused<Service::SmmAccessClose>;
  Protocol_.Lock = Refused<Service::SmmAccessLock>;
  Protocol_.GetCapabilities = GetCapabilities;
  Protocol_.LockState = FALSE;
  Protocol_.OpenState = FALSE;
  if (EFI_ERROR(Fw.Handles().Install(&Handle_, &EFI_SMM_ACCESS2_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &Protocol_,
                                     OutsideImages))) {
    throw std::runtime_error("cannot install EFI_SMM_ACCESS2_PROTOCOL");
  }
}

SmmAccess::~SmmAccess() { Firmware_.Handles().Uninstall(Handle_, &EFI_SMM_ACCESS2_PROTOCOL_GUID, &Protocol_); }

std::vector<EFI_SMRAM_DESCRIPTOR> SmmAccess::Map() const {
  std::vector<EFI_SMRAM_DESCRIPTOR> Map;
  auto Add = [&](uint64_t Base, uint64_t Size) { Map.push_back({Base, Base, Size, EFI_SMRAM_CLOSED | EFI_ALLOCATED}); };
  Add(SmramArena::Instance().Base(), SmramArena::Instance().Size());
  for (const auto &[Base, Size] : Firmware_.Smram().ImageRanges()) {
    Add(Base, Size);
  }
  return Map;
}

}  // namespace emu
