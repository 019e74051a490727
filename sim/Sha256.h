// SHA-256 (FIPS 180-4), so that the report names a video table by the same
// digest `sha256sum` gives for the file it came from.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace dpdsim {

std::array<uint8_t, 32> Sha256(std::span<const uint8_t> Data);
std::string Sha256Hex(std::span<const uint8_t> Data);  // 64 lower-case hexadecimal digits

}  // namespace dpdsim
