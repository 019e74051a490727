#include "fv/FlashImage.h"

#include "fv/Depex.h"
#include "fv/EfiCompression.h"
#include "fv/Ffs.h"
#include "fv/Guid.h"
#include "fv/Lzma.h"
#include "fv/Numbers.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace fv {
namespace {

[[noreturn]] void Refuse(const std::string &What) { throw FormatError("malformed flash image: " + What); }

template <typename T>
T Load(std::span<const uint8_t> Bytes, size_t Offset) {
  T Value{};
  std::memcpy(&Value, Bytes.data() + Offset, sizeof(T));
  return Value;
}

bool IsFirmwareFileSystem(const EFI_GUID &Guid) {
  return SameGuid(Guid, EFI_FIRMWARE_FILE_SYSTEM2_GUID) || SameGuid(Guid, EFI_FIRMWARE_FILE_SYSTEM3_GUID);
}

// UCS-2 text as the listing shows it: printable ASCII kept, the rest as '?'.
std::string Ucs2Text(std::span<const uint8_t> Bytes) {
  std::string Text;
  for (size_t Index = 0; Index + 1 < Bytes.size(); Index += 2) {
    const unsigned Character = Bytes[Index] | (Bytes[Index + 1] << 8);
    if (Character == 0) {
      break;
    }
    Text += Character >= 0x20 && Character < 0x7F ? static_cast<char>(Character) : '?';
  }
  return Text;
}

class Reader {
 public:
  explicit Reader(const ReadLimits &Limits) : Limits_(Limits) {}

  ImageVolume ReadVolume(std::span<const uint8_t> Bytes, size_t Offset, unsigned Depth, const std::string &Where) {
    if (Depth > Limits_.MaxDepth) {
      Refuse(Where + ": volumes and sections nest deeper than " + std::to_string(Limits_.MaxDepth) + " levels");
    }
    ImageVolume Volume;
    Volume.Number = NextNumber_++;
    Volume.Offset = Offset;
    Volume.Bytes = Bytes;
    Volume.FileSystem = Load<EFI_FIRMWARE_VOLUME_HEADER>(Bytes, 0).FileSystemGuid;
    if (!IsFirmwareFileSystem(Volume.FileSystem)) {
      return Volume;
    }
    try {
      Volume.Volume.emplace(std::vector<uint8_t>(Bytes.begin(), Bytes.end()));
    } catch (const FormatError &Error) {
      Refuse("volume " + std::to_string(Volume.Number) + " " + Where + ": " + Error.what());
    }
    Volume.Bytes = Volume.Volume->Image();
    const std::string Inside = "volume " + std::to_string(Volume.Number);
    for (const auto &Entry : Volume.Volume->Files()) {
      ImageFile File;
      File.Entry = Entry;
      if (HasSections(Entry.Type)) {
        const std::string What = Inside + ", file " + FormatGuid(Entry.Name);
        File.Sections = ReadSections(Entry.Data, What, "file", Depth + 1);
        for (const auto &Section : File.Sections) {
          if (Section.Type == EFI_SECTION_USER_INTERFACE) {
            File.UserInterfaceName = Ucs2Text(Section.Data);
            break;
          }
        }
      }
      Volume.Files.push_back(std::move(File));
    }
    Volume.PadFiles = Volume.Volume->PadFiles();
    return Volume;
  }

 private:
  std::vector<ImageSection> ReadSections(std::span<const uint8_t> Stream, const std::string &What,
                                         const std::string &Container, unsigned Depth) {
    std::vector<ImageSection> Sections;
    std::vector<Section> Found;
    try {
      Found = ReadSectionStream(Stream, What, Container);
    } catch (const FormatError &Error) {
      const std::string Reason = Error.what();
      const std::string Prefix = "malformed firmware volume: ";
      Refuse(Reason.rfind(Prefix, 0) == 0 ? Reason.substr(Prefix.size()) : Reason);
    }
    for (const auto &Raw : Found) {
      ImageSection Section;
      Section.Type = Raw.Type;
      Section.Offset = Raw.Offset;
      Section.Data = Raw.Data;
      const auto HeaderSize = static_cast<size_t>(Raw.Data.data() - (Stream.data() + Raw.Offset));
      Section.Bytes = Stream.subspan(Raw.Offset, HeaderSize + Raw.Data.size());
      Open(Section, What + ", the " + SectionTypeName(Raw.Type) + " section at " + Hex(Raw.Offset), Depth);
      Sections.push_back(std::move(Section));
    }
    return Sections;
  }

