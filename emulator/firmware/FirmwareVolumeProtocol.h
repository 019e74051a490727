// The firmware-volume protocol over one volume image, as the DXE core
// publishes one for each volume it finds: a handle of its own carrying
// EFI_FIRMWARE_VOLUME2_PROTOCOL and the volume's device path (the volume node
// with its name, or the memory-mapped node of its image). ReadFile serves the files of the image,
// which is checked once, when the volume is added; the other services
// answer EFI_UNSUPPORTED. Every call is traced, charged to the calling image
// and open to the fault plan, as the boot services are.
#pragma once

#include "Protocol/FirmwareVolume2.h"
#include "firmware/DevicePaths.h"
#include "firmware/Firmware.h"
#include "fv/VolumeReader.h"

#include <memory>
#include <optional>
#include <vector>

namespace emu {

struct FirmwareVolumeOptions {
  // What ReadFile of this volume answers in place of EFI_SUCCESS, as a flash
  // part in trouble would: a warning comes with the file's data as usual; an
  // error comes with no data, and nothing is allocated or copied.
  std::optional<EFI_STATUS> ReadFileStatus;
};

class FirmwareVolumeProtocol {
 public:
  // Checks the image (a malformed one throws fv::FormatError) and installs
  // the protocol and the device path on a new handle; or the same over a
  // volume checked before (many boots may share one).
  FirmwareVolumeProtocol(emu::Firmware &Firmware, std::vector<uint8_t> Image, FirmwareVolumeOptions Options = {});
  FirmwareVolumeProtocol(emu::Firmware &Firmware, std::shared_ptr<const fv::FirmwareVolume> Checked,
                         FirmwareVolumeOptions Options = {});
  ~FirmwareVolumeProtocol();  // uninstalls the protocol and the device path
  FirmwareVolumeProtocol(const FirmwareVolumeProtocol &) = delete;
  FirmwareVolumeProtocol &operator=(const FirmwareVolumeProtocol &) = delete;

  EFI_HANDLE Handle() const { return Handle_; }
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Interface() { return &Protocol_; }
  EFI_DEVICE_PATH_PROTOCOL *DevicePath() { return AsDevicePath(DevicePath_); }
  const fv::FirmwareVolume &Volume() const { return *Volume_; }
  const FirmwareVolumeOptions &Options() const { return Options_; }

  // The volume an interface pointer belongs to, if it is one of Firmware's.
  static FirmwareVolumeProtocol *Of(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const emu::Firmware &Firmware);

  // ReadFile once its arguments are known to be there; Buffer may be NULL.
  EFI_STATUS ReadFile(ServiceCallScope &Scope, const EFI_GUID &Name, VOID **Buffer, UINTN &BufferSize,
                      EFI_FV_FILETYPE &FoundType, EFI_FV_FILE_ATTRIBUTES &FileAttributes,
                      UINT32 &AuthenticationStatus);

 private:
  emu::Firmware &Firmware_;
  std::shared_ptr<const fv::FirmwareVolume> Volume_;
  FirmwareVolumeOptions Options_;
  EFI_FIRMWARE_VOLUME2_PROTOCOL Protocol_{};
  emu::DevicePath DevicePath_;
  EFI_HANDLE Handle_ = nullptr;
};

}  // namespace emu
