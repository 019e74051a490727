// Builds a firmware volume image in the PI format: the volume header and its
// block map, the files one after another 8-byte aligned, and the rest of the
// last block left erased. Real firmware (OVMF) and the emulated platform's
// firmware-volume protocol read what this writes.
#pragma once

#include "Pi/PiFirmwareFile.h"
#include "Pi/PiFirmwareVolume.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace fv {

struct SectionInput {
  EFI_SECTION_TYPE Type = EFI_SECTION_RAW;
  std::vector<uint8_t> Data;  // what follows the section header
};

struct FileInput {
  EFI_GUID Name{};
  EFI_FV_FILETYPE Type = EFI_FV_FILETYPE_RAW;
  // FFS_ATTRIB_CHECKSUM, FFS_ATTRIB_FIXED and the data alignment (up to
  // 8 MiB; a pad file goes in front when needed). The builder chooses
  // FFS_ATTRIB_LARGE_FILE itself.
  EFI_FFS_FILE_ATTRIBUTES Attributes = 0;
  std::vector<uint8_t> Data;          // the file's data as stored, when it has no Sections
  std::vector<SectionInput> Sections;  // else the file's data is these sections
};

FileInput RawFile(const EFI_GUID &Name, std::vector<uint8_t> Contents);
FileInput FreeformFile(const EFI_GUID &Name, std::vector<SectionInput> Sections);
// A DXE driver the dispatcher starts as soon as it finds it: a DXE_DEPEX
// section of TRUE, END and a PE32 section holding the image. Throws
// std::invalid_argument when the image has no MZ and PE signatures.
FileInput DriverFile(const EFI_GUID &Name, std::vector<uint8_t> PeImage);
// Throws std::invalid_argument, naming What, for bytes without the MZ and PE
// signatures.
void CheckPeImage(std::span<const uint8_t> PeImage, const std::string &What);

// What a memory-mapped, locked, readable and writable flash volume reports.
inline constexpr EFI_FVB_ATTRIBUTES_2 DefaultVolumeAttributes =
    EFI_FVB2_READ_DISABLED_CAP | EFI_FVB2_READ_ENABLED_CAP | EFI_FVB2_READ_STATUS | EFI_FVB2_WRITE_DISABLED_CAP |
    EFI_FVB2_WRITE_ENABLED_CAP | EFI_FVB2_WRITE_STATUS | EFI_FVB2_LOCK_CAP | EFI_FVB2_LOCK_STATUS |
    EFI_FVB2_STICKY_WRITE | EFI_FVB2_MEMORY_MAPPED | EFI_FVB2_READ_LOCK_CAP | EFI_FVB2_READ_LOCK_STATUS |
    EFI_FVB2_WRITE_LOCK_CAP | EFI_FVB2_WRITE_LOCK_STATUS;

struct VolumeOptions {
  uint32_t BlockSize = 0x1000;
  uint8_t ErasePolarity = 1;
  std::optional<EFI_GUID> Name;  // written as the extended header
  // The builder sets the erase-polarity bit and the volume alignment.
  EFI_FVB_ATTRIBUTES_2 Attributes = DefaultVolumeAttributes;
  // With a name: the extended header also gives the volume's used size (the
  // bytes up to the free space), as vendors' build tools can write it.
  bool UsedSizeEntry = false;
};

// The files in the order given. Throws std::invalid_argument for what cannot
// be stored: a duplicate name, a file type of 0 or a pad file, bad options.
std::vector<uint8_t> BuildVolume(const std::vector<FileInput> &Files, const VolumeOptions &Options = {});

// A section stream as a file's data holds it, each section 4-byte aligned.
std::vector<uint8_t> EncodeSections(const std::vector<SectionInput> &Sections);

// Throws std::invalid_argument for a file that no volume may store as given.
void CheckFileInput(const FileInput &File);

// A volume of its own around one encoded file (copied as it is, behind a pad
// file when its data asks for more alignment), so that the volume reader can
// check the file. Throws FormatError when the bytes cannot be placed.
std::vector<uint8_t> WrapInVolume(std::span<const uint8_t> File, uint8_t ErasePolarity, bool Ffs3);

}  // namespace fv
