#include "fv/Numbers.h"

#include <charconv>
#include <cstdio>

namespace fv {
namespace {

std::optional<uint64_t> ParseWhole(std::string_view Text, int Base, uint64_t Max) {
  uint64_t Value = 0;
  const auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Value, Base);
  if (Text.empty() || Error != std::errc() || End != Text.data() + Text.size() || Value > Max) {
    return std::nullopt;
  }
  return Value;
}

}  // namespace

std::string Hex(uint64_t Value, int Digits) {
  char Text[24];
  (void)std::snprintf(Text, sizeof(Text), "0x%0*llX", Digits, static_cast<unsigned long long>(Value));
  return Text;
}

std::optional<uint64_t> ParseUnsigned(std::string_view Text, uint64_t Max) {
  if (Text.starts_with("0x") || Text.starts_with("0X")) {
    return ParseWhole(Text.substr(2), 16, Max);
  }
  return ParseWhole(Text, 10, Max);
}

std::optional<uint64_t> ParseHexDigits(std::string_view Digits) { return ParseWhole(Digits, 16, UINT64_MAX); }

}  // namespace fv
