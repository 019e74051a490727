#include "firmware/DevicePaths.h"

#include "Protocol/MemoryMappedDevicePath.h"

#include <cstring>
#include <stdexcept>

namespace emu {

void AppendDevicePathNode(DevicePath &Path, UINT8 Type, UINT8 SubType, const void *Body, size_t BodySize) {
  const size_t Length = sizeof(EFI_DEVICE_PATH_PROTOCOL) + BodySize;
  if (Length > 0xFFFF) {
    throw std::length_error("a device path node longer than its length field can say");
  }
  Path.reserve(Path.size() + Length + sizeof(EFI_DEVICE_PATH_PROTOCOL));
  Path.push_back(Type);
  Path.push_back(SubType);
  Path.push_back(static_cast<uint8_t>(Length & 0xFF));
  Path.push_back(static_cast<uint8_t>(Length >> 8));
  const auto *Bytes = static_cast<const uint8_t *>(Body);
  Path.insert(Path.end(), Bytes, Bytes + BodySize);
}

void AppendEndNode(DevicePath &Path) {
  AppendDevicePathNode(Path, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, nullptr, 0);
}

DevicePath FirmwareVolumeDevicePath(const void *Image, uint64_t Size, const EFI_GUID *Name) {
  DevicePath Path;
  if (Name != nullptr) {
    AppendDevicePathNode(Path, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, Name, sizeof(EFI_GUID));
  } else {
    MEMMAP_DEVICE_PATH Node{};
    Node.MemoryType = EfiMemoryMappedIO;
    Node.StartingAddress = reinterpret_cast<uint64_t>(Image);
    Node.EndingAddress = Node.StartingAddress + Size - 1;
    AppendDevicePathNode(Path, HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, reinterpret_cast<const uint8_t *>(&Node) + 4,
                         sizeof(Node) - 4);
  }
  AppendEndNode(Path);
  return Path;
}

size_t DevicePathNodesSize(const EFI_DEVICE_PATH_PROTOCOL *Path, size_t Limit) {
  size_t Size = 0;
  while (Path != nullptr && Size + sizeof(EFI_DEVICE_PATH_PROTOCOL) <= Limit) {
    const auto *Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const uint8_t *>(Path) + Size);
    const UINT16 Length = DevicePathNodeLength(Node);
    if (Node->Type == END_DEVICE_PATH_TYPE || Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || Size + Length > Limit) {
      break;
    }
    Size += Length;
  }
  return Size;
}

DevicePath FirmwareFileDevicePath(const EFI_DEVICE_PATH_PROTOCOL *Volume, const EFI_GUID &File) {
  DevicePath Path;
  const auto *Prefix = reinterpret_cast<const uint8_t *>(Volume);
  Path.assign(Prefix, Prefix + DevicePathNodesSize(Volume));
  AppendDevicePathNode(Path, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, &File, sizeof(EFI_GUID));
  AppendEndNode(Path);
  return Path;
}

}  // namespace emu
