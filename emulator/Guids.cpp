#include "Guids.h"

#include "DisplayPolicyProtocol.h"
#include "Guid/EventGroup.h"
#include "Guid/HobList.h"
#include "Guid/TscFrequencyTable.h"
#include "Protocol/DevicePath.h"
#include "Protocol/FirmwareVolume2.h"
#include "Guid/BootScriptTable.h"
#include "Guid/LockBoxCommunication.h"
#include "Protocol/LoadedImage.h"
#include "Protocol/Pcd.h"
#include "Protocol/SmmAccess2.h"
#include "Protocol/SmmBase2.h"
#include "Protocol/SmmCommunication.h"
#include "Protocol/SmmReadyToLock.h"

#include <cstdio>

namespace emu {
namespace {

struct NamedGuid {
  EFI_GUID Guid;
  const char *Name;
};

constexpr NamedGuid KnownGuids[] = {
    {DISPLAY_POLICY_PROTOCOL_GUID, "DISPLAY_POLICY_PROTOCOL_GUID"},
    {RECOVERY_BOOT_SIGNAL_GUID, "RECOVERY_BOOT_SIGNAL_GUID"},
    {NORMAL_BOOT_SIGNAL_GUID, "NORMAL_BOOT_SIGNAL_GUID"},
    {EFI_HOB_LIST_GUID, "EFI_HOB_LIST_GUID"},
    {EFI_LOADED_IMAGE_PROTOCOL_GUID, "EFI_LOADED_IMAGE_PROTOCOL_GUID"},
    {EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID, "EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID"},
    {EFI_DEVICE_PATH_PROTOCOL_GUID, "EFI_DEVICE_PATH_PROTOCOL_GUID"},
    {EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, "EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID"},
    {EFI_EVENT_GROUP_EXIT_BOOT_SERVICES, "EFI_EVENT_GROUP_EXIT_BOOT_SERVICES"},
    {TSC_FREQUENCY_TABLE_GUID, "TSC_FREQUENCY_TABLE_GUID"},
    {EFI_PCD_PROTOCOL_GUID, "EFI_PCD_PROTOCOL_GUID"},
    {EFI_SMM_ACCESS2_PROTOCOL_GUID, "EFI_SMM_ACCESS2_PROTOCOL_GUID"},
    {EFI_SMM_BASE2_PROTOCOL_GUID, "EFI_SMM_BASE2_PROTOCOL_GUID"},
    {EFI_SMM_COMMUNICATION_PROTOCOL_GUID, "EFI_SMM_COMMUNICATION_PROTOCOL_GUID"},
    {EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, "EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID"},
    {EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID, "EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID"},
    {LOCK_BOX_COMMUNICATION_GUID, "LOCK_BOX_COMMUNICATION_GUID"},
    {BOOT_SCRIPT_TOKEN_SPACE_GUID, "BOOT_SCRIPT_TOKEN_SPACE_GUID"},
    {BOOT_SCRIPT_DATA_LOCK_BOX_GUID, "BOOT_SCRIPT_DATA_LOCK_BOX_GUID"},
    {BOOT_SCRIPT_CONTENT_LOCK_BOX_GUID, "BOOT_SCRIPT_CONTENT_LOCK_BOX_GUID"},
    {BOOT_SCRIPT_HEADER_LOCK_BOX_GUID, "BOOT_SCRIPT_HEADER_LOCK_BOX_GUID"},
    {BOOT_SCRIPT_SMM_COPY_GUID, "BOOT_SCRIPT_SMM_COPY_GUID"},
};

}  // namespace

std::string DescribeGuid(const EFI_GUID &Guid) {
  for (const auto &Known : KnownGuids) {
    if (SameGuid(Known.Guid, Guid)) {
      return Known.Name;
    }
  }
  return FormatGuid(Guid);
}

std::string StatusName(EFI_STATUS Status) {
  static constexpr const char *Errors[] = {
      "EFI_SUCCESS",          "EFI_LOAD_ERROR",         "EFI_INVALID_PARAMETER", "EFI_UNSUPPORTED",
      "EFI_BAD_BUFFER_SIZE",  "EFI_BUFFER_TOO_SMALL",   "EFI_NOT_READY",         "EFI_DEVICE_ERROR",
      "EFI_WRITE_PROTECTED",  "EFI_OUT_OF_RESOURCES",   "EFI_VOLUME_CORRUPTED",  "EFI_VOLUME_FULL",
      "EFI_NO_MEDIA",         "EFI_MEDIA_CHANGED",      "EFI_NOT_FOUND",         "EFI_ACCESS_DENIED",
      "EFI_NO_RESPONSE",      "EFI_NO_MAPPING",         "EFI_TIMEOUT",           "EFI_NOT_STARTED",
      "EFI_ALREADY_STARTED",  "EFI_ABORTED",            "EFI_ICMP_ERROR",        "EFI_TFTP_ERROR",
      "EFI_PROTOCOL_ERROR",   "EFI_INCOMPATIBLE_VERSION", "EFI_SECURITY_VIOLATION", "EFI_CRC_ERROR",
      "EFI_END_OF_MEDIA"};
  static constexpr const char *Warnings[] = {"EFI_SUCCESS",
                                             "EFI_WARN_UNKNOWN_GLYPH",
                                             "EFI_WARN_DELETE_FAILURE",
                                             "EFI_WARN_WRITE_FAILURE",
                                             "EFI_WARN_BUFFER_TOO_SMALL",
                                             "EFI_WARN_STALE_DATA",
                                             "EFI_WARN_FILE_SYSTEM"};
  const uint64_t Code = Status & ~MAX_BIT;
  if (EFI_ERROR(Status)) {
    if (Code != 0 && Code < std::size(Errors)) {
      return Errors[Code];
    }
    if (Code == 31) return "EFI_END_OF_FILE";
    if (Code == 32) return "EFI_INVALID_LANGUAGE";
    if (Code == 33) return "EFI_COMPROMISED_DATA";
  } else if (Code < std::size(Warnings)) {
    return Warnings[Code];
  }
  char Text[32];
  (void)std::snprintf(Text, sizeof(Text), "EFI_STATUS 0x%llX", static_cast<unsigned long long>(Status));
  return Text;
}

}  // namespace emu
