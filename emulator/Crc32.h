#pragma once

#include <cstddef>
#include <cstdint>

namespace emu {

// The CRC-32 of the UEFI table headers and of CalculateCrc32 (IEEE 802.3).
uint32_t Crc32(const void *Data, size_t Size);

}  // namespace emu
