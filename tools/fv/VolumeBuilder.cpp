#include "fv/VolumeBuilder.h"

#include "fv/Ffs.h"
#include "fv/FirmwareFile.h"
#include "fv/Guid.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>

namespace fv {
namespace {

// Beyond it the pad file in front of an aligned file could reach 16 MiB and
// need a large header itself.
constexpr uint64_t MaxBuilderAlignment = 0x800000;

std::string Describe(const FileInput &File) { return "file " + FormatGuid(File.Name); }

template <typename T>
std::span<const uint8_t> BytesOf(const T &Record, size_t Size = sizeof(T)) {
  return {reinterpret_cast<const uint8_t *>(&Record), Size};
}

void Put(std::vector<uint8_t> &Image, size_t Offset, std::span<const uint8_t> Bytes) {
  std::copy(Bytes.begin(), Bytes.end(), Image.begin() + static_cast<std::ptrdiff_t>(Offset));
}

class VolumeWriter {
 public:
  explicit VolumeWriter(uint8_t ErasePolarity)
      : ErasePolarity_(ErasePolarity), Image_(VolumeHeaderLength, EraseByte(ErasePolarity)) {}

  // Appends one file at the next 8-byte boundary, with a pad file in front
  // when its data must lie further aligned. Returns the header's offset.
  size_t Append(const EFI_GUID &Name, EFI_FV_FILETYPE Type, EFI_FFS_FILE_ATTRIBUTES Attributes,
                std::span<const uint8_t> Data) {
    return AppendEncoded(EncodeFile(Name, Type, Attributes, Data, ErasePolarity_, true));
  }

  // The same for a file already encoded for this erase polarity, copied as it is.
  size_t AppendEncoded(std::span<const uint8_t> File) {
    const auto Attributes = File[offsetof(EFI_FFS_FILE_HEADER, Attributes)];
    const bool Large = (Attributes & FFS_ATTRIB_LARGE_FILE) != 0;
    const size_t HeaderSize = Large ? sizeof(EFI_FFS_FILE_HEADER2) : sizeof(EFI_FFS_FILE_HEADER);
    const uint64_t Alignment = uint64_t{1} << DataAlignmentExponent(Attributes);
    size_t Offset = AlignUp(Image_.size(), FileAlignment);
    if ((Offset + HeaderSize) % Alignment != 0) {
      const size_t PadEnd = AlignUp(Offset + sizeof(EFI_FFS_FILE_HEADER) + HeaderSize, Alignment) - HeaderSize;
      const std::vector<uint8_t> Filler(PadEnd - Offset - sizeof(EFI_FFS_FILE_HEADER), EraseByte(ErasePolarity_));
      Append(EFI_GUID{}, EFI_FV_FILETYPE_FFS_PAD, 0, Filler);
      Offset = PadEnd;
    }
    LargeFiles_ = LargeFiles_ || Large;
    MaxAlignment_ = std::max(MaxAlignment_, Alignment);
    Image_.resize(Offset + File.size(), EraseByte(ErasePolarity_));
    Put(Image_, Offset, File);
    return Offset;
  }

  size_t Size() const { return Image_.size(); }

  std::vector<uint8_t> Finish(const VolumeOptions &Options, uint16_t ExtHeaderOffset, bool Ffs3 = false) {
    const uint64_t Length = AlignUp(Image_.size(), Options.BlockSize);
    const uint64_t Blocks = Length / Options.BlockSize;
    if (Blocks > std::numeric_limits<UINT32>::max()) {
      throw std::invalid_argument("the volume needs " + std::to_string(Blocks) + " blocks of " +
                                  std::to_string(Options.BlockSize) + " bytes, more than a block map entry holds");
    }
    Image_.resize(Length, EraseByte(ErasePolarity_));

    EFI_FIRMWARE_VOLUME_HEADER Header{};
    Header.FileSystemGuid = LargeFiles_ || Ffs3 ? EFI_FIRMWARE_FILE_SYSTEM3_GUID : EFI_FIRMWARE_FILE_SYSTEM2_GUID;
    Header.FvLength = Length;
    Header.Signature = EFI_FVH_SIGNATURE;
    const uint32_t AlignmentExponent = static_cast<uint32_t>(std::countr_zero(MaxAlignment_));
    Header.Attributes = (Options.Attributes & ~(EFI_FVB2_ERASE_POLARITY | EFI_FVB2_ALIGNMENT)) |
                        (ErasePolarity_ != 0 ? EFI_FVB2_ERASE_POLARITY : 0) | (AlignmentExponent << 16);
    Header.HeaderLength = VolumeHeaderLength;
    Header.ExtHeaderOffset = ExtHeaderOffset;
    Header.Revision = EFI_FVH_REVISION;
    Header.BlockMap[0] = {static_cast<UINT32>(Blocks), Options.BlockSize};
    const EFI_FV_BLOCK_MAP Terminator{};

    Put(Image_, 0, BytesOf(Header));
    Put(Image_, sizeof(Header), BytesOf(Terminator));
    const uint16_t Sum = Sum16(std::span(Image_).first(VolumeHeaderLength));
    Header.Checksum = static_cast<UINT16>(-Sum);
    Put(Image_, 0, BytesOf(Header));
    return std::move(Image_);
  }

