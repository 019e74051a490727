#include "fv/FirmwareFile.h"

#include "fv/Ffs.h"
#include "fv/Guid.h"

#include <cstring>
#include <limits>
#include <stdexcept>

namespace fv {

std::vector<uint8_t> EncodeSection(EFI_SECTION_TYPE Type, std::span<const uint8_t> Data) {
  if (Type == EFI_SECTION_ALL) {
    throw std::invalid_argument("section type 0x00 cannot be stored");
  }
  EFI_COMMON_SECTION_HEADER2 Header{};
  Header.Type = Type;
  size_t HeaderSize = sizeof(EFI_COMMON_SECTION_HEADER);
  if (sizeof(EFI_COMMON_SECTION_HEADER) + Data.size() >= LargeSectionSize) {
    HeaderSize = sizeof(EFI_COMMON_SECTION_HEADER2);
    if (HeaderSize + Data.size() > std::numeric_limits<UINT32>::max()) {
      throw std::invalid_argument("a section of " + std::to_string(Data.size()) +
                                  " bytes is too large for a section header");
    }
    WriteSize24(Header.Size, LargeSectionSize);
    Header.ExtendedSize = static_cast<UINT32>(HeaderSize + Data.size());
  } else {
    WriteSize24(Header.Size, static_cast<uint32_t>(HeaderSize + Data.size()));
  }
  std::vector<uint8_t> Section(HeaderSize + Data.size());
  std::memcpy(Section.data(), &Header, HeaderSize);
  std::copy(Data.begin(), Data.end(), Section.begin() + static_cast<std::ptrdiff_t>(HeaderSize));
  return Section;
}

std::vector<uint8_t> UserInterfaceData(const std::string &Name) {
  std::vector<uint8_t> Data;
  for (unsigned char Character : Name) {
    if (Character < 0x20 || Character > 0x7E) {
      throw std::invalid_argument("the user-interface name \"" + Name + "\" is not printable ASCII");
    }
    Data.push_back(Character);
    Data.push_back(0);
  }
  Data.insert(Data.end(), {0, 0});
  return Data;
}

std::vector<uint8_t> VersionData(uint16_t BuildNumber, const std::string &Text) {
  std::vector<uint8_t> Data = {static_cast<uint8_t>(BuildNumber), static_cast<uint8_t>(BuildNumber >> 8)};
  const auto Characters = UserInterfaceData(Text);
  Data.insert(Data.end(), Characters.begin(), Characters.end());
  return Data;
}

std::vector<uint8_t> EncodeFile(const EFI_GUID &Name, EFI_FV_FILETYPE Type, EFI_FFS_FILE_ATTRIBUTES Attributes,
                                std::span<const uint8_t> Data, uint8_t ErasePolarity, bool AllowLarge) {
  const std::string What = "file " + FormatGuid(Name);
  const bool Large = sizeof(EFI_FFS_FILE_HEADER) + Data.size() >= LargeFileSize;
  if (Large && !AllowLarge) {
    throw std::invalid_argument(What + " of " + std::to_string(Data.size()) +
                                " bytes needs a large file header, which only an FFS3 volume holds");
  }
  const size_t HeaderSize = Large ? sizeof(EFI_FFS_FILE_HEADER2) : sizeof(EFI_FFS_FILE_HEADER);
  EFI_FFS_FILE_HEADER2 Header{};
  Header.Name = Name;
  Header.Type = Type;
  Header.Attributes = static_cast<EFI_FFS_FILE_ATTRIBUTES>((Attributes & ~FFS_ATTRIB_LARGE_FILE) |
                                                           (Large ? FFS_ATTRIB_LARGE_FILE : 0));
  if (Large) {
    Header.ExtendedSize = HeaderSize + Data.size();
  } else {
    WriteSize24(Header.Size, static_cast<uint32_t>(HeaderSize + Data.size()));
  }
  // The header checksum is taken with State and the file checksum still zero.
  Header.IntegrityCheck.Checksum.Header =
      static_cast<UINT8>(-Sum8({reinterpret_cast<const uint8_t *>(&Header), HeaderSize}));
  Header.IntegrityCheck.Checksum.File =
      (Attributes & FFS_ATTRIB_CHECKSUM) != 0 ? static_cast<UINT8>(-Sum8(Data)) : FFS_FIXED_CHECKSUM;
  Header.State = StoredState(ValidFileState, ErasePolarity);
  std::vector<uint8_t> File(HeaderSize + Data.size());
  std::memcpy(File.data(), &Header, HeaderSize);
  std::copy(Data.begin(), Data.end(), File.begin() + static_cast<std::ptrdiff_t>(HeaderSize));
  return File;
}

std::vector<uint8_t> EncodeFile(const FileInput &File, uint8_t ErasePolarity, bool AllowLarge) {
  CheckFileInput(File);
  if (File.Sections.empty()) {
    return EncodeFile(File.Name, File.Type, File.Attributes, File.Data, ErasePolarity, AllowLarge);
  }
  return EncodeFile(File.Name, File.Type, File.Attributes, EncodeSections(File.Sections), ErasePolarity,
                    AllowLarge);
}

File ReadFirmwareFile(std::span<const uint8_t> Bytes, uint8_t ErasePolarity) {
  // The file as the only one of a volume made for it, read by the volume
  // reader with every check it makes; the volume's header is ours.
  const bool Large = Bytes.size() >= sizeof(EFI_FFS_FILE_HEADER) &&
                     (Bytes[offsetof(EFI_FFS_FILE_HEADER, Attributes)] & FFS_ATTRIB_LARGE_FILE) != 0;
  if (Bytes.size() >= (Large ? sizeof(EFI_FFS_FILE_HEADER2) : sizeof(EFI_FFS_FILE_HEADER))) {
    EFI_FFS_FILE_HEADER2 Header{};
    std::memcpy(&Header, Bytes.data(), Large ? sizeof(EFI_FFS_FILE_HEADER2) : sizeof(EFI_FFS_FILE_HEADER));
    const uint64_t Size = Large ? Header.ExtendedSize : ReadSize24(Header.Size);
    if (Size != Bytes.size()) {
      throw FormatError("malformed firmware file: its header gives " + std::to_string(Size) + " bytes, but " +
                        std::to_string(Bytes.size()) + " are there" +
                        (Size < Bytes.size() ? ", which are not exactly one file" : ""));
    }
  }
  std::vector<uint8_t> Image = WrapInVolume(Bytes, ErasePolarity, Large);
  FirmwareVolume Volume = [&] {
    try {
      return FirmwareVolume(std::move(Image));
    } catch (const FormatError &Error) {
      std::string Reason = Error.what();
      const std::string Prefix = "malformed firmware volume: ";
      if (Reason.rfind(Prefix, 0) == 0) {
        Reason.erase(0, Prefix.size());
      }
      // Where the file lay in the volume made for it means nothing outside.
      if (const size_t At = Reason.find(" at offset 0x"); At != std::string::npos) {
        Reason.erase(At, Reason.find_first_not_of("0123456789ABCDEF", At + 13) - At);
      }
      throw FormatError("malformed firmware file: " + Reason);
    }
  }();
  if (Volume.Files().size() != 1) {
    throw FormatError("malformed firmware file: the " + std::to_string(Bytes.size()) +
                      " bytes are a pad file or a deleted file, not a file to store");
  }
  const File &Read = Volume.Files()[0];
  File Entry = Read;
  Entry.Offset = 0;
  Entry.Data = Bytes.subspan(Read.HeaderSize);
  for (auto &Section : Entry.Sections) {
    const auto At = static_cast<size_t>(Section.Data.data() - Read.Data.data());
    Section.Data = Entry.Data.subspan(At, Section.Data.size());
  }
  return Entry;
}

std::vector<uint8_t> WithErasePolarity(std::span<const uint8_t> FileBytes, uint8_t From, uint8_t To) {
  std::vector<uint8_t> Copy(FileBytes.begin(), FileBytes.end());
  if (Copy.size() >= sizeof(EFI_FFS_FILE_HEADER) && From != To) {
    auto &State = Copy[offsetof(EFI_FFS_FILE_HEADER, State)];
    State = StoredState(LogicalState(State, From), To);
  }
  return Copy;
}

}  // namespace fv