  void Open(ImageSection &Section, const std::string &Where, unsigned Depth) {
    if (Depth > Limits_.MaxDepth) {
      Refuse(Where + ": volumes and sections nest deeper than " + std::to_string(Limits_.MaxDepth) + " levels");
    }
    const auto Data = Section.Data;
    switch (Section.Type) {
      case EFI_SECTION_COMPRESSION: {
        if (Data.size() < 5) {
          Refuse(Where + ": its " + std::to_string(Data.size()) +
                 " bytes after the section header leave no room for the length and the compression type");
        }
        const auto Length = Load<uint32_t>(Data, 0);
        const uint8_t Kind = Data[4];
        Section.CompressionType = Kind;
        const auto Payload = Data.subspan(5);
        if (Kind == EFI_NOT_COMPRESSED) {
          if (Payload.size() != Length) {
            Refuse(Where + ": it is not compressed and gives " + std::to_string(Length) +
                   " bytes as its length, but holds " + std::to_string(Payload.size()));
          }
          Section.Stream = Payload;
          Section.Opened = true;
          Section.Detail = "not compressed";
        } else if (Kind == EFI_STANDARD_COMPRESSION) {
          try {
            Section.Expanded = EfiDecompress(Payload, Limits_.MaxExpandedBytes - Expanded_);
          } catch (const FormatError &Error) {
            Refuse(Where + " (EFI standard compression): " + Error.what());
          }
          if (Section.Expanded.size() != Length) {
            Refuse(Where + ": it gives " + std::to_string(Length) + " bytes as its length, and its EFI-compressed "
                   "data expands to " + std::to_string(Section.Expanded.size()));
          }
          Expanded_ += Section.Expanded.size();
          Section.Stream = Section.Expanded;
          Section.Opened = true;
          Section.Detail = "EFI standard compression, " + Hex(Payload.size()) + " bytes compressed from " +
                           Hex(Section.Stream.size());
        } else {
          Section.NotOpened = "compression type " + std::to_string(Kind) + ", which the PI specification does not define";
          Section.Detail = "compression type " + std::to_string(Kind) + " to " + Hex(Length) + " bytes, not opened";
        }
        break;
      }
      case EFI_SECTION_GUID_DEFINED:
        OpenGuidDefined(Section, Where);
        break;
      case EFI_SECTION_DISPOSABLE:
        Section.Stream = Data;
        Section.Opened = true;
        break;
      case EFI_SECTION_FIRMWARE_VOLUME_IMAGE: {
        if (const auto Problem = VolumeHeaderProblem(Data)) {
          Refuse(Where + ": " + *Problem);
        }
        const auto Length = Load<EFI_FIRMWARE_VOLUME_HEADER>(Data, 0).FvLength;
        Section.Volume = std::make_unique<ImageVolume>(ReadVolume(Data.first(Length), 0, Depth + 1, "in " + Where));
        Section.Volume->TrailingBytes = Data.size() - Length;
        break;
      }
      case EFI_SECTION_USER_INTERFACE:
        Section.Detail = "\"" + Ucs2Text(Data) + "\"";
        break;
      case EFI_SECTION_VERSION:
        if (Data.size() >= 2) {
          Section.Detail = "build " + std::to_string(Load<uint16_t>(Data, 0)) + " \"" + Ucs2Text(Data.subspan(2)) + "\"";
        }
        break;
      case EFI_SECTION_DXE_DEPEX:
      case EFI_SECTION_PEI_DEPEX:
      case EFI_SECTION_MM_DEPEX:
        Section.Detail = DescribeDepex(Data);
        break;
      case EFI_SECTION_FREEFORM_SUBTYPE_GUID:
        if (Data.size() >= sizeof(EFI_GUID)) {
          Section.Detail = FormatGuid(Load<EFI_GUID>(Data, 0));
        }
        break;
      default:
        break;
    }
    if (Section.Opened) {
      Section.Children = ReadSections(Section.Stream, Where, "section", Depth + 1);
    }
  }

