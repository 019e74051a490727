// GUID comparison, formatting and the names of the GUIDs this platform knows,
// for traces and reports.
#pragma once

#include "Uefi/UefiBaseType.h"
#include "fv/Guid.h"
#include "fv/Numbers.h"

#include <string>

namespace emu {

// The firmware-volume tools' GUID and number helpers serve the platform too.
using fv::FormatGuid;  // 8-4-4-4-12, upper case
using fv::Hex;         // 0x followed by upper-case hex digits
using fv::SameGuid;
std::string DescribeGuid(const EFI_GUID &Guid);  // the known name, else the formatted value

std::string StatusName(EFI_STATUS Status);

}  // namespace emu
