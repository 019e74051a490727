// One firmware file on its own, as an integrator hands it to the image tool
// (a ".ffs" file): its header and data, encoded and checked, and the
// sections a driver's file is made of. A file kept outside a volume carries
// its State byte as flash with erase polarity 1 stores it; a volume of the
// other polarity gets it rewritten when the file goes in.
#pragma once

#include "Pi/PiFirmwareFile.h"
#include "fv/VolumeBuilder.h"
#include "fv/VolumeReader.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace fv {

// The erase polarity that a file's State byte outside a volume is written in.
inline constexpr uint8_t StandaloneErasePolarity = 1;

// One section with its header: the small header below 16 MiB, the large one
// from there on.
std::vector<uint8_t> EncodeSection(EFI_SECTION_TYPE Type, std::span<const uint8_t> Data);
// The data of a USER_INTERFACE section: the name in UCS-2 with its NUL.
std::vector<uint8_t> UserInterfaceData(const std::string &Name);
// The data of a VERSION section: the build number, then the text in UCS-2.
std::vector<uint8_t> VersionData(uint16_t BuildNumber, const std::string &Text);

// The file's header (the large form from 16 MiB on, when AllowLarge) and its
// data, the checksums made and State valid in the given erase polarity.
// Throws std::invalid_argument for what no header can describe.
std::vector<uint8_t> EncodeFile(const EFI_GUID &Name, EFI_FV_FILETYPE Type, EFI_FFS_FILE_ATTRIBUTES Attributes,
                                std::span<const uint8_t> Data, uint8_t ErasePolarity, bool AllowLarge);
std::vector<uint8_t> EncodeFile(const FileInput &File, uint8_t ErasePolarity, bool AllowLarge);

// A whole file as stored in flash of the given erase polarity: header, data,
// checksums, state and, for the types made of sections, the section stream
// are checked, and the bytes must be exactly the file. Throws FormatError.
File ReadFirmwareFile(std::span<const uint8_t> Bytes, uint8_t ErasePolarity = StandaloneErasePolarity);

// The same file with its State byte as flash of another polarity stores it.
std::vector<uint8_t> WithErasePolarity(std::span<const uint8_t> FileBytes, uint8_t From, uint8_t To);

}  // namespace fv
