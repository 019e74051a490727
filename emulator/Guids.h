// GUID comparison, formatting and the names of the GUIDs this platform knows,
// for traces and reports.
#pragma once

#include "Uefi/UefiBaseType.h"

#include <cstring>
#include <string>
#include <string_view>

namespace emu {

inline bool SameGuid(const EFI_GUID &First, const EFI_GUID &Second) {
  return std::memcmp(&First, &Second, sizeof(EFI_GUID)) == 0;
}

std::string FormatGuid(const EFI_GUID &Guid);  // 8-4-4-4-12, upper case
std::string DescribeGuid(const EFI_GUID &Guid);  // the known name, else the formatted value
void NameGuid(const EFI_GUID &Guid, std::string_view Name);  // adds to the known names

std::string StatusName(EFI_STATUS Status);

}  // namespace emu
