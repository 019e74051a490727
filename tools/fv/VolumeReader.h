// Reads a firmware volume image in the PI format. The whole image is checked
// when it is read, and an image that real firmware would not accept is
// refused with a FormatError that says what is wrong and where. Parsing never
// reads outside the image, whatever its bytes.
#pragma once

#include "Pi/PiFirmwareFile.h"
#include "Pi/PiFirmwareVolume.h"
#include "Protocol/FirmwareVolume2.h"

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace fv {

class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Section {
  EFI_SECTION_TYPE Type = EFI_SECTION_ALL;
  size_t Offset = 0;              // of the section header, from the start of the file's data
  std::span<const uint8_t> Data;  // what follows the section header
};

struct File {
  EFI_GUID Name{};
  EFI_FV_FILETYPE Type = EFI_FV_FILETYPE_ALL;
  EFI_FFS_FILE_ATTRIBUTES FfsAttributes = 0;
  EFI_FV_FILE_ATTRIBUTES Attributes = 0;  // as the firmware-volume protocol reports them
  size_t Offset = 0;                      // of the file header, from the start of the volume
  size_t HeaderSize = 0;
  std::span<const uint8_t> Data;          // what follows the file header
  std::vector<Section> Sections;          // for the file types made of sections
};

// The sections of a section stream (a file's data, or an encapsulation
// section's contents), each 4-byte aligned from the stream's start; What
// names the stream in the reasons for a refusal and Container says what
// holds it ("file", "section"). Throws FormatError.
std::vector<Section> ReadSectionStream(std::span<const uint8_t> Stream, const std::string &What,
                                       const std::string &Container);

class FirmwareVolume {
 public:
  // Takes the image and checks it; throws FormatError.
  explicit FirmwareVolume(std::vector<uint8_t> Image);
  FirmwareVolume(FirmwareVolume &&) = default;
  FirmwareVolume &operator=(FirmwareVolume &&) = default;
  FirmwareVolume(const FirmwareVolume &) = delete;
  FirmwareVolume &operator=(const FirmwareVolume &) = delete;

  std::span<const uint8_t> Image() const { return Image_; }
  const EFI_GUID &FileSystem() const { return FileSystem_; }
  uint64_t Length() const { return Length_; }
  EFI_FVB_ATTRIBUTES_2 Attributes() const { return Attributes_; }
  uint8_t ErasePolarity() const { return (Attributes_ & EFI_FVB2_ERASE_POLARITY) != 0 ? 1 : 0; }
  size_t HeaderLength() const { return HeaderLength_; }
  const std::vector<EFI_FV_BLOCK_MAP> &BlockMap() const { return BlockMap_; }  // without the zero entry
  const std::optional<EFI_GUID> &Name() const { return Name_; }                 // from the extended header

  // Where the erased space after the last file begins (Length() when the
  // files fill the volume).
  size_t FreeSpaceOffset() const { return FreeSpaceOffset_; }

  // The valid files in volume order; pad files and deleted files are left out.
  const std::vector<File> &Files() const { return Files_; }
  // The pad files in volume order (their data unread: erased bytes, or
  // whatever a tool left there).
  const std::vector<File> &PadFiles() const { return PadFiles_; }
  const File *Find(const EFI_GUID &Name) const;

 private:
  size_t ReadHeader();  // returns where the files start
  void ReadFiles(size_t FirstFile);
  void ReadSections(File &Entry);

  std::vector<uint8_t> Image_;
  EFI_GUID FileSystem_{};
  uint64_t Length_ = 0;
  EFI_FVB_ATTRIBUTES_2 Attributes_ = 0;
  size_t HeaderLength_ = 0;
  std::vector<EFI_FV_BLOCK_MAP> BlockMap_;
  std::optional<EFI_GUID> Name_;
  size_t FreeSpaceOffset_ = 0;
  std::vector<File> Files_;
  std::vector<File> PadFiles_;
};

}  // namespace fv
