#include "firmware/ServiceStatuses.h"

namespace emu {
namespace {

// Boot services (UEFI specification, chapter 7).
constexpr EFI_STATUS AllocatePagesStatuses[] = {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER, EFI_NOT_FOUND};
constexpr EFI_STATUS FreePagesStatuses[] = {EFI_NOT_FOUND, EFI_INVALID_PARAMETER};
constexpr EFI_STATUS GetMemoryMapStatuses[] = {EFI_BUFFER_TOO_SMALL, EFI_INVALID_PARAMETER};
constexpr EFI_STATUS AllocatePoolStatuses[] = {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER};
constexpr EFI_STATUS FreePoolStatuses[] = {EFI_INVALID_PARAMETER};
constexpr EFI_STATUS CreateEventStatuses[] = {EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES};
constexpr EFI_STATUS SetTimerStatuses[] = {EFI_INVALID_PARAMETER};
constexpr EFI_STATUS WaitForEventStatuses[] = {EFI_INVALID_PARAMETER, EFI_UNSUPPORTED};
// SignalEvent and CloseEvent list EFI_SUCCESS alone.
constexpr EFI_STATUS CheckEventStatuses[] = {EFI_NOT_READY, EFI_INVALID_PARAMETER};
constexpr EFI_STATUS InstallProtocolInterfaceStatuses[] = {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER};
constexpr EFI_STATUS ReinstallProtocolInterfaceStatuses[] = {EFI_NOT_FOUND, EFI_ACCESS_DENIED, EFI_INVALID_PARAMETER};
constexpr EFI_STATUS UninstallProtocolInterfaceStatuses[] = {EFI_NOT_FOUND, EFI_ACCESS_DENIED, EFI_INVALID_PARAMETER};
constexpr EFI_STATUS HandleProtocolStatuses[] = {EFI_UNSUPPORTED, EFI_INVALID_PARAMETER};
constexpr EFI_STATUS RegisterProtocolNotifyStatuses[] = {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER};
constexpr EFI_STATUS LocateHandleStatuses[] = {EFI_NOT_FOUND, EFI_BUFFER_TOO_SMALL, EFI_INVALID_PARAMETER};
constexpr EFI_STATUS LocateDevicePathStatuses[] = {EFI_NOT_FOUND, EFI_INVALID_PARAMETER};
constexpr EFI_STATUS InstallConfigurationTableStatuses[] = {EFI_NOT_FOUND, EFI_INVALID_PARAMETER,
                                                            EFI_OUT_OF_RESOURCES};
constexpr EFI_STATUS LoadImageStatuses[] = {EFI_NOT_FOUND,        EFI_INVALID_PARAMETER, EFI_UNSUPPORTED,
                                            EFI_OUT_OF_RESOURCES, EFI_LOAD_ERROR,        EFI_DEVICE_ERROR,
                                            EFI_ACCESS_DENIED,    EFI_SECURITY_VIOLATION};
// StartImage and UnloadImage also hand back whatever the image answers.
constexpr EFI_STATUS StartImageStatuses[] = {EFI_INVALID_PARAMETER, EFI_SECURITY_VIOLATION};
constexpr EFI_STATUS ExitStatuses[] = {EFI_INVALID_PARAMETER};
constexpr EFI_STATUS UnloadImageStatuses[] = {EFI_UNSUPPORTED, EFI_INVALID_PARAMETER};
constexpr EFI_STATUS ExitBootServicesStatuses[] = {EFI_INVALID_PARAMETER};
constexpr EFI_STATUS GetNextMonotonicCountStatuses[] = {EFI_DEVICE_ERROR, EFI_INVALID_PARAMETER};
// Stall lists EFI_SUCCESS alone.
constexpr EFI_STATUS SetWatchdogTimerStatuses[] = {EFI_INVALID_PARAMETER, EFI_UNSUPPORTED, EFI_DEVICE_ERROR};
constexpr EFI_STATUS ConnectControllerStatuses[] = {EFI_INVALID_PARAMETER, EFI_NOT_FOUND, EFI_SECURITY_VIOLATION};
constexpr EFI_STATUS DisconnectControllerStatuses[] = {EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES,
                                                       EFI_DEVICE_ERROR};
constexpr EFI_STATUS OpenProtocolStatuses[] = {EFI_INVALID_PARAMETER, EFI_UNSUPPORTED, EFI_ACCESS_DENIED,
                                               EFI_ALREADY_STARTED};
constexpr EFI_STATUS CloseProtocolStatuses[] = {EFI_INVALID_PARAMETER, EFI_NOT_FOUND};
constexpr EFI_STATUS OpenProtocolInformationStatuses[] = {EFI_NOT_FOUND, EFI_OUT_OF_RESOURCES};
constexpr EFI_STATUS ProtocolsPerHandleStatuses[] = {EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES};
constexpr EFI_STATUS LocateHandleBufferStatuses[] = {EFI_INVALID_PARAMETER, EFI_NOT_FOUND, EFI_OUT_OF_RESOURCES};
constexpr EFI_STATUS LocateProtocolStatuses[] = {EFI_INVALID_PARAMETER, EFI_NOT_FOUND};
constexpr EFI_STATUS InstallMultipleProtocolInterfacesStatuses[] = {EFI_ALREADY_STARTED, EFI_OUT_OF_RESOURCES,
                                                                    EFI_INVALID_PARAMETER};
constexpr EFI_STATUS UninstallMultipleProtocolInterfacesStatuses[] = {EFI_INVALID_PARAMETER};
constexpr EFI_STATUS CalculateCrc32Statuses[] = {EFI_INVALID_PARAMETER};

// Runtime services (UEFI specification, chapter 8).
constexpr EFI_STATUS TimeStatuses[] = {EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR, EFI_UNSUPPORTED};
constexpr EFI_STATUS SetVirtualAddressMapStatuses[] = {EFI_UNSUPPORTED, EFI_INVALID_PARAMETER, EFI_NO_MAPPING,
                                                       EFI_NOT_FOUND};
constexpr EFI_STATUS ConvertPointerStatuses[] = {EFI_NOT_FOUND, EFI_INVALID_PARAMETER, EFI_UNSUPPORTED};
constexpr EFI_STATUS GetVariableStatuses[] = {EFI_NOT_FOUND,    EFI_BUFFER_TOO_SMALL,   EFI_INVALID_PARAMETER,
                                              EFI_DEVICE_ERROR, EFI_SECURITY_VIOLATION, EFI_UNSUPPORTED};
constexpr EFI_STATUS GetNextVariableNameStatuses[] = {EFI_NOT_FOUND, EFI_BUFFER_TOO_SMALL, EFI_INVALID_PARAMETER,
                                                      EFI_DEVICE_ERROR, EFI_UNSUPPORTED};
constexpr EFI_STATUS SetVariableStatuses[] = {EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES,   EFI_DEVICE_ERROR,
                                              EFI_WRITE_PROTECTED,   EFI_SECURITY_VIOLATION, EFI_NOT_FOUND,
                                              EFI_UNSUPPORTED};
constexpr EFI_STATUS GetNextHighMonotonicCountStatuses[] = {EFI_DEVICE_ERROR, EFI_INVALID_PARAMETER,
                                                            EFI_UNSUPPORTED};
constexpr EFI_STATUS UpdateCapsuleStatuses[] = {EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR, EFI_UNSUPPORTED,
                                                EFI_OUT_OF_RESOURCES};
constexpr EFI_STATUS QueryCapsuleCapabilitiesStatuses[] = {EFI_UNSUPPORTED, EFI_OUT_OF_RESOURCES,
                                                           EFI_INVALID_PARAMETER};
constexpr EFI_STATUS QueryVariableInfoStatuses[] = {EFI_INVALID_PARAMETER, EFI_UNSUPPORTED};

// EFI_FIRMWARE_VOLUME2_PROTOCOL (PI specification, volume 3).
constexpr EFI_STATUS FvSetVolumeAttributesStatuses[] = {EFI_INVALID_PARAMETER};
constexpr EFI_STATUS FvReadStatuses[] = {EFI_WARN_BUFFER_TOO_SMALL, EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND,
                                         EFI_DEVICE_ERROR, EFI_ACCESS_DENIED};
constexpr EFI_STATUS FvWriteFileStatuses[] = {EFI_OUT_OF_RESOURCES, EFI_DEVICE_ERROR, EFI_WRITE_PROTECTED,
                                              EFI_NOT_FOUND, EFI_INVALID_PARAMETER};
constexpr EFI_STATUS FvGetNextFileStatuses[] = {EFI_NOT_FOUND, EFI_DEVICE_ERROR, EFI_ACCESS_DENIED};
constexpr EFI_STATUS FvGetInfoStatuses[] = {EFI_UNSUPPORTED, EFI_NO_MEDIA, EFI_DEVICE_ERROR, EFI_VOLUME_CORRUPTED,
                                            EFI_BUFFER_TOO_SMALL};
constexpr EFI_STATUS FvSetInfoStatuses[] = {EFI_UNSUPPORTED,     EFI_NO_MEDIA,      EFI_DEVICE_ERROR,
                                            EFI_VOLUME_CORRUPTED, EFI_WRITE_PROTECTED, EFI_ACCESS_DENIED,
                                            EFI_VOLUME_FULL,     EFI_BAD_BUFFER_SIZE};

// EFI_SMM_BASE2_PROTOCOL and the SMM system table (PI specification, volume 4).
constexpr EFI_STATUS InSmmStatuses[] = {EFI_INVALID_PARAMETER};
constexpr EFI_STATUS GetSmstLocationStatuses[] = {EFI_INVALID_PARAMETER, EFI_UNSUPPORTED};
constexpr EFI_STATUS SmmCpuIoStatuses[] = {EFI_INVALID_PARAMETER, EFI_UNSUPPORTED};
constexpr EFI_STATUS SmmStartupThisApStatuses[] = {EFI_INVALID_PARAMETER};
constexpr EFI_STATUS SmmRegisterProtocolNotifyStatuses[] = {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER,
                                                            EFI_NOT_FOUND};
// The interrupt-source statuses SmiManage may also answer are the SMM core's
// to its own callers; no image calls it.
constexpr EFI_STATUS SmiManageStatuses[] = {EFI_NOT_FOUND};
constexpr EFI_STATUS SmiHandlerStatuses[] = {EFI_INVALID_PARAMETER};
// EFI_SMM_COMMUNICATION_PROTOCOL (PI specification, volume 4).
constexpr EFI_STATUS CommunicateStatuses[] = {EFI_INVALID_PARAMETER, EFI_BAD_BUFFER_SIZE, EFI_ACCESS_DENIED};
// EFI_SMM_ACCESS2_PROTOCOL (PI specification, volume 4).
constexpr EFI_STATUS SmmAccessOpenStatuses[] = {EFI_UNSUPPORTED, EFI_DEVICE_ERROR, EFI_NOT_STARTED};
constexpr EFI_STATUS SmmAccessLockStatuses[] = {EFI_UNSUPPORTED, EFI_DEVICE_ERROR};
constexpr EFI_STATUS SmmAccessGetCapabilitiesStatuses[] = {EFI_BUFFER_TOO_SMALL};
// EFI_PCD_PROTOCOL (PI specification, volume 3): the Get calls answer values.
constexpr EFI_STATUS PcdSetStatuses[] = {EFI_INVALID_PARAMETER, EFI_NOT_FOUND};
constexpr EFI_STATUS PcdCallbackStatuses[] = {EFI_INVALID_PARAMETER};
constexpr EFI_STATUS PcdGetNextStatuses[] = {EFI_NOT_FOUND};
// POINTER_REGISTRY_PROTOCOL, another driver's: what a registry may refuse.
constexpr EFI_STATUS AddPointerStatuses[] = {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER};
// EFI_ABORTED is also what a driver answers itself while no registry is
// bound; a registry's own must not pass for it.
constexpr EFI_STATUS RemovePointerStatuses[] = {EFI_NOT_FOUND, EFI_INVALID_PARAMETER, EFI_ABORTED};

}  // namespace

bool ReturnsStatus(Service Id) {
  switch (Id) {
    case Service::RaiseTPL:
    case Service::RestoreTPL:
    case Service::CopyMem:
    case Service::SetMem:
    case Service::ResetSystem:
    case Service::PcdSetSku:
    case Service::PcdGet8:
    case Service::PcdGet16:
    case Service::PcdGet32:
    case Service::PcdGet64:
    case Service::PcdGetPtr:
    case Service::PcdGetBool:
    case Service::PcdGetSize:
    // The registry's own slots, whose calling convention is not this driver's
    // to know: it never calls them.
    case Service::RegistrySlot1:
    case Service::RegistrySlot2:
    case Service::Count:
      return false;
    default:
      return true;
  }
}

std::span<const EFI_STATUS> ListedStatuses(Service Id) {
  switch (Id) {
    case Service::AllocatePages: return AllocatePagesStatuses;
    case Service::FreePages: return FreePagesStatuses;
    case Service::GetMemoryMap: return GetMemoryMapStatuses;
    case Service::AllocatePool: return AllocatePoolStatuses;
    case Service::FreePool: return FreePoolStatuses;
    case Service::CreateEvent:
    case Service::CreateEventEx:
      return CreateEventStatuses;
    case Service::SetTimer: return SetTimerStatuses;
    case Service::WaitForEvent: return WaitForEventStatuses;
    case Service::CheckEvent: return CheckEventStatuses;
    case Service::InstallProtocolInterface: return InstallProtocolInterfaceStatuses;
    case Service::ReinstallProtocolInterface: return ReinstallProtocolInterfaceStatuses;
    case Service::UninstallProtocolInterface: return UninstallProtocolInterfaceStatuses;
    case Service::HandleProtocol: return HandleProtocolStatuses;
    case Service::RegisterProtocolNotify: return RegisterProtocolNotifyStatuses;
    case Service::LocateHandle: return LocateHandleStatuses;
    case Service::LocateDevicePath: return LocateDevicePathStatuses;
    case Service::InstallConfigurationTable: return InstallConfigurationTableStatuses;
    case Service::LoadImage: return LoadImageStatuses;
    case Service::StartImage: return StartImageStatuses;
    case Service::Exit: return ExitStatuses;
    case Service::UnloadImage: return UnloadImageStatuses;
    case Service::ExitBootServices: return ExitBootServicesStatuses;
    case Service::GetNextMonotonicCount: return GetNextMonotonicCountStatuses;
    case Service::SetWatchdogTimer: return SetWatchdogTimerStatuses;
    case Service::ConnectController: return ConnectControllerStatuses;
    case Service::DisconnectController: return DisconnectControllerStatuses;
    case Service::OpenProtocol: return OpenProtocolStatuses;
    case Service::CloseProtocol: return CloseProtocolStatuses;
    case Service::OpenProtocolInformation: return OpenProtocolInformationStatuses;
    case Service::ProtocolsPerHandle: return ProtocolsPerHandleStatuses;
    case Service::LocateHandleBuffer: return LocateHandleBufferStatuses;
    case Service::LocateProtocol: return LocateProtocolStatuses;
    case Service::InstallMultipleProtocolInterfaces: return InstallMultipleProtocolInterfacesStatuses;
    case Service::UninstallMultipleProtocolInterfaces: return UninstallMultipleProtocolInterfacesStatuses;
    case Service::CalculateCrc32: return CalculateCrc32Statuses;
    case Service::GetTime:
    case Service::SetTime:
    case Service::GetWakeupTime:
    case Service::SetWakeupTime:
      return TimeStatuses;
    case Service::SetVirtualAddressMap: return SetVirtualAddressMapStatuses;
    case Service::ConvertPointer: return ConvertPointerStatuses;
    case Service::GetVariable: return GetVariableStatuses;
    case Service::GetNextVariableName: return GetNextVariableNameStatuses;
    case Service::SetVariable: return SetVariableStatuses;
    case Service::GetNextHighMonotonicCount: return GetNextHighMonotonicCountStatuses;
    case Service::UpdateCapsule: return UpdateCapsuleStatuses;
    case Service::QueryCapsuleCapabilities: return QueryCapsuleCapabilitiesStatuses;
    case Service::QueryVariableInfo: return QueryVariableInfoStatuses;
    case Service::FvSetVolumeAttributes: return FvSetVolumeAttributesStatuses;
    case Service::FvReadFile:
    case Service::FvReadSection:
      return FvReadStatuses;
    case Service::FvWriteFile: return FvWriteFileStatuses;
    case Service::FvGetNextFile: return FvGetNextFileStatuses;
    case Service::FvGetInfo: return FvGetInfoStatuses;
    case Service::FvSetInfo: return FvSetInfoStatuses;
    case Service::InSmm: return InSmmStatuses;
    case Service::GetSmstLocation: return GetSmstLocationStatuses;
    case Service::SmmInstallConfigurationTable: return InstallConfigurationTableStatuses;
    case Service::SmmMemRead:
    case Service::SmmMemWrite:
    case Service::SmmIoRead:
    case Service::SmmIoWrite:
      return SmmCpuIoStatuses;
    case Service::SmmAllocatePool: return AllocatePoolStatuses;
    case Service::SmmFreePool: return FreePoolStatuses;
    case Service::SmmAllocatePages: return AllocatePagesStatuses;
    case Service::SmmFreePages: return FreePagesStatuses;
    case Service::SmmStartupThisAp: return SmmStartupThisApStatuses;
    case Service::SmmInstallProtocolInterface: return InstallProtocolInterfaceStatuses;
    case Service::SmmUninstallProtocolInterface: return UninstallProtocolInterfaceStatuses;
    case Service::SmmHandleProtocol: return HandleProtocolStatuses;
    case Service::SmmRegisterProtocolNotify: return SmmRegisterProtocolNotifyStatuses;
    case Service::SmmLocateHandle: return LocateHandleStatuses;
    case Service::SmmLocateProtocol: return LocateProtocolStatuses;
    case Service::SmiManage: return SmiManageStatuses;
    case Service::SmiHandlerRegister:
    case Service::SmiHandlerUnRegister:
      return SmiHandlerStatuses;
    case Service::Communicate: return CommunicateStatuses;
    case Service::SmmAccessOpen:
    case Service::SmmAccessClose:
      return SmmAccessOpenStatuses;
    case Service::SmmAccessLock: return SmmAccessLockStatuses;
    case Service::SmmAccessGetCapabilities: return SmmAccessGetCapabilitiesStatuses;
    case Service::PcdSet8:
    case Service::PcdSet16:
    case Service::PcdSet32:
    case Service::PcdSet64:
    case Service::PcdSetPtr:
    case Service::PcdSetBool:
      return PcdSetStatuses;
    case Service::PcdCallbackOnSet:
    case Service::PcdCancelCallback:
      return PcdCallbackStatuses;
    case Service::PcdGetNextToken:
    case Service::PcdGetNextTokenSpace:
      return PcdGetNextStatuses;
    case Service::AddPointer: return AddPointerStatuses;
    case Service::RemovePointer: return RemovePointerStatuses;
    default:
      return {};
  }
}

}  // namespace emu