  void OpenGuidDefined(ImageSection &Section, const std::string &Where) {
    const size_t HeaderSize = Section.Bytes.size() - Section.Data.size();
    const size_t Fixed = HeaderSize + sizeof(EFI_GUID) + 2 * sizeof(uint16_t);
    if (Section.Bytes.size() < Fixed) {
      Refuse(Where + ": its " + std::to_string(Section.Bytes.size()) +
             " bytes are too few for a GUID-defined section header");
    }
    Section.Guid = Load<EFI_GUID>(Section.Data, 0);
    Section.DataOffset = Load<uint16_t>(Section.Data, sizeof(EFI_GUID));
    Section.GuidAttributes = Load<uint16_t>(Section.Data, sizeof(EFI_GUID) + sizeof(uint16_t));
    if (Section.DataOffset < Fixed || Section.DataOffset > Section.Bytes.size()) {
      Refuse(Where + ": its data offset " + std::to_string(Section.DataOffset) + " lies outside " +
             std::to_string(Fixed) + " to " + std::to_string(Section.Bytes.size()));
    }
    const auto Payload = Section.Bytes.subspan(Section.DataOffset);
    const std::string Name = FormatGuid(Section.Guid);
    const bool Processing = (Section.GuidAttributes & EFI_GUIDED_SECTION_PROCESSING_REQUIRED) != 0;
    if (SameGuid(Section.Guid, LZMA_CUSTOM_DECOMPRESS_GUID) && Processing) {
      try {
        Section.Expanded = LzmaDecode(Payload, Limits_.MaxExpandedBytes - Expanded_);
      } catch (const FormatError &Error) {
        Refuse(Where + " (" + Name + ", LZMA): " + Error.what());
      }
      Expanded_ += Section.Expanded.size();
      Section.Stream = Section.Expanded;
      Section.Opened = true;
      Section.Detail = Name + " LZMA, " + Hex(Payload.size()) + " bytes compressed from " + Hex(Section.Stream.size());
    } else if (SameGuid(Section.Guid, EFI_CRC32_GUIDED_SECTION_EXTRACTION_GUID)) {
      if (Section.DataOffset < Fixed + sizeof(uint32_t)) {
        Refuse(Where + ": a CRC32 section whose data offset " + std::to_string(Section.DataOffset) +
               " leaves no room for the CRC32");
      }
      const auto Stored = Load<uint32_t>(Section.Bytes, Fixed);
      if (const uint32_t Actual = Crc32(Payload); Actual != Stored) {
        Refuse(Where + ": the CRC32 of its data is " + Hex(Actual) + ", not the " + Hex(Stored) + " it gives");
      }
      Section.Stream = Payload;
      Section.Opened = true;
      Section.Detail = Name + " CRC32 " + Hex(Stored);
    } else if (!Processing) {
      Section.Stream = Payload;
      Section.Opened = true;
      Section.Detail = Name + " data stored as it is";
    } else {
      Section.NotOpened = "GUID-defined section " + Name + ", for which this tool has no decoder";
      Section.Detail = Name + ", not opened";
    }
  }

  ReadLimits Limits_;
  uint64_t Expanded_ = 0;
  unsigned NextNumber_ = 1;
};

void Collect(const ImageVolume &Volume, std::vector<const ImageVolume *> &All);

void Collect(const std::vector<ImageSection> &Sections, std::vector<const ImageVolume *> &All) {
  for (const auto &Section : Sections) {
    if (Section.Volume) {
      Collect(*Section.Volume, All);
    }
    Collect(Section.Children, All);
  }
}

void Collect(const ImageVolume &Volume, std::vector<const ImageVolume *> &All) {
  All.push_back(&Volume);
  for (const auto &File : Volume.Files) {
    Collect(File.Sections, All);
  }
}

class Lister {
 public:
  std::string Text;

