// GUIDs in their registry text form (8-4-4-4-12), for the command line and
// for listings and error messages.
#pragma once

#include "Uefi/UefiBaseType.h"

#include <optional>
#include <string>
#include <string_view>

namespace fv {

std::optional<EFI_GUID> ParseGuid(std::string_view Text);  // either case, no braces
std::string FormatGuid(const EFI_GUID &Guid);               // upper case
bool SameGuid(const EFI_GUID &First, const EFI_GUID &Second);

}  // namespace fv
