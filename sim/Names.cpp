#include "Names.h"

#include "Guids.h"

#include <array>
#include <cstdio>

namespace dpdsim {
namespace {

struct NamedBootMode {
  EFI_BOOT_MODE Mode;
  std::string_view Name;
};

constexpr NamedBootMode BootModes[] = {
    {BOOT_WITH_FULL_CONFIGURATION, "BOOT_WITH_FULL_CONFIGURATION"},
    {BOOT_WITH_MINIMAL_CONFIGURATION, "BOOT_WITH_MINIMAL_CONFIGURATION"},
    {BOOT_ASSUMING_NO_CONFIGURATION_CHANGES, "BOOT_ASSUMING_NO_CONFIGURATION_CHANGES"},
    {BOOT_WITH_FULL_CONFIGURATION_PLUS_DIAGNOSTICS, "BOOT_WITH_FULL_CONFIGURATION_PLUS_DIAGNOSTICS"},
    {BOOT_WITH_DEFAULT_SETTINGS, "BOOT_WITH_DEFAULT_SETTINGS"},
    {BOOT_ON_S4_RESUME, "BOOT_ON_S4_RESUME"},
    {BOOT_ON_S5_RESUME, "BOOT_ON_S5_RESUME"},
    {BOOT_WITH_MFG_MODE_SETTINGS, "BOOT_WITH_MFG_MODE_SETTINGS"},
    {BOOT_ON_S2_RESUME, "BOOT_ON_S2_RESUME"},
    {BOOT_ON_S3_RESUME, "BOOT_ON_S3_RESUME"},
    {BOOT_ON_FLASH_UPDATE, "BOOT_ON_FLASH_UPDATE"},
    {BOOT_IN_RECOVERY_MODE, "BOOT_IN_RECOVERY_MODE"},
};

constexpr std::string_view MemoryTypes[] = {
    "EfiReservedMemoryType", "EfiLoaderCode",         "EfiLoaderData",         "EfiBootServicesCode",
    "EfiBootServicesData",   "EfiRuntimeServicesCode", "EfiRuntimeServicesData", "EfiConventionalMemory",
    "EfiUnusableMemory",     "EfiACPIReclaimMemory",  "EfiACPIMemoryNVS",      "EfiMemoryMappedIO",
    "EfiMemoryMappedIOPortSpace", "EfiPalCode",       "EfiPersistentMemory",   "EfiUnacceptedMemoryType"};

// Every status emu::StatusName has a name for: the errors 1 to 33 and the
// warnings 0 to 6.
std::optional<EFI_STATUS> StatusNamed(std::string_view Text) {
  for (uint64_t Code = 0; Code <= 33; Code++) {
    for (EFI_STATUS Status : {static_cast<EFI_STATUS>(Code | MAX_BIT), static_cast<EFI_STATUS>(Code)}) {
      if ((Code != 0 || Status == 0) && emu::StatusName(Status) == Text) {
        return Status;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<EFI_BOOT_MODE> ParseBootMode(std::string_view Text) {
  for (const auto &Known : BootModes) {
    if (Known.Name == Text) {
      return Known.Mode;
    }
  }
  if (auto Value = ParseUnsigned(Text, UINT32_MAX)) {
    return static_cast<EFI_BOOT_MODE>(*Value);
  }
  return std::nullopt;
}

std::string_view BootModeName(EFI_BOOT_MODE Mode) {
  for (const auto &Known : BootModes) {
    if (Known.Mode == Mode) {
      return Known.Name;
    }
  }
  return {};
}

std::string DescribeBootMode(EFI_BOOT_MODE Mode) {
  const std::string_view Name = BootModeName(Mode);
  return Hex(Mode) + (Name.empty() ? std::string(" (no PI name)") : " " + std::string(Name));
}

std::optional<EFI_STATUS> ParseStatus(std::string_view Text) { return StatusNamed(Text); }

std::optional<emu::Service> ParseService(std::string_view Text) {
  for (size_t Index = 0; Index < emu::ServiceCount; Index++) {
    const auto Id = static_cast<emu::Service>(Index);
    if (emu::NameOf(Id) == Text) {
      return Id;
    }
  }
  return std::nullopt;
}

std::optional<EFI_MEMORY_TYPE> ParseMemoryType(std::string_view Text) {
  for (size_t Index = 0; Index < std::size(MemoryTypes); Index++) {
    if (MemoryTypes[Index] == Text) {
      return static_cast<EFI_MEMORY_TYPE>(Index);
    }
  }
  return std::nullopt;
}

std::string MemoryTypeName(uint64_t Type) {
  return Type < std::size(MemoryTypes) ? std::string(MemoryTypes[Type]) : std::to_string(Type);
}

std::optional<emu::Femtoseconds> ParseDuration(std::string_view Text, std::string *Why, emu::Femtoseconds Limit) {
  struct Unit {
    std::string_view Name;
    uint64_t Femtoseconds;
  };
  constexpr Unit Units[] = {{"fs", 1},
                            {"ps", 1'000},
                            {"ns", 1'000'000},
                            {"us", 1'000'000'000},
                            {"ms", 1'000'000'000'000},
                            {"s", 1'000'000'000'000'000}};
  auto Refuse = [Why](std::string Reason) -> std::optional<emu::Femtoseconds> {
    if (Why != nullptr) {
      *Why = std::move(Reason);
    }
    return std::nullopt;
  };
  if (Text == "0") {
    return 0;
  }
  const size_t Space = Text.find(' ');
  if (Space == std::string_view::npos) {
    return Refuse("it is not a number, a space and a unit");
  }
  const std::string_view Number = Text.substr(0, Space);
  const std::string_view UnitName = Text.substr(Space + 1);
  const Unit *Scale = nullptr;
  for (const auto &Each : Units) {
    if (Each.Name == UnitName) {
      Scale = &Each;
    }
  }
  if (Scale == nullptr) {
    return Refuse("\"" + std::string(UnitName) + "\" is not a unit");
  }
  const size_t Point = Number.find('.');
  const std::string_view Whole = Number.substr(0, Point);
  const std::string_view Fraction = Point == std::string_view::npos ? std::string_view() : Number.substr(Point + 1);
  auto Digits = [](std::string_view Part) {
    return !Part.empty() && Part.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!Digits(Whole) || (Point != std::string_view::npos && !Digits(Fraction))) {
    return Refuse("\"" + std::string(Number) + "\" is not a number of decimal digits with at most one point");
  }
  const std::string TooLong = "it is longer than " + FormatDuration(Limit) + ", the most it may be";
  const auto WholeValue = ParseUnsigned(Whole, Limit / Scale->Femtoseconds);
  if (!WholeValue) {
    return Refuse(TooLong);
  }
  if (Fraction.size() > 18) {
    return Refuse("it has more digits after the point than a femtosecond needs");
  }
  // The fraction must come to whole femtoseconds: 0.5 fs is refused.
  uint64_t FractionValue = 0;
  uint64_t FractionScale = 1;
  for (char Digit : Fraction) {
    FractionValue = FractionValue * 10 + static_cast<uint64_t>(Digit - '0');
    FractionScale *= 10;
  }
  const unsigned __int128 Product = static_cast<unsigned __int128>(FractionValue) * Scale->Femtoseconds;
  if (Product % FractionScale != 0) {
    return Refuse("it is no whole number of femtoseconds (the clock's step)");
  }
  const uint64_t Total = *WholeValue * Scale->Femtoseconds + static_cast<uint64_t>(Product / FractionScale);
  if (Total > Limit) {
    return Refuse(TooLong);
  }
  return Total;
}

std::string FormatMilliseconds(emu::Femtoseconds Time) {
  char Text[40];
  (void)std::snprintf(Text, sizeof(Text), "%.6f ms", static_cast<double>(Time) / 1e12);
  return Text;
}

std::string FormatDuration(emu::Femtoseconds Time) {
  if (Time == 0) {
    return "0";
  }
  constexpr std::pair<std::string_view, uint64_t> Units[] = {
      {"s", 1'000'000'000'000'000}, {"ms", 1'000'000'000'000}, {"us", 1'000'000'000}, {"ns", 1'000'000}, {"ps", 1'000}};
  for (const auto &[Name, Scale] : Units) {
    if (Time >= Scale) {
      std::string Whole = std::to_string(Time / Scale);
      std::string Fraction = std::to_string(Time % Scale + Scale).substr(1);
      while (!Fraction.empty() && Fraction.back() == '0') {
        Fraction.pop_back();
      }
      return Whole + (Fraction.empty() ? "" : "." + Fraction) + " " + std::string(Name);
    }
  }
  return std::to_string(Time) + " fs";
}

std::string Thousands(uint64_t Value) {
  std::string Digits = std::to_string(Value);
  for (size_t At = Digits.size(); At > 3; At -= 3) {
    Digits.insert(At - 3, ",");
  }
  return Digits;
}

}  // namespace dpdsim
