#include "fv/VolumeReader.h"

#include "fv/Ffs.h"
#include "fv/Guid.h"
#include "fv/Numbers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace fv {
namespace {

[[noreturn]] void Refuse(const std::string &What) { throw FormatError("malformed firmware volume: " + What); }

// A record copied out of the image; the caller has checked that it fits.
template <typename T>
T Load(std::span<const uint8_t> Bytes, size_t Offset, size_t Size = sizeof(T)) {
  T Record{};
  std::memcpy(&Record, Bytes.data() + Offset, Size);
  return Record;
}

bool Fits(size_t Offset, uint64_t Size, size_t Limit) { return Offset <= Limit && Size <= Limit - Offset; }

}  // namespace

FirmwareVolume::FirmwareVolume(std::vector<uint8_t> Image) : Image_(std::move(Image)) {
  ReadFiles(AlignUp(ReadHeader(), FileAlignment));
}

const File *FirmwareVolume::Find(const EFI_GUID &Name) const {
  for (const auto &Entry : Files_) {
    if (SameGuid(Entry.Name, Name)) {
      return &Entry;
    }
  }
  return nullptr;
}

size_t FirmwareVolume::ReadHeader() {
  constexpr size_t FixedHeader = offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap);
  const size_t Size = Image_.size();
  if (Size < FixedHeader) {
    Refuse("the image of " + std::to_string(Size) + " bytes is shorter than a volume header (" +
           std::to_string(FixedHeader) + " bytes)");
  }
  const auto Header = Load<EFI_FIRMWARE_VOLUME_HEADER>(Image_, 0, FixedHeader);
  if (Header.Signature != EFI_FVH_SIGNATURE) {
    Refuse("signature " + Hex(Header.Signature) + " is not \"_FVH\"");
  }
  if (Header.Revision != EFI_FVH_REVISION) {
    Refuse("header revision " + std::to_string(Header.Revision) + " is not " + std::to_string(EFI_FVH_REVISION));
  }
  if (Header.HeaderLength < VolumeHeaderLength) {
    Refuse("header length " + std::to_string(Header.HeaderLength) + " leaves no room for a terminated block map (" +
           std::to_string(VolumeHeaderLength) + " bytes at least)");
  }
  if (Header.HeaderLength % 2 != 0) {
    Refuse("header length " + std::to_string(Header.HeaderLength) + " is not a whole number of 16-bit words");
  }
  if (Header.HeaderLength > Size) {
    Refuse("header length " + std::to_string(Header.HeaderLength) + " runs past the end of the " +
           std::to_string(Size) + "-byte image");
  }
  HeaderLength_ = Header.HeaderLength;
  if (const uint16_t Sum = Sum16(std::span(Image_).first(HeaderLength_)); Sum != 0) {
    Refuse("the header checksum is wrong: the header's 16-bit words sum to " + Hex(Sum) + ", not 0");
  }
  if (Header.FvLength < HeaderLength_) {
    Refuse("volume length " + std::to_string(Header.FvLength) + " is shorter than its header");
  }
  if (Header.FvLength > Size) {
    Refuse("volume length " + std::to_string(Header.FvLength) + " runs past the end of the " + std::to_string(Size) +
           "-byte image");
  }
  Length_ = Header.FvLength;
  Attributes_ = Header.Attributes;

  uint64_t Mapped = 0;
  bool Terminated = false;
  for (size_t Offset = FixedHeader; Offset + sizeof(EFI_FV_BLOCK_MAP) <= HeaderLength_;
       Offset += sizeof(EFI_FV_BLOCK_MAP)) {
    const auto Entry = Load<EFI_FV_BLOCK_MAP>(Image_, Offset);
    if (Entry.NumBlocks == 0 && Entry.Length == 0) {
      Terminated = true;
      break;
    }
    if (Entry.NumBlocks == 0 || Entry.Length == 0) {
      Refuse("block map entry " + std::to_string(BlockMap_.size()) + " has " + std::to_string(Entry.NumBlocks) +
             " blocks of " + std::to_string(Entry.Length) + " bytes");
    }
    const uint64_t Bytes = uint64_t{Entry.NumBlocks} * Entry.Length;
    if (Bytes > Length_ - Mapped) {
      Refuse("the block map covers more than the volume length " + std::to_string(Length_));
    }
    Mapped += Bytes;
    BlockMap_.push_back(Entry);
  }
  if (!Terminated) {
    Refuse("the block map has no zero entry within the " + std::to_string(HeaderLength_) + "-byte header");
  }
  if (Mapped != Length_) {
    Refuse("the block map covers " + std::to_string(Mapped) + " bytes but the volume length is " +
           std::to_string(Length_));
  }

  if (!SameGuid(Header.FileSystemGuid, EFI_FIRMWARE_FILE_SYSTEM2_GUID) &&
      !SameGuid(Header.FileSystemGuid, EFI_FIRMWARE_FILE_SYSTEM3_GUID)) {
    Refuse("file system " + FormatGuid(Header.FileSystemGuid) + " is neither FFS2 nor FFS3");
  }
  FileSystem_ = Header.FileSystemGuid;

  if (Header.ExtHeaderOffset != 0) {
    const size_t Offset = Header.ExtHeaderOffset;
    if (Offset < HeaderLength_) {
      Refuse("extended header offset " + std::to_string(Offset) + " lies inside the volume header");
    }
    if (!Fits(Offset, sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER), Length_)) {
      Refuse("the extended header at offset " + Hex(Offset) + " runs past the end of the volume");
    }
    const auto Extended = Load<EFI_FIRMWARE_VOLUME_EXT_HEADER>(Image_, Offset);
    if (Extended.ExtHeaderSize < sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER)) {
      Refuse("extended header size " + std::to_string(Extended.ExtHeaderSize) + " is smaller than the header itself");
    }
    if (!Fits(Offset, Extended.ExtHeaderSize, Length_)) {
      Refuse("the extended header at offset " + Hex(Offset) + " with its " +
             std::to_string(Extended.ExtHeaderSize) + " bytes runs past the end of the volume");
    }
    Name_ = Extended.FvName;
    // Firmware walks the files from the end of the extended header, which
    // the builder keeps inside a pad file.
    return Offset + Extended.ExtHeaderSize;
  }
  return HeaderLength_;
}

