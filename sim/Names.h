// The UEFI and PI names an integrator writes in a board file and reads in a
// report, turned into values and back; numbers and durations as board files
// and the command line write them.
#pragma once

#include "Pi/PiHob.h"
#include "Uefi/UefiSpec.h"
#include "firmware/Services.h"
#include "machine/Clock.h"

#include "fv/Numbers.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dpdsim {

// Numbers as every tool writes them: "31", "0x1F".
using fv::Hex;
using fv::ParseUnsigned;

// A boot mode by its PI name (BOOT_IN_RECOVERY_MODE) or as a 32-bit number.
std::optional<EFI_BOOT_MODE> ParseBootMode(std::string_view Text);
// "BOOT_IN_RECOVERY_MODE", or "" for a value the PI specification gives no name.
std::string_view BootModeName(EFI_BOOT_MODE Mode);
// "0x20 BOOT_IN_RECOVERY_MODE", or "0x99 (no PI name)".
std::string DescribeBootMode(EFI_BOOT_MODE Mode);

// A status by its name (EFI_OUT_OF_RESOURCES, EFI_WARN_STALE_DATA).
std::optional<EFI_STATUS> ParseStatus(std::string_view Text);
std::optional<emu::Service> ParseService(std::string_view Text);

std::optional<EFI_MEMORY_TYPE> ParseMemoryType(std::string_view Text);
std::string MemoryTypeName(uint64_t Type);  // "EfiBootServicesData", or the number

// "700 ns", "1.0005 us", "2 ms", "0": a number and one of fs, ps, ns, us,
// ms, s; a whole number of femtoseconds up to Limit. Why, when given, is set
// to the reason a text is none.
inline constexpr emu::Femtoseconds TenSeconds = 10 * 1'000'000'000'000'000ull;
std::optional<emu::Femtoseconds> ParseDuration(std::string_view Text, std::string *Why = nullptr,
                                               emu::Femtoseconds Limit = TenSeconds);
std::string FormatMilliseconds(emu::Femtoseconds Time);  // "1.004640 ms"
std::string FormatDuration(emu::Femtoseconds Time);      // "700 ns", "1.0005 us": the largest exact unit

std::string Thousands(uint64_t Value);  // "1,342"

}  // namespace dpdsim
