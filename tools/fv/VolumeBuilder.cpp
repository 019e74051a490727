#include "fv/VolumeBuilder.h"

#include "fv/Ffs.h"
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
    const bool Large = sizeof(EFI_FFS_FILE_HEADER) + Data.size() >= LargeFileSize;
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

    EFI_FFS_FILE_HEADER2 Header{};
    Header.Name = Name;
    Header.Type = Type;
    Header.Attributes = static_cast<EFI_FFS_FILE_ATTRIBUTES>(Attributes | (Large ? FFS_ATTRIB_LARGE_FILE : 0));
    if (Large) {
      Header.ExtendedSize = HeaderSize + Data.size();
    } else {
      WriteSize24(Header.Size, static_cast<uint32_t>(HeaderSize + Data.size()));
    }
    // The header checksum is taken with State and the file checksum still zero.
    Header.IntegrityCheck.Checksum.Header = static_cast<UINT8>(-Sum8(BytesOf(Header, HeaderSize)));
    Header.IntegrityCheck.Checksum.File =
        (Attributes & FFS_ATTRIB_CHECKSUM) != 0 ? static_cast<UINT8>(-Sum8(Data)) : FFS_FIXED_CHECKSUM;
    Header.State = StoredState(ValidFileState, ErasePolarity_);

    Image_.resize(Offset + HeaderSize + Data.size(), EraseByte(ErasePolarity_));
    Put(Image_, Offset, BytesOf(Header, HeaderSize));
    Put(Image_, Offset + HeaderSize, Data);
    return Offset;
  }

  std::vector<uint8_t> Finish(const VolumeOptions &Options, uint16_t ExtHeaderOffset) {
    const uint64_t Length = AlignUp(Image_.size(), Options.BlockSize);
    const uint64_t Blocks = Length / Options.BlockSize;
    if (Blocks > std::numeric_limits<UINT32>::max()) {
      throw std::invalid_argument("the volume needs " + std::to_string(Blocks) + " blocks of " +
                                  std::to_string(Options.BlockSize) + " bytes, more than a block map entry holds");
    }
    Image_.resize(Length, EraseByte(ErasePolarity_));

    EFI_FIRMWARE_VOLUME_HEADER Header{};
    Header.FileSystemGuid = LargeFiles_ ? EFI_FIRMWARE_FILE_SYSTEM3_GUID : EFI_FIRMWARE_FILE_SYSTEM2_GUID;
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

void Check(const FileInput &File) {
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

}  // namespace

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

FileInput DriverFile(const EFI_GUID &Name, std::vector<uint8_t> PeImage) {
  constexpr size_t NewHeaderPointer = 0x3C;  // where the DOS header keeps the PE header's offset
  if (PeImage.size() < NewHeaderPointer + 4 || PeImage[0] != 'M' || PeImage[1] != 'Z') {
    throw std::invalid_argument("the image for driver " + FormatGuid(Name) + " is not a PE image (no MZ header)");
  }
  uint32_t PeOffset;
  std::memcpy(&PeOffset, PeImage.data() + NewHeaderPointer, sizeof(PeOffset));
  static constexpr uint8_t PeSignature[] = {'P', 'E', 0, 0};
  if (PeOffset > PeImage.size() - sizeof(PeSignature) ||
      std::memcmp(PeImage.data() + PeOffset, PeSignature, sizeof(PeSignature)) != 0) {
    throw std::invalid_argument("the image for driver " + FormatGuid(Name) + " has no PE signature");
  }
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
    if (Section.Type == EFI_SECTION_ALL) {
      throw std::invalid_argument("section type 0x00 cannot be stored");
    }
    Stream.resize(AlignUp(Stream.size(), SectionAlignment), 0);
    const bool Large = sizeof(EFI_COMMON_SECTION_HEADER) + Section.Data.size() >= LargeSectionSize;
    EFI_COMMON_SECTION_HEADER2 Header{};
    Header.Type = Section.Type;
    size_t HeaderSize = sizeof(EFI_COMMON_SECTION_HEADER);
    if (Large) {
      HeaderSize = sizeof(EFI_COMMON_SECTION_HEADER2);
      if (HeaderSize + Section.Data.size() > std::numeric_limits<UINT32>::max()) {
        throw std::invalid_argument("a section of " + std::to_string(Section.Data.size()) +
                                    " bytes is too large for a section header");
      }
      WriteSize24(Header.Size, LargeSectionSize);
      Header.ExtendedSize = static_cast<UINT32>(HeaderSize + Section.Data.size());
    } else {
      WriteSize24(Header.Size, static_cast<uint32_t>(HeaderSize + Section.Data.size()));
    }
    const auto *HeaderBytes = reinterpret_cast<const uint8_t *>(&Header);
    Stream.insert(Stream.end(), HeaderBytes, HeaderBytes + HeaderSize);
    Stream.insert(Stream.end(), Section.Data.begin(), Section.Data.end());
  }
  return Stream;
}

std::vector<uint8_t> BuildVolume(const std::vector<FileInput> &Files, const VolumeOptions &Options) {
  if (Options.BlockSize == 0) {
    throw std::invalid_argument("the block size must not be 0");
  }
  if (Options.ErasePolarity > 1) {
    throw std::invalid_argument("the erase polarity is 0 or 1, not " + std::to_string(Options.ErasePolarity));
  }
  for (size_t Index = 0; Index < Files.size(); Index++) {
    Check(Files[Index]);
    for (size_t Earlier = 0; Earlier < Index; Earlier++) {
      if (SameGuid(Files[Earlier].Name, Files[Index].Name)) {
        throw std::invalid_argument("two files are named " + FormatGuid(Files[Index].Name));
      }
    }
  }

  VolumeWriter Writer(Options.ErasePolarity);
  uint16_t ExtHeaderOffset = 0;
  if (Options.Name) {
    // The extended header travels as the data of a pad file right after the
    // volume header, so that a walk of the files steps over it.
    const EFI_FIRMWARE_VOLUME_EXT_HEADER Extended{*Options.Name, sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER)};
    const size_t PadOffset = Writer.Append(EFI_GUID{}, EFI_FV_FILETYPE_FFS_PAD, 0, BytesOf(Extended));
    ExtHeaderOffset = static_cast<uint16_t>(PadOffset + sizeof(EFI_FFS_FILE_HEADER));
  }
  for (const auto &File : Files) {
    if (File.Sections.empty()) {
      Writer.Append(File.Name, File.Type, File.Attributes, File.Data);
    } else {
      Writer.Append(File.Name, File.Type, File.Attributes, EncodeSections(File.Sections));
    }
  }
  return Writer.Finish(Options, ExtHeaderOffset);
}

}  // namespace fv