void FirmwareVolume::ReadFiles(size_t FirstFile) {
  const uint8_t Erased = EraseByte(ErasePolarity());
  const bool Ffs3 = SameGuid(FileSystem_, EFI_FIRMWARE_FILE_SYSTEM3_GUID);
  const auto Volume = std::span<const uint8_t>(Image_).first(Length_);
  size_t Offset = FirstFile;
  FreeSpaceOffset_ = Length_;
  while (Offset < Length_) {
    const size_t Left = Length_ - Offset;
    const auto Here = Volume.subspan(Offset, std::min(Left, sizeof(EFI_FFS_FILE_HEADER)));
    if (std::all_of(Here.begin(), Here.end(), [Erased](uint8_t Byte) { return Byte == Erased; })) {
      // Free space: erased to the end of the volume.
      FreeSpaceOffset_ = Offset;
      for (size_t Free = Offset; Free < Length_; Free++) {
        if (Volume[Free] != Erased) {
          Refuse("byte " + Hex(Volume[Free]) + " at offset " + Hex(Free) + " lies in the free space, which reads " +
                 Hex(Erased) + " when erased");
        }
      }
      break;
    }
    if (Left < sizeof(EFI_FFS_FILE_HEADER)) {
      Refuse("the " + std::to_string(Left) + " bytes at offset " + Hex(Offset) +
             " are too few for a file header and are not erased");
    }

    auto Header = Load<EFI_FFS_FILE_HEADER2>(Volume, Offset, sizeof(EFI_FFS_FILE_HEADER));
    const std::string What = "file " + FormatGuid(Header.Name) + " at offset " + Hex(Offset);
    const uint8_t State = LogicalState(Header.State, ErasePolarity());
    if ((State & EFI_FILE_HEADER_INVALID) != 0) {
      Refuse(What + " is marked header-invalid (state " + Hex(Header.State) + ")");
    }
    if ((State & EFI_FILE_HEADER_VALID) == 0) {
      Refuse(What + " has an incomplete header (state " + Hex(Header.State) + ")");
    }
    const bool Large = (Header.Attributes & FFS_ATTRIB_LARGE_FILE) != 0;
    const size_t HeaderSize = Large ? sizeof(EFI_FFS_FILE_HEADER2) : sizeof(EFI_FFS_FILE_HEADER);
    if (Large && !Ffs3) {
      Refuse(What + " is a large file, which only an FFS3 volume may hold");
    }
    if (Left < HeaderSize) {
      Refuse(What + ": its " + std::to_string(HeaderSize) + "-byte header runs past the end of the volume");
    }
    if (Large) {
      Header = Load<EFI_FFS_FILE_HEADER2>(Volume, Offset);
    }

    auto Unsealed = Header;
    Unsealed.State = 0;
    Unsealed.IntegrityCheck.Checksum.File = 0;
    const auto *UnsealedBytes = reinterpret_cast<const uint8_t *>(&Unsealed);
    if (const uint8_t Sum = Sum8({UnsealedBytes, HeaderSize}); Sum != 0) {
      Refuse(What + ": the header checksum is wrong (the header sums to " + Hex(Sum) + ", not 0)");
    }
    const uint64_t FileSize = Large ? Header.ExtendedSize : ReadSize24(Header.Size);
    if (FileSize < HeaderSize) {
      Refuse(What + " has size " + std::to_string(FileSize) + ", smaller than its " + std::to_string(HeaderSize) +
             "-byte header");
    }
    if (FileSize > Left) {
      Refuse(What + " of " + std::to_string(FileSize) + " bytes runs past the end of the volume (" +
             std::to_string(Left) + " bytes left)");
    }
    const size_t Next = AlignUp(Offset + FileSize, FileAlignment);
    if ((State & EFI_FILE_DELETED) != 0) {
      Offset = Next;
      continue;
    }
    if ((State & EFI_FILE_DATA_VALID) == 0) {
      Refuse(What + " has incomplete data (state " + Hex(Header.State) + ")");
    }
    if (Header.Type == EFI_FV_FILETYPE_ALL) {
      Refuse(What + " has file type 0x00, which no stored file may have");
    }

    File Entry;
    Entry.Name = Header.Name;
    Entry.Type = Header.Type;
    Entry.FfsAttributes = Header.Attributes;
    Entry.Offset = Offset;
    Entry.HeaderSize = HeaderSize;
    Entry.Data = Volume.subspan(Offset + HeaderSize, FileSize - HeaderSize);
    if ((Header.Attributes & FFS_ATTRIB_CHECKSUM) != 0) {
      if (const uint8_t Sum = static_cast<uint8_t>(Sum8(Entry.Data) + Header.IntegrityCheck.Checksum.File); Sum != 0) {
        Refuse(What + ": the data checksum is wrong (data and checksum sum to " + Hex(Sum) + ", not 0)");
      }
    } else if (Header.IntegrityCheck.Checksum.File != FFS_FIXED_CHECKSUM) {
      Refuse(What + ": file checksum " + Hex(Header.IntegrityCheck.Checksum.File) +
             " of a file without a data checksum is not " + Hex(FFS_FIXED_CHECKSUM));
    }
    const uint32_t Exponent = DataAlignmentExponent(Header.Attributes);
    if ((Offset + HeaderSize) % (uint64_t{1} << Exponent) != 0) {
      Refuse(What + " asks for its data aligned to " + std::to_string(uint64_t{1} << Exponent) +
             " bytes but the data lies at offset " + Hex(Offset + HeaderSize));
    }
    Entry.Attributes = Exponent;
    if ((Header.Attributes & FFS_ATTRIB_FIXED) != 0) {
      Entry.Attributes |= EFI_FV_FILE_ATTRIB_FIXED;
    }
    if ((Attributes_ & EFI_FVB2_MEMORY_MAPPED) != 0) {
      Entry.Attributes |= EFI_FV_FILE_ATTRIB_MEMORY_MAPPED;
    }
    Offset = Next;

    if (Entry.Type == EFI_FV_FILETYPE_FFS_PAD) {
      PadFiles_.push_back(std::move(Entry));
      continue;
    }
    if (const File *Earlier = Find(Entry.Name)) {
      Refuse("two files are named " + FormatGuid(Entry.Name) + " (at offsets " + Hex(Earlier->Offset) + " and " +
             Hex(Entry.Offset) + ")");
    }
    if (HasSections(Entry.Type)) {
      ReadSections(Entry);
    }
    Files_.push_back(std::move(Entry));
  }
}

