// The UEFI standard compression (EFI 1.1 compression, the format of
// compression sections of type EFI_STANDARD_COMPRESSION): an 8-byte header
// (the compressed size, then the original size, both little-endian), then
// blocks of LZ77 output coded with canonical Huffman codes of at most 16
// bits, read most significant bit first:
//
//   block       Block Size (16 bits: the characters and pointers in the block)
//               Extra Set code lengths (5-bit count; 19 symbols)
//               Char&Len Set code lengths (9-bit count; 510 symbols, coded
//                   with the Extra Set's code)
//               Position Set code lengths (4-bit count; 14 symbols)
//               body: characters (Char&Len symbols 0-255) and pointers (the
//                   Char&Len symbol 256 + length - 3 for a length of 3 to 256,
//                   then the Position Set symbol of the position's bit length
//                   and its bits but the highest; the position is the distance
//                   back less one, at most 8190)
//
// A count of 0 gives the set's only symbol in place of the lengths (5, 9
// and 4 bits). The Extra and Position Set lengths are 3 bits below 7, else
// "111" and one 1 per length above 7, ended by a 0; a 2-bit count of zero
// lengths follows the Extra Set's third length. The Char&Len lengths come
// as Extra Set symbols: 0, one zero length; 1 and 4 bits, 3 to 18 zeros;
// 2 and 9 bits, 20 to 531 zeros; N above 2, a length of N - 2. The last
// block is filled to a byte with zero bits and a zero byte ends the data;
// the compressed size counts both.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace fv {

inline constexpr size_t EfiCompressionHeaderSize = 8;

// The original bytes. Throws FormatError saying where and why the data is
// not such a stream (a table that is no complete code, a pointer before the
// start, data that ends early, ...), and for data whose original size is
// more than Limit. Reads nothing outside Stream, whatever it holds.
std::vector<uint8_t> EfiDecompress(std::span<const uint8_t> Stream, uint64_t Limit);

// A stream that EfiDecompress, and firmware's decompressors, give Data back
// from. Throws std::invalid_argument for data of 4 GiB or more.
std::vector<uint8_t> EfiCompress(std::span<const uint8_t> Data);

}  // namespace fv
