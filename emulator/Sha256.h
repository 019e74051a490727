// SHA-256 (FIPS 180-4): the digest `sha256sum` gives, for the reports that
// name a file by it and for the link map that names its image by it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace emu {

std::array<uint8_t, 32> Sha256(std::span<const uint8_t> Data);
std::string Sha256Hex(std::span<const uint8_t> Data);  // 64 lower-case hexadecimal digits

}  // namespace emu