  void Volume(const ImageVolume &Volume, unsigned Depth, bool TopLevel) {
    std::string Line = "volume " + std::to_string(Volume.Number);
    if (TopLevel) {
      Line += " at " + Hex(Volume.Offset);
    }
    if (!Volume.Volume) {
      Add(Depth, Line + ": file system " + FormatGuid(Volume.FileSystem) + ", " + Hex(Volume.Bytes.size()) +
                     " bytes, not a firmware file system (not opened)");
      return;
    }
    const auto &Read = *Volume.Volume;
    Line += std::string(": ") + (SameGuid(Read.FileSystem(), EFI_FIRMWARE_FILE_SYSTEM3_GUID) ? "FFS3" : "FFS2") +
            ", " + Hex(Read.Length()) + " bytes, " + Hex(FreeBytes(Volume)) + " free";
    if (Read.Name()) {
      Line += ", name " + FormatGuid(*Read.Name());
    }
    Line += ", erase polarity " + std::to_string(Read.ErasePolarity());
    if (const auto Field = UsedSizeField(Volume.Bytes)) {
      const uint32_t Used = Load<uint32_t>(Volume.Bytes, *Field);
      size_t FilesEnd = Read.HeaderLength();
      for (const auto &File : Volume.Files) {
        FilesEnd = std::max(FilesEnd, File.Entry.Offset + File.Entry.HeaderSize + File.Entry.Data.size());
      }
      Line += ", used size " + Hex(Used);
      if (Used < FilesEnd || Used > Read.FreeSpaceOffset()) {
        Line += " (not true: its files end at " + Hex(FilesEnd) + ")";
      }
    }
    if (Volume.TrailingBytes != 0) {
      Line += ", " + Hex(Volume.TrailingBytes) + " bytes after it in its section";
    }
    Add(Depth, Line);
    auto Pad = Volume.PadFiles.begin();
    const auto PadsBefore = [&](size_t Offset) {
      for (; Pad != Volume.PadFiles.end() && Pad->Offset < Offset; ++Pad) {
        Add(Depth + 1, "pad file at " + Hex(Pad->Offset) + ", " + Hex(Pad->HeaderSize + Pad->Data.size()) + " bytes");
      }
    };
    for (const auto &File : Volume.Files) {
      PadsBefore(File.Entry.Offset);
      std::string FileLine = "file " + FormatGuid(File.Entry.Name) + " " + FileTypeName(File.Entry.Type);
      if (!File.UserInterfaceName.empty()) {
        FileLine += " \"" + File.UserInterfaceName + "\"";
      }
      Add(Depth + 1, FileLine + " at " + Hex(File.Entry.Offset) + ", " +
                         Hex(File.Entry.HeaderSize + File.Entry.Data.size()) + " bytes");
      Sections(File.Sections, Depth + 2);
    }
    PadsBefore(Read.Length());
  }

  void Gap(size_t Offset, size_t Length) { Add(0, "gap at " + Hex(Offset) + ", " + Hex(Length) + " bytes in no volume"); }

 private:
  void Sections(const std::vector<ImageSection> &List, unsigned Depth) {
    for (const auto &Section : List) {
      std::string Line = "section " + SectionTypeName(Section.Type) + " at " + Hex(Section.Offset) + ", " +
                         Hex(Section.Bytes.size()) + " bytes";
      if (!Section.Detail.empty()) {
        Line += ": " + Section.Detail;
      }
      Add(Depth, Line);
      if (Section.Volume) {
        Volume(*Section.Volume, Depth + 1, false);
      }
      Sections(Section.Children, Depth + 1);
    }
  }
  void Add(unsigned Depth, const std::string &Line) { Text += std::string(size_t{Depth} * 2, ' ') + Line + "\n"; }
};

}  // namespace

