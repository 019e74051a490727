#include "firmware/FirmwareVolumeProtocol.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace emu {
namespace {

#define CALLER __builtin_return_address(0)

// The live volumes, to tell a real interface pointer from anything else a
// caller passes as This.
std::mutex VolumesLock;
std::vector<FirmwareVolumeProtocol *> &LiveVolumes() {
  static std::vector<FirmwareVolumeProtocol *> Volumes;
  return Volumes;
}

EFI_STATUS Unsupported(Service Id, const void *Caller, std::initializer_list<uint64_t> Arguments,
                       const EFI_GUID *Guid = nullptr) {
  ServiceCallScope Scope(Id, Caller, Arguments, Guid);
  if (auto Status = Scope.Injected()) {
    return Scope.Finish(*Status);
  }
  return Scope.Finish(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI FvGetVolumeAttributes(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, EFI_FV_ATTRIBUTES *FvAttributes) {
  return Unsupported(Service::FvGetVolumeAttributes, CALLER, {AsArgument(This), AsArgument(FvAttributes)});
}

EFI_STATUS EFIAPI FvSetVolumeAttributes(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, EFI_FV_ATTRIBUTES *FvAttributes) {
  return Unsupported(Service::FvSetVolumeAttributes, CALLER, {AsArgument(This), AsArgument(FvAttributes)});
}

EFI_STATUS EFIAPI FvReadFile(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, CONST EFI_GUID *NameGuid, VOID **Buffer,
                           UINTN *BufferSize, EFI_FV_FILETYPE *FoundType, EFI_FV_FILE_ATTRIBUTES *FileAttributes,
                           UINT32 *AuthenticationStatus) {
  ServiceCallScope Scope(Service::FvReadFile, CALLER,
                         {AsArgument(This), AsArgument(NameGuid), AsArgument(Buffer), AsArgument(BufferSize),
                          AsArgument(FoundType), AsArgument(FileAttributes), AsArgument(AuthenticationStatus)},
                         NameGuid);
  if (auto Status = Scope.Injected()) {
    return Scope.Finish(*Status);
  }
  Firmware &Fw = Scope.Fw();
  FirmwareVolumeProtocol *Volume = FirmwareVolumeProtocol::Of(This, Fw);
  if (Volume == nullptr) {
    Fw.Log().Record("ReadFile through something that is not a firmware volume protocol of this platform");
    return Scope.Finish(EFI_INVALID_PARAMETER);
  }
  if (NameGuid == nullptr || BufferSize == nullptr || FoundType == nullptr || FileAttributes == nullptr ||
      AuthenticationStatus == nullptr) {
    Fw.Log().Record("ReadFile without a file name, or without a place for the size, the type, the attributes or "
                    "the authentication status");
    return Scope.Finish(EFI_INVALID_PARAMETER);
  }
  return Scope.Finish(
      Volume->ReadFile(Scope, *NameGuid, Buffer, *BufferSize, *FoundType, *FileAttributes, *AuthenticationStatus));
}

EFI_STATUS EFIAPI FvReadSection(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, CONST EFI_GUID *NameGuid,
                              EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID **Buffer, UINTN *BufferSize,
                              UINT32 *AuthenticationStatus) {
  return Unsupported(Service::FvReadSection, CALLER,
                     {AsArgument(This), AsArgument(NameGuid), SectionType, SectionInstance, AsArgument(Buffer),
                      AsArgument(BufferSize), AsArgument(AuthenticationStatus)},
                     NameGuid);
}

EFI_STATUS EFIAPI FvWriteFile(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, UINT32 NumberOfFiles,
                            EFI_FV_WRITE_POLICY WritePolicy, EFI_FV_WRITE_FILE_DATA *FileData) {
  return Unsupported(Service::FvWriteFile, CALLER,
                     {AsArgument(This), NumberOfFiles, WritePolicy, AsArgument(FileData)});
}

EFI_STATUS EFIAPI FvGetNextFile(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, VOID *Key, EFI_FV_FILETYPE *FileType,
                              EFI_GUID *NameGuid, EFI_FV_FILE_ATTRIBUTES *Attributes, UINTN *Size) {
  return Unsupported(Service::FvGetNextFile, CALLER,
                     {AsArgument(This), AsArgument(Key), AsArgument(FileType), AsArgument(NameGuid),
                      AsArgument(Attributes), AsArgument(Size)});
}

EFI_STATUS EFIAPI FvGetInfo(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, CONST EFI_GUID *InformationType,
                          UINTN *BufferSize, VOID *Buffer) {
  return Unsupported(Service::FvGetInfo, CALLER,
                     {AsArgument(This), AsArgument(InformationType), AsArgument(BufferSize), AsArgument(Buffer)},
                     InformationType);
}

EFI_STATUS EFIAPI FvSetInfo(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, CONST EFI_GUID *InformationType,
                          UINTN BufferSize, CONST VOID *Buffer) {
  return Unsupported(Service::FvSetInfo, CALLER,
                     {AsArgument(This), AsArgument(InformationType), BufferSize, AsArgument(Buffer)},
                     InformationType);
}

}  // namespace

FirmwareVolumeProtocol::FirmwareVolumeProtocol(emu::Firmware &Firmware, std::vector<uint8_t> Image,
                                               FirmwareVolumeOptions Options)
    : FirmwareVolumeProtocol(Firmware, std::make_shared<const fv::FirmwareVolume>(std::move(Image)), Options) {}

FirmwareVolumeProtocol::FirmwareVolumeProtocol(emu::Firmware &Firmware,
                                               std::shared_ptr<const fv::FirmwareVolume> Checked,
                                               FirmwareVolumeOptions Options)
    : Firmware_(Firmware), Volume_(std::move(Checked)), Options_(Options) {
  Protocol_.GetVolumeAttributes = FvGetVolumeAttributes;
  Protocol_.SetVolumeAttributes = FvSetVolumeAttributes;
  Protocol_.ReadFile = FvReadFile;
  Protocol_.ReadSection = FvReadSection;
  Protocol_.WriteFile = FvWriteFile;
  Protocol_.GetNextFile = FvGetNextFile;
  Protocol_.KeySize = sizeof(UINTN);
  Protocol_.ParentHandle = nullptr;  // not found inside another volume's file
  Protocol_.GetInfo = FvGetInfo;
  Protocol_.SetInfo = FvSetInfo;
  const std::optional<EFI_GUID> &Name = Volume_->Name();
  DevicePath_ = FirmwareVolumeDevicePath(Volume_->Image().data(), Volume_->Image().size(), Name ? &*Name : nullptr);
  if (EFI_ERROR(Firmware_.Handles().Install(&Handle_, &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                            &Protocol_, OutsideImages)) ||
      EFI_ERROR(Firmware_.Handles().Install(&Handle_, &EFI_DEVICE_PATH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                            DevicePath(), OutsideImages))) {
    throw std::runtime_error("cannot create a firmware volume handle");
  }
  std::lock_guard Guard(VolumesLock);
  LiveVolumes().push_back(this);
}

FirmwareVolumeProtocol::~FirmwareVolumeProtocol() {
  {
    std::lock_guard Guard(VolumesLock);
    std::erase(LiveVolumes(), this);
  }
  Firmware_.Handles().Uninstall(Handle_, &EFI_DEVICE_PATH_PROTOCOL_GUID, DevicePath());
  Firmware_.Handles().Uninstall(Handle_, &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &Protocol_);
}

FirmwareVolumeProtocol *FirmwareVolumeProtocol::Of(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                   const emu::Firmware &Firmware) {
  std::lock_guard Guard(VolumesLock);
  const auto &Volumes = LiveVolumes();
  auto Found = std::find_if(Volumes.begin(), Volumes.end(), [&](const FirmwareVolumeProtocol *Volume) {
    return &Volume->Protocol_ == This && &Volume->Firmware_ == &Firmware;
  });
  return Found == Volumes.end() ? nullptr : *Found;
}

EFI_STATUS FirmwareVolumeProtocol::ReadFile(ServiceCallScope &Scope, const EFI_GUID &Name, VOID **Buffer,
                                            UINTN &BufferSize, EFI_FV_FILETYPE &FoundType,
                                            EFI_FV_FILE_ATTRIBUTES &FileAttributes, UINT32 &AuthenticationStatus) {
  if (Options_.ReadFileStatus && EFI_ERROR(*Options_.ReadFileStatus)) {
    return *Options_.ReadFileStatus;
  }
  const fv::File *File = Volume_->Find(Name);
  if (File == nullptr) {
    return EFI_NOT_FOUND;
  }
  FoundType = File->Type;
  FileAttributes = File->Attributes;
  AuthenticationStatus = 0;
  const UINTN Size = File->Data.size();
  EFI_STATUS Status = EFI_SUCCESS;
  if (Buffer == nullptr) {
    // Only the size, the type and the attributes are asked for.
    BufferSize = Size;
  } else if (*Buffer == nullptr) {
    VOID *Pool = nullptr;
    Status = Firmware_.Memory().AllocatePool(EfiBootServicesData, Size, &Pool, Scope.Caller());
    if (EFI_ERROR(Status)) {
      return Status;
    }
    std::memcpy(Pool, File->Data.data(), Size);
    *Buffer = Pool;
    BufferSize = Size;
    Scope.Output(AsArgument(Pool));
  } else {
    const UINTN Room = BufferSize;
    std::memcpy(*Buffer, File->Data.data(), std::min(Room, Size));
    BufferSize = Size;
    Scope.Output(AsArgument(*Buffer));
    if (Room < Size) {
      Status = EFI_WARN_BUFFER_TOO_SMALL;
    }
  }
  if (Status == EFI_SUCCESS && Options_.ReadFileStatus) {
    Status = *Options_.ReadFileStatus;
  }
  return Status;
}

}  // namespace emu
