// What the builder and the reader agree on about the firmware file system:
// checksums, size fields, the data-alignment table and the file types.
#pragma once

#include "Pi/PiFirmwareFile.h"
#include "Pi/PiFirmwareVolume.h"
#include "Protocol/FirmwareVolume2.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace fv {

// The fixed volume header, one block-map entry and the zero entry after it.
inline constexpr size_t VolumeHeaderLength = offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap) + 2 * sizeof(EFI_FV_BLOCK_MAP);
// Files and sections of this many bytes or more need the large headers.
inline constexpr uint64_t LargeFileSize = 0x1000000;
inline constexpr uint64_t LargeSectionSize = 0xFFFFFF;  // Size reading 0xFFFFFF marks the large form
inline constexpr uint8_t ValidFileState = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;
inline constexpr size_t FileAlignment = 8;
inline constexpr size_t SectionAlignment = 4;

uint8_t Sum8(std::span<const uint8_t> Bytes);
uint16_t Sum16(std::span<const uint8_t> Bytes);  // little-endian words; an odd last byte is ignored

uint32_t ReadSize24(const UINT8 (&Size)[3]);
void WriteSize24(UINT8 (&Size)[3], uint32_t Value);

constexpr uint64_t AlignUp(uint64_t Value, uint64_t Alignment) {
  return (Value + Alignment - 1) / Alignment * Alignment;
}

// The byte flash reads as when erased, and the state byte as stored.
constexpr uint8_t EraseByte(uint8_t ErasePolarity) { return ErasePolarity != 0 ? 0xFF : 0x00; }
constexpr uint8_t StoredState(uint8_t LogicalState, uint8_t ErasePolarity) {
  return static_cast<uint8_t>(ErasePolarity != 0 ? ~LogicalState : LogicalState);
}
constexpr uint8_t LogicalState(uint8_t StoredState, uint8_t ErasePolarity) {
  return static_cast<uint8_t>(ErasePolarity != 0 ? ~StoredState : StoredState);
}

// The required alignment of a file's data, as the power of two the FFS
// attributes select (EFI_FV_FILE_ATTRIB_ALIGNMENT's encoding).
uint32_t DataAlignmentExponent(EFI_FFS_FILE_ATTRIBUTES Attributes);
// The FFS attribute bits that ask for data aligned to Bytes; none when the
// table has no such alignment.
std::optional<EFI_FFS_FILE_ATTRIBUTES> DataAlignmentAttributes(uint64_t Bytes);

// Files whose data is a stream of sections, as opposed to raw bytes.
bool HasSections(EFI_FV_FILETYPE Type);
std::string FileTypeName(EFI_FV_FILETYPE Type);  // "RAW", "DRIVER", "OEM_0xC1": one word, for listings
std::string SectionTypeName(EFI_SECTION_TYPE Type);  // "PE32", "GUID_DEFINED", "0x1A"

}  // namespace fv