size_t FreeBytes(const ImageVolume &Volume) {
  if (!Volume.Volume) {
    return 0;
  }
  const auto &Files = Volume.Files;
  if (Files.empty() || !SameGuid(Files.back().Entry.Name, EFI_FFS_VOLUME_TOP_FILE_GUID)) {
    return Volume.Volume->Length() - Volume.Volume->FreeSpaceOffset();
  }
  const auto Header = Load<EFI_FIRMWARE_VOLUME_HEADER>(Volume.Bytes, 0);
  size_t Start = Header.HeaderLength;
  if (Header.ExtHeaderOffset != 0) {
    Start = Header.ExtHeaderOffset + Load<EFI_FIRMWARE_VOLUME_EXT_HEADER>(Volume.Bytes, Header.ExtHeaderOffset).ExtHeaderSize;
  }
  if (Files.size() >= 2) {
    const auto &Last = Files[Files.size() - 2].Entry;
    Start = Last.Offset + Last.HeaderSize + Last.Data.size();
  }
  const size_t End = Files.back().Entry.Offset;
  Start = AlignUp(Start, FileAlignment);
  return End > Start ? End - Start : 0;
}

std::optional<size_t> UsedSizeField(std::span<const uint8_t> Volume) {
  if (Volume.size() < sizeof(EFI_FIRMWARE_VOLUME_HEADER)) {
    return std::nullopt;
  }
  const size_t Offset = Load<EFI_FIRMWARE_VOLUME_HEADER>(Volume, 0).ExtHeaderOffset;
  if (Offset == 0 || Offset > Volume.size() || Volume.size() - Offset < sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER)) {
    return std::nullopt;
  }
  const size_t End = std::min<size_t>(Offset + Load<EFI_FIRMWARE_VOLUME_EXT_HEADER>(Volume, Offset).ExtHeaderSize,
                                      Volume.size());
  size_t Entry = Offset + sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER);
  while (Entry + sizeof(EFI_FIRMWARE_VOLUME_EXT_ENTRY) <= End) {
    const auto Header = Load<EFI_FIRMWARE_VOLUME_EXT_ENTRY>(Volume, Entry);
    if (Header.ExtEntrySize < sizeof(EFI_FIRMWARE_VOLUME_EXT_ENTRY) || Header.ExtEntrySize > End - Entry) {
      return std::nullopt;
    }
    if (Header.ExtEntryType == EFI_FV_EXT_TYPE_USED_SIZE_TYPE &&
        Header.ExtEntrySize >= sizeof(EFI_FIRMWARE_VOLUME_EXT_ENTRY_USED_SIZE_TYPE)) {
      return Entry + offsetof(EFI_FIRMWARE_VOLUME_EXT_ENTRY_USED_SIZE_TYPE, UsedSize);
    }
    Entry += Header.ExtEntrySize;
  }
  return std::nullopt;
}

std::optional<std::string> VolumeHeaderProblem(std::span<const uint8_t> Bytes) {
  constexpr size_t FixedHeader = offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap);
  if (Bytes.size() < FixedHeader) {
    return "its " + std::to_string(Bytes.size()) + " bytes are too few for a volume header";
  }
  const auto Header = Load<EFI_FIRMWARE_VOLUME_HEADER>(Bytes, 0);
  if (Header.Signature != EFI_FVH_SIGNATURE) {
    return "signature " + Hex(Header.Signature) + " is not \"_FVH\"";
  }
  if (Header.Revision != EFI_FVH_REVISION) {
    return "header revision " + std::to_string(Header.Revision) + " is not " + std::to_string(EFI_FVH_REVISION);
  }
  if (Header.HeaderLength < FixedHeader + 2 * sizeof(EFI_FV_BLOCK_MAP) || Header.HeaderLength % 2 != 0 ||
      Header.HeaderLength > Bytes.size()) {
    return "header length " + std::to_string(Header.HeaderLength) + " is not an even number from " +
           std::to_string(FixedHeader + 2 * sizeof(EFI_FV_BLOCK_MAP)) + " to the " + std::to_string(Bytes.size()) +
           " bytes at hand";
  }
  if (const uint16_t Sum = Sum16(Bytes.first(Header.HeaderLength)); Sum != 0) {
    return "the header checksum is wrong: its 16-bit words sum to " + Hex(Sum) + ", not 0";
  }
  if (Header.FvLength < Header.HeaderLength || Header.FvLength > Bytes.size()) {
    return "volume length " + Hex(Header.FvLength) + " is shorter than its header or runs past the " +
           Hex(Bytes.size()) + " bytes at hand";
  }
  return std::nullopt;
}

