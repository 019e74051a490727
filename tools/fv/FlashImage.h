// A whole flash image as an integrator gets it from a board vendor: the
// firmware volumes in it, their files, and the sections of each file, opened
// through every layer that can be opened: firmware-volume images, sections
// stored as they are, compression sections (not compressed or in the EFI
// standard compression), CRC32 and LZMA-compressed GUID-defined sections. A
// layer this tool cannot open (a GUID it has no decoder for) is named and
// left closed. Every layer is checked as it is read; a malformed one refuses the
// whole image with a FormatError that says where and why. Nothing is read
// outside the bytes given, whatever they hold.
#pragma once

#include "Pi/PiFirmwareFile.h"
#include "fv/VolumeReader.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace fv {

struct ReadLimits {
  // All the image's decompressed bytes together.
  uint64_t MaxExpandedBytes = uint64_t{1} << 30;
  // Volumes within volumes and sections within sections, counted together.
  unsigned MaxDepth = 16;
};

struct ImageVolume;

struct ImageSection {
  EFI_SECTION_TYPE Type = EFI_SECTION_ALL;
  size_t Offset = 0;                // of its header, from the start of its stream
  std::span<const uint8_t> Bytes;   // the section as stored, header included
  std::span<const uint8_t> Data;    // what follows the common section header
  std::string Detail;               // what the listing says about it

  // An encapsulation: its section stream once opened (Opened), or why not.
  bool Opened = false;
  std::string NotOpened;
  std::vector<uint8_t> Expanded;    // the stream when it had to be decompressed
  std::span<const uint8_t> Stream;  // the stream: in Expanded or in Bytes
  std::vector<ImageSection> Children;
  // Compression sections: EFI_NOT_COMPRESSED or EFI_STANDARD_COMPRESSION.
  uint8_t CompressionType = EFI_NOT_COMPRESSED;
  // GUID-defined sections: the GUID, attributes and where the data begins.
  EFI_GUID Guid{};
  uint16_t GuidAttributes = 0;
  size_t DataOffset = 0;            // from the start of the section

  // A firmware-volume image section: the volume it holds.
  std::unique_ptr<ImageVolume> Volume;
};

struct ImageFile {
  File Entry;  // as the volume reader gives it, with its data in the volume
  std::vector<ImageSection> Sections;
  std::string UserInterfaceName;  // of its first USER_INTERFACE section
};

struct ImageVolume {
  unsigned Number = 0;  // 1, 2, ... in listing order (depth first)
  size_t Offset = 0;    // in the flash image, or in the data of its section
  std::span<const uint8_t> Bytes;       // FvLength bytes
  EFI_GUID FileSystem{};
  std::optional<FirmwareVolume> Volume;  // none for a file system other than FFS2 and FFS3
  std::vector<ImageFile> Files;
  std::vector<File> PadFiles;  // as the volume reader gives them
  size_t TrailingBytes = 0;  // in a volume image section, after the volume
};

class FlashImage {
 public:
  // Takes the image and reads it through; throws FormatError.
  explicit FlashImage(std::vector<uint8_t> Bytes, const ReadLimits &Limits = {});
  FlashImage(FlashImage &&) = default;
  FlashImage &operator=(FlashImage &&) = default;

  std::span<const uint8_t> Bytes() const { return Bytes_; }
  const std::vector<ImageVolume> &Volumes() const { return Volumes_; }  // those at the top
  // The offset and length of each run of bytes at the top that lies in no volume.
  const std::vector<std::pair<size_t, size_t>> &Gaps() const { return Gaps_; }
  // Every volume, nested ones included, in listing order.
  std::vector<const ImageVolume *> AllVolumes() const;
  const ImageVolume *FindVolume(unsigned Number) const;
  // The volume whose extended header gives it this name; throws
  // std::invalid_argument when several do.
  const ImageVolume *FindVolume(const EFI_GUID &Name) const;

  // One line per volume, gap, file (pad files included) and section,
  // indented by depth.
  std::string Listing() const;

 private:
  std::vector<uint8_t> Bytes_;
  std::vector<ImageVolume> Volumes_;
  std::vector<std::pair<size_t, size_t>> Gaps_;  // offset and length of bytes in no volume
};

// The bytes a volume has for new files: its erased space at the end, or,
// in a volume ending with the volume top file, the space before that file
// (pad files in it included).
size_t FreeBytes(const ImageVolume &Volume);

// Where a volume's extended header keeps the UsedSize of its used-size
// entry (the bytes from the volume's start to its free space), if it has one.
std::optional<size_t> UsedSizeField(std::span<const uint8_t> Volume);

// A volume header's own consistency (signature, revision, lengths,
// checksum) for the Size bytes at hand, or why it is not one.
std::optional<std::string> VolumeHeaderProblem(std::span<const uint8_t> Bytes);

// The CRC32 of UEFI's CalculateCrc32 (IEEE 802.3), as CRC32 sections hold it.
uint32_t Crc32(std::span<const uint8_t> Bytes);

}  // namespace fv
