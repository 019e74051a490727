// Numbers as every tool writes and reads them: hexadecimal with its 0x, and
// whole numbers in decimal or 0x hexadecimal, the whole text or nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fv {

// "0x1F"; Digits pads with zeros to that many: Hex(0x1F, 4) is "0x001F".
std::string Hex(uint64_t Value, int Digits = 0);

// "31" or "0x1F" (or "0X1F"), at most Max; no sign, space or other text.
std::optional<uint64_t> ParseUnsigned(std::string_view Text, uint64_t Max = UINT64_MAX);

// Hexadecimal digits alone ("1f", "0001"), none missing and no 0x; a value
// past 64 bits is none.
std::optional<uint64_t> ParseHexDigits(std::string_view Digits);

}  // namespace fv