uint32_t Crc32(std::span<const uint8_t> Bytes) {
  static const auto Table = [] {
    std::array<uint32_t, 256> Entries{};
    for (uint32_t Index = 0; Index < 256; Index++) {
      uint32_t Value = Index;
      for (int Bit = 0; Bit < 8; Bit++) {
        Value = (Value & 1) != 0 ? 0xEDB88320U ^ (Value >> 1) : Value >> 1;
      }
      Entries[Index] = Value;
    }
    return Entries;
  }();
  uint32_t Crc = 0xFFFFFFFFU;
  for (uint8_t Byte : Bytes) {
    Crc = Table[(Crc ^ Byte) & 0xFF] ^ (Crc >> 8);
  }
  return Crc ^ 0xFFFFFFFFU;
}

FlashImage::FlashImage(std::vector<uint8_t> Bytes, const ReadLimits &Limits) : Bytes_(std::move(Bytes)) {
  Reader Read(Limits);
  const std::span<const uint8_t> All = Bytes_;
  size_t GapStart = 0;
  size_t Offset = 0;
  constexpr size_t SignatureOffset = offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature);
  while (Offset + sizeof(EFI_FIRMWARE_VOLUME_HEADER) <= All.size()) {
    if (Load<uint32_t>(All, Offset + SignatureOffset) != EFI_FVH_SIGNATURE) {
      Offset += 8;
      continue;
    }
    if (const auto Problem = VolumeHeaderProblem(All.subspan(Offset))) {
      // Volumes in flash start on block boundaries; elsewhere the signature's
      // bytes are data (code that looks for volumes holds them too).
      if (Offset % 0x1000 == 0) {
        Refuse("the volume header at " + Hex(Offset) + ": " + *Problem);
      }
      Offset += 8;
      continue;
    }
    if (Offset > GapStart) {
      Gaps_.emplace_back(GapStart, Offset - GapStart);
    }
    const auto Length = static_cast<size_t>(Load<EFI_FIRMWARE_VOLUME_HEADER>(All, Offset).FvLength);
    Volumes_.push_back(Read.ReadVolume(All.subspan(Offset, Length), Offset, 0, "at " + Hex(Offset)));
    Offset += AlignUp(Length, 8);
    GapStart = std::min(Offset, All.size());
  }
  if (GapStart < All.size()) {
    Gaps_.emplace_back(GapStart, All.size() - GapStart);
  }
  if (Volumes_.empty()) {
    Refuse("no firmware volume in its " + std::to_string(All.size()) + " bytes");
  }
}

std::vector<const ImageVolume *> FlashImage::AllVolumes() const {
  std::vector<const ImageVolume *> All;
  for (const auto &Volume : Volumes_) {
    Collect(Volume, All);
  }
  return All;
}

const ImageVolume *FlashImage::FindVolume(unsigned Number) const {
  for (const auto *Volume : AllVolumes()) {
    if (Volume->Number == Number) {
      return Volume;
    }
  }
  return nullptr;
}

const ImageVolume *FlashImage::FindVolume(const EFI_GUID &Name) const {
  const ImageVolume *Found = nullptr;
  for (const auto *Volume : AllVolumes()) {
    if (Volume->Volume && Volume->Volume->Name() && SameGuid(*Volume->Volume->Name(), Name)) {
      if (Found != nullptr) {
        throw std::invalid_argument("volumes " + std::to_string(Found->Number) + " and " +
                                    std::to_string(Volume->Number) + " are both named " + FormatGuid(Name));
      }
      Found = Volume;
    }
  }
  return Found;
}

std::string FlashImage::Listing() const {
  Lister List;
  size_t Gap = 0;
  for (const auto &Volume : Volumes_) {
    while (Gap < Gaps_.size() && Gaps_[Gap].first < Volume.Offset) {
      List.Gap(Gaps_[Gap].first, Gaps_[Gap].second);
      Gap++;
    }
    List.Volume(Volume, 0, true);
  }
  for (; Gap < Gaps_.size(); Gap++) {
    List.Gap(Gaps_[Gap].first, Gaps_[Gap].second);
  }
  return List.Text;
}

}  // namespace fv
