// GUID comparison, formatting and the names of the GUIDs this platform knows,
// for traces and reports.
#pragma once

#include "Uefi/UefiBaseType.h"
#include "fv/Guid.h"

#include <string>

namespace emu {

// The firmware-volume tools' GUID helpers serve the platform too.
using fv::FormatGuid;  // 8-4-4-4-12, upper case
using fv::SameGuid;
std::string DescribeGuid(const EFI_GUID &Guid);  // the known name, else the formatted value

std::string StatusName(EFI_STATUS Status);
std::string Hex(uint64_t Value);  // 0x followed by upper-case hex digits

}  // namespace emu
