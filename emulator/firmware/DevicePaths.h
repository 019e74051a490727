// Device paths the platform hands out, laid out as real firmware lays them
// out: nodes back to back, each carrying its own length, then the end node.
// A path is kept as its bytes; callers hand out a pointer to them.
#pragma once

#include "Protocol/DevicePath.h"
#include "Uefi/UefiSpec.h"

#include <cstdint>
#include <vector>

namespace emu {

using DevicePath = std::vector<uint8_t>;

// Appends one node whose body (what follows the node header) is Body.
void AppendDevicePathNode(DevicePath &Path, UINT8 Type, UINT8 SubType, const void *Body, size_t BodySize);
void AppendEndNode(DevicePath &Path);

// The path as a protocol interface.
inline EFI_DEVICE_PATH_PROTOCOL *AsDevicePath(DevicePath &Path) {
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data());
}

// The path of a firmware volume: the volume node with its name when its
// extended header names it, else the memory-mapped node of the bytes its
// image occupies.
DevicePath FirmwareVolumeDevicePath(const void *Image, uint64_t Size, const EFI_GUID *Name);

// The path of a file in a firmware volume: the volume's path without its end
// node (empty for none), the firmware file node, the end node.
DevicePath FirmwareFileDevicePath(const EFI_DEVICE_PATH_PROTOCOL *Volume, const EFI_GUID &File);

// The bytes of a path up to, not including, its end node; a path that runs
// past Limit bytes or has a node shorter than a header stops there.
size_t DevicePathNodesSize(const EFI_DEVICE_PATH_PROTOCOL *Path, size_t Limit = 4096);

}  // namespace emu