 private:
  uint8_t ErasePolarity_;
  std::vector<uint8_t> Image_;
  bool LargeFiles_ = false;
  uint64_t MaxAlignment_ = FileAlignment;
};

}  // namespace

void CheckFileInput(const FileInput &File) {
  if (File.Type == EFI_FV_FILETYPE_ALL) {
    throw std::invalid_argument(Describe(File) + " has file type 0x00, which no stored file may have");
  }
  if (File.Type == EFI_FV_FILETYPE_FFS_PAD) {
    throw std::invalid_argument(Describe(File) + " is a pad file; the builder places pad files itself");
  }
  if ((File.Attributes & FFS_ATTRIB_LARGE_FILE) != 0) {
    throw std::invalid_argument(Describe(File) + " asks for FFS_ATTRIB_LARGE_FILE; the builder sets it by size");
  }
  if ((uint64_t{1} << DataAlignmentExponent(File.Attributes)) > MaxBuilderAlignment) {
    throw std::invalid_argument(Describe(File) + " asks for a data alignment above 8 MiB");
  }
  if (!File.Sections.empty() && !File.Data.empty()) {
    throw std::invalid_argument(Describe(File) + " has both raw data and sections");
  }
  if (!File.Sections.empty() && !HasSections(File.Type)) {
    throw std::invalid_argument(Describe(File) + " of type " + FileTypeName(File.Type) + " cannot hold sections");
  }
}

FileInput RawFile(const EFI_GUID &Name, std::vector<uint8_t> Contents) {
  FileInput File;
  File.Name = Name;
  File.Type = EFI_FV_FILETYPE_RAW;
  File.Data = std::move(Contents);
  return File;
}

FileInput FreeformFile(const EFI_GUID &Name, std::vector<SectionInput> Sections) {
  FileInput File;
  File.Name = Name;
  File.Type = EFI_FV_FILETYPE_FREEFORM;
  File.Sections = std::move(Sections);
  return File;
}

void CheckPeImage(std::span<const uint8_t> PeImage, const std::string &What) {
  constexpr size_t NewHeaderPointer = 0x3C;  // where the DOS header keeps the PE header's offset
  if (PeImage.size() < NewHeaderPointer + 4 || PeImage[0] != 'M' || PeImage[1] != 'Z') {
    throw std::invalid_argument(What + " is not a PE image (no MZ header)");
  }
  uint32_t PeOffset;
  std::memcpy(&PeOffset, PeImage.data() + NewHeaderPointer, sizeof(PeOffset));
  static constexpr uint8_t PeSignature[] = {'P', 'E', 0, 0};
  if (PeOffset > PeImage.size() - sizeof(PeSignature) ||
      std::memcmp(PeImage.data() + PeOffset, PeSignature, sizeof(PeSignature)) != 0) {
    throw std::invalid_argument(What + " has no PE signature");
  }
}

FileInput DriverFile(const EFI_GUID &Name, std::vector<uint8_t> PeImage) {
  CheckPeImage(PeImage, "the image for driver " + FormatGuid(Name));
  FileInput File;
  File.Name = Name;
  File.Type = EFI_FV_FILETYPE_DRIVER;
  File.Sections.push_back({EFI_SECTION_DXE_DEPEX, {EFI_DEP_TRUE, EFI_DEP_END}});
  File.Sections.push_back({EFI_SECTION_PE32, std::move(PeImage)});
  return File;
}

std::vector<uint8_t> EncodeSections(const std::vector<SectionInput> &Sections) {
  std::vector<uint8_t> Stream;
  for (const auto &Section : Sections) {
    Stream.resize(AlignUp(Stream.size(), SectionAlignment), 0);
    const auto Encoded = EncodeSection(Section.Type, Section.Data);
    Stream.insert(Stream.end(), Encoded.begin(), Encoded.end());
  }
  return Stream;
}

std::vector<uint8_t> WrapInVolume(std::span<const uint8_t> File, uint8_t ErasePolarity, bool Ffs3) {
  if (File.size() < sizeof(EFI_FFS_FILE_HEADER)) {
    throw FormatError("malformed firmware file: its " + std::to_string(File.size()) +
                      " bytes are too few for a file header");
  }
  if ((uint64_t{1} << DataAlignmentExponent(File[offsetof(EFI_FFS_FILE_HEADER, Attributes)])) >
      MaxBuilderAlignment) {
    throw FormatError("malformed firmware file: it asks for its data aligned above 8 MiB");
  }
  VolumeWriter Writer(ErasePolarity);
  Writer.AppendEncoded(File);
  VolumeOptions Options;
  Options.BlockSize = FileAlignment;
  Options.ErasePolarity = ErasePolarity;
  return Writer.Finish(Options, 0, Ffs3);
}

std::vector<uint8_t> BuildVolume(const std::vector<FileInput> &Files, const VolumeOptions &Options) {
  if (Options.BlockSize == 0) {
    throw std::invalid_argument("the block size must not be 0");
  }
  if (Options.ErasePolarity > 1) {
    throw std::invalid_argument("the erase polarity is 0 or 1, not " + std::to_string(Options.ErasePolarity));
  }
  for (size_t Index = 0; Index < Files.size(); Index++) {
    CheckFileInput(Files[Index]);
    for (size_t Earlier = 0; Earlier < Index; Earlier++) {
      if (SameGuid(Files[Earlier].Name, Files[Index].Name)) {
        throw std::invalid_argument("two files are named " + FormatGuid(Files[Index].Name));
      }
    }
  }

  if (Options.UsedSizeEntry && !Options.Name) {
    throw std::invalid_argument("a used-size entry goes into the extended header, which a volume name makes");
  }

  VolumeWriter Writer(Options.ErasePolarity);
  uint16_t ExtHeaderOffset = 0;
  if (Options.Name) {
    // The extended header travels as the data of a pad file right after the
    // volume header, so that a walk of the files steps over it.
    std::vector<uint8_t> Extended;
    const EFI_FIRMWARE_VOLUME_EXT_ENTRY_USED_SIZE_TYPE UsedSize{
        {sizeof(EFI_FIRMWARE_VOLUME_EXT_ENTRY_USED_SIZE_TYPE), EFI_FV_EXT_TYPE_USED_SIZE_TYPE}, 0};
    const EFI_FIRMWARE_VOLUME_EXT_HEADER Header{
        *Options.Name, static_cast<UINT32>(sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) +
                                           (Options.UsedSizeEntry ? sizeof(UsedSize) : 0))};
    const auto HeaderBytes = BytesOf(Header);
    Extended.assign(HeaderBytes.begin(), HeaderBytes.end());
    if (Options.UsedSizeEntry) {
      const auto EntryBytes = BytesOf(UsedSize);
      Extended.insert(Extended.end(), EntryBytes.begin(), EntryBytes.end());
    }
    const size_t PadOffset = Writer.Append(EFI_GUID{}, EFI_FV_FILETYPE_FFS_PAD, 0, Extended);
    ExtHeaderOffset = static_cast<uint16_t>(PadOffset + sizeof(EFI_FFS_FILE_HEADER));
  }
  for (const auto &File : Files) {
    if (File.Sections.empty()) {
      Writer.Append(File.Name, File.Type, File.Attributes, File.Data);
    } else {
      Writer.Append(File.Name, File.Type, File.Attributes, EncodeSections(File.Sections));
    }
  }
  const size_t FilesEnd = AlignUp(Writer.Size(), FileAlignment);
  std::vector<uint8_t> Image = Writer.Finish(Options, ExtHeaderOffset);
  if (Options.UsedSizeEntry) {
    // The pad file around the extended header has no data checksum to mend.
    const auto Used = static_cast<uint32_t>(std::min<size_t>(FilesEnd, Image.size()));
    std::memcpy(Image.data() + ExtHeaderOffset + sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) +
                    offsetof(EFI_FIRMWARE_VOLUME_EXT_ENTRY_USED_SIZE_TYPE, UsedSize),
                &Used, sizeof(Used));
  }
  return Image;
}

}  // namespace fv