void FirmwareVolume::ReadSections(File &Entry) {
  Entry.Sections = ReadSectionStream(Entry.Data, "file " + FormatGuid(Entry.Name), "file");
}

std::vector<Section> ReadSectionStream(std::span<const uint8_t> Data, const std::string &What,
                                       const std::string &Container) {
  std::vector<Section> Sections;
  size_t Offset = 0;
  while ((Offset = AlignUp(Offset, SectionAlignment)) < Data.size()) {
    const size_t Left = Data.size() - Offset;
    const std::string Where = "the section at data offset " + Hex(Offset) + " of " + What;
    if (Left < sizeof(EFI_COMMON_SECTION_HEADER)) {
      Refuse(What + " ends in " + std::to_string(Left) + " bytes at data offset " + Hex(Offset) +
             ", too few for a section header");
    }
    auto Header = Load<EFI_COMMON_SECTION_HEADER2>(Data, Offset, sizeof(EFI_COMMON_SECTION_HEADER));
    uint64_t SectionSize = ReadSize24(Header.Size);
    size_t HeaderSize = sizeof(EFI_COMMON_SECTION_HEADER);
    if (SectionSize == LargeSectionSize) {
      HeaderSize = sizeof(EFI_COMMON_SECTION_HEADER2);
      if (Left < HeaderSize) {
        Refuse(Where + ": its large header runs past the end of the " + Container);
      }
      Header = Load<EFI_COMMON_SECTION_HEADER2>(Data, Offset);
      SectionSize = Header.ExtendedSize;
    }
    if (Header.Type == EFI_SECTION_ALL) {
      Refuse(Where + " has section type 0x00, which no stored section may have");
    }
    if (SectionSize < HeaderSize) {
      Refuse(Where + " has size " + std::to_string(SectionSize) + ", smaller than its header");
    }
    if (SectionSize > Left) {
      Refuse(Where + " of " + std::to_string(SectionSize) + " bytes runs past the end of the " + Container + " (" +
             std::to_string(Left) + " bytes left)");
    }
    Sections.push_back({Header.Type, Offset, Data.subspan(Offset + HeaderSize, SectionSize - HeaderSize)});
    Offset += SectionSize;
  }
  return Sections;
}

}  // namespace fv
