// Every firmware service the emulated platform offers, for the trace, fault
// injection and the findings. Boot and runtime services keep their table
// order; protocol services follow.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace emu {

#define EMU_SERVICES(X)                                                                  \
  X(RaiseTPL, "NewTpl")                                                                  \
  X(RestoreTPL, "OldTpl")                                                                \
  X(AllocatePages, "Type", "MemoryType", "Pages", "Memory", "*Memory")                            \
  X(FreePages, "Memory", "Pages")                                                        \
  X(GetMemoryMap, "MemoryMapSize", "MemoryMap", "MapKey", "DescriptorSize", "DescriptorVersion") \
  X(AllocatePool, "PoolType", "Size", "Buffer")                                          \
  X(FreePool, "Buffer")                                                                  \
  X(CreateEvent, "Type", "NotifyTpl", "NotifyFunction", "NotifyContext", "Event")        \
  X(SetTimer, "Event", "Type", "TriggerTime")                                            \
  X(WaitForEvent, "NumberOfEvents", "Event", "Index")                                    \
  X(SignalEvent, "Event")                                                                \
  X(CloseEvent, "Event")                                                                 \
  X(CheckEvent, "Event")                                                                 \
  X(InstallProtocolInterface, "Handle", "Protocol", "InterfaceType", "Interface")        \
  X(ReinstallProtocolInterface, "Handle", "Protocol", "OldInterface", "NewInterface")    \
  X(UninstallProtocolInterface, "Handle", "Protocol", "Interface")                       \
  X(HandleProtocol, "Handle", "Protocol", "Interface")                                   \
  X(RegisterProtocolNotify, "Protocol", "Event", "Registration")                         \
  X(LocateHandle, "SearchType", "Protocol", "SearchKey", "BufferSize", "Buffer")         \
  X(LocateDevicePath, "Protocol", "DevicePath", "Device")                                \
  X(InstallConfigurationTable, "Guid", "Table")                                          \
  X(LoadImage, "BootPolicy", "ParentImageHandle", "DevicePath", "SourceBuffer", "SourceSize", "ImageHandle") \
  X(StartImage, "ImageHandle", "ExitDataSize", "ExitData")                               \
  X(Exit, "ImageHandle", "ExitStatus", "ExitDataSize", "ExitData")                       \
  X(UnloadImage, "ImageHandle")                                                          \
  X(ExitBootServices, "ImageHandle", "MapKey")                                           \
  X(GetNextMonotonicCount, "Count")                                                      \
  X(Stall, "Microseconds")                                                               \
  X(SetWatchdogTimer, "Timeout", "WatchdogCode", "DataSize", "WatchdogData")             \
  X(ConnectController, "ControllerHandle", "DriverImageHandle", "RemainingDevicePath", "Recursive") \
  X(DisconnectController, "ControllerHandle", "DriverImageHandle", "ChildHandle")        \
  X(OpenProtocol, "Handle", "Protocol", "Interface", "AgentHandle", "ControllerHandle", "Attributes") \
  X(CloseProtocol, "Handle", "Protocol", "AgentHandle", "ControllerHandle")              \
  X(OpenProtocolInformation, "Handle", "Protocol", "EntryBuffer", "EntryCount")          \
  X(ProtocolsPerHandle, "Handle", "ProtocolBuffer", "ProtocolBufferCount")               \
  X(LocateHandleBuffer, "SearchType", "Protocol", "SearchKey", "NoHandles", "Buffer")    \
  X(LocateProtocol, "Protocol", "Registration", "Interface")                             \
  X(InstallMultipleProtocolInterfaces, "Handle")                                         \
  X(UninstallMultipleProtocolInterfaces, "Handle")                                       \
  X(CalculateCrc32, "Data", "DataSize", "Crc32")                                         \
  X(CopyMem, "Destination", "Source", "Length")                                          \
  X(SetMem, "Buffer", "Size", "Value")                                                   \
  X(CreateEventEx, "Type", "NotifyTpl", "NotifyFunction", "NotifyContext", "EventGroup", "Event") \
  X(GetTime, "Time", "Capabilities")                                                     \
  X(SetTime, "Time")                                                                     \
  X(GetWakeupTime, "Enabled", "Pending", "Time")                                         \
  X(SetWakeupTime, "Enable", "Time")                                                     \
  X(SetVirtualAddressMap, "MemoryMapSize", "DescriptorSize", "DescriptorVersion", "VirtualMap") \
  X(ConvertPointer, "DebugDisposition", "Address")                                       \
  X(GetVariable, "VariableName", "VendorGuid", "Attributes", "DataSize", "Data")         \
  X(GetNextVariableName, "VariableNameSize", "VariableName", "VendorGuid")               \
  X(SetVariable, "VariableName", "VendorGuid", "Attributes", "DataSize", "Data")         \
  X(GetNextHighMonotonicCount, "HighCount")                                              \
  X(ResetSystem, "ResetType", "ResetStatus", "DataSize", "ResetData")                    \
  X(UpdateCapsule, "CapsuleHeaderArray", "CapsuleCount", "ScatterGatherList")            \
  X(QueryCapsuleCapabilities, "CapsuleHeaderArray", "CapsuleCount", "MaximumCapsuleSize", "ResetType") \
  X(QueryVariableInfo, "Attributes", "MaximumVariableStorageSize", "RemainingVariableStorageSize", "MaximumVariableSize") \
  X(FvReadFile, "This", "NameGuid", "Buffer", "BufferSize", "FoundType", "FileAttributes", "AuthenticationStatus") \
  X(FvGetVolumeAttributes, "This", "FvAttributes")                                       \
  X(FvSetVolumeAttributes, "This", "FvAttributes")                                       \
  X(FvReadSection, "This", "NameGuid", "SectionType", "SectionInstance", "Buffer", "BufferSize", "AuthenticationStatus") \
  X(FvWriteFile, "This", "NumberOfFiles", "WritePolicy", "FileData")                     \
  X(FvGetNextFile, "This", "Key", "FileType", "NameGuid", "Attributes", "Size")          \
  X(FvGetInfo, "This", "InformationType", "BufferSize", "Buffer")                        \
  X(FvSetInfo, "This", "InformationType", "BufferSize", "Buffer")                        \
  X(InSmm, "This", "InSmram")                                                            \
  X(GetSmstLocation, "This", "Smst")                                                     \
  X(SmmInstallConfigurationTable, "SystemTable", "Guid", "Table", "TableSize")           \
  X(SmmMemRead, "This", "Width", "Address", "Count", "Buffer")                           \
  X(SmmMemWrite, "This", "Width", "Address", "Count", "Buffer")                          \
  X(SmmIoRead, "This", "Width", "Address", "Count", "Buffer")                            \
  X(SmmIoWrite, "This", "Width", "Address", "Count", "Buffer")                           \
  X(SmmAllocatePool, "PoolType", "Size", "Buffer")                                       \
  X(SmmFreePool, "Buffer")                                                               \
  X(SmmAllocatePages, "Type", "MemoryType", "Pages", "Memory")                           \
  X(SmmFreePages, "Memory", "Pages")                                                     \
  X(SmmStartupThisAp, "Procedure", "CpuNumber", "ProcArguments")                         \
  X(SmmInstallProtocolInterface, "Handle", "Protocol", "InterfaceType", "Interface")     \
  X(SmmUninstallProtocolInterface, "Handle", "Protocol", "Interface")                    \
  X(SmmHandleProtocol, "Handle", "Protocol", "Interface")                                \
  X(SmmRegisterProtocolNotify, "Protocol", "Function", "Registration")                   \
  X(SmmLocateHandle, "SearchType", "Protocol", "SearchKey", "BufferSize", "Buffer")      \
  X(SmmLocateProtocol, "Protocol", "Registration", "Interface")                          \
  X(SmiManage, "HandlerType", "Context", "CommBuffer", "CommBufferSize")                 \
  X(SmiHandlerRegister, "Handler", "HandlerType", "DispatchHandle")                      \
  X(SmiHandlerUnRegister, "DispatchHandle")                                              \
  X(Communicate, "This", "CommBuffer", "CommSize")                                       \
  X(SmmAccessOpen, "This")                                                               \
  X(SmmAccessClose, "This")                                                              \
  X(SmmAccessLock, "This")                                                               \
  X(SmmAccessGetCapabilities, "This", "SmramMapSize", "SmramMap")                        \
  X(PcdSetSku, "SkuId")                                                                  \
  X(PcdGet8, "Guid", "TokenNumber")                                                      \
  X(PcdGet16, "Guid", "TokenNumber")                                                     \
  X(PcdGet32, "Guid", "TokenNumber")                                                     \
  X(PcdGet64, "Guid", "TokenNumber")                                                     \
  X(PcdGetPtr, "Guid", "TokenNumber")                                                    \
  X(PcdGetBool, "Guid", "TokenNumber")                                                   \
  X(PcdGetSize, "Guid", "TokenNumber")                                                   \
  X(PcdSet8, "Guid", "TokenNumber", "Value")                                             \
  X(PcdSet16, "Guid", "TokenNumber", "Value")                                            \
  X(PcdSet32, "Guid", "TokenNumber", "Value")                                            \
  X(PcdSet64, "Guid", "TokenNumber", "Value")                                            \
  X(PcdSetPtr, "Guid", "TokenNumber", "SizeOfValue", "Buffer")                           \
  X(PcdSetBool, "Guid", "TokenNumber", "Value")                                          \
  X(PcdCallbackOnSet, "Guid", "CallBackToken", "CallBackFunction")                       \
  X(PcdCancelCallback, "Guid", "CallBackToken", "CallBackFunction")                      \
  X(PcdGetNextToken, "Guid", "TokenNumber")                                              \
  X(PcdGetNextTokenSpace, "Guid")                                                        \
  X(RegistrySlot1)                                                                       \
  X(RegistrySlot2)                                                                       \
  X(AddPointer, "Pointer")                                                               \
  X(RemovePointer, "Pointer")

enum class Service : uint16_t {
#define EMU_SERVICE_ENUM(Name, ...) Name,
  EMU_SERVICES(EMU_SERVICE_ENUM)
#undef EMU_SERVICE_ENUM
      Count
};

inline constexpr size_t ServiceCount = static_cast<size_t>(Service::Count);
inline constexpr size_t MaxServiceArguments = 7;

struct ServiceInfo {
  std::string_view Name;
  std::array<std::string_view, MaxServiceArguments> Arguments;
  size_t ArgumentCount;
};

const ServiceInfo &InfoOf(Service Id);
std::string_view NameOf(Service Id);
// The services of the SMM system table and of EFI_SMM_BASE2_PROTOCOL: what
// code running in SMM may call without reaching outside SMRAM.
bool IsSmmService(Service Id);
// Services that are gone once ExitBootServices has run: the boot services
// and the boot-time protocols (firmware volumes, PCD, the SMM base and SMM
// access protocols).
bool IsBootTimeService(Service Id);

// "1st", "2nd", "11th": how reports number a caller's calls of a service.
std::string Ordinal(uint64_t Number);

// For test output.
inline void PrintTo(Service Id, std::ostream *Out) { *Out << NameOf(Id); }

}  // namespace emu
