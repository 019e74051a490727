// The "LZMA alone" streams of LZMA-compressed GUID-defined sections: a
// 13-byte header (one properties byte for lc, lp and pb, the dictionary size
// and the uncompressed size, both little-endian) and the LZMA1 data.
#pragma once

#include "Uefi/UefiBaseType.h"

#include <cstdint>
#include <span>
#include <vector>

namespace fv {

// The GUID-defined sections whose data is such a stream.
inline constexpr EFI_GUID LZMA_CUSTOM_DECOMPRESS_GUID = {
    0xEE4E5898, 0x3914, 0x4259, {0x9D, 0x6E, 0xDC, 0x7B, 0xD7, 0x94, 0x03, 0xCF}};

inline constexpr size_t LzmaHeaderSize = 13;

// The uncompressed bytes; throws FormatError saying why a stream cannot be
// read, and for one that would expand to more than Limit bytes.
std::vector<uint8_t> LzmaDecode(std::span<const uint8_t> Stream, uint64_t Limit);

// A stream with the uncompressed size in its header and no end marker, as
// firmware decompressors read it. Preset 0 (fastest) to 9 (smallest).
std::vector<uint8_t> LzmaEncode(std::span<const uint8_t> Data, uint32_t Preset = 6);

}  // namespace fv
