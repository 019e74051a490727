#include "fv/ImageEdit.h"

#include "fv/EfiCompression.h"
#include "fv/Ffs.h"
#include "fv/FirmwareFile.h"
#include "fv/Guid.h"
#include "fv/Lzma.h"
#include "fv/Numbers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

namespace fv {
namespace {

template <typename T>
T Load(std::span<const uint8_t> Bytes, size_t Offset) {
  T Value{};
  std::memcpy(&Value, Bytes.data() + Offset, sizeof(T));
  return Value;
}

template <typename T>
void Append(std::vector<uint8_t> &Out, const T &Value) {
  const auto *Bytes = reinterpret_cast<const uint8_t *>(&Value);
  Out.insert(Out.end(), Bytes, Bytes + sizeof(T));
}

std::string Describe(const File &Entry) {
  return "file " + FormatGuid(Entry.Name) + " (" + FileTypeName(Entry.Type) + ")";
}

// Files that run where they lie (the PEI phase executes in place) or that
// say they must not move.
bool MustStay(const File &Entry) {
  if ((Entry.FfsAttributes & FFS_ATTRIB_FIXED) != 0) {
    return true;
  }
  switch (Entry.Type) {
    case EFI_FV_FILETYPE_SECURITY_CORE:
    case EFI_FV_FILETYPE_PEI_CORE:
    case EFI_FV_FILETYPE_PEIM:
    case EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER:
      return true;
    default:
      return false;
  }
}

bool IsVolumeTopFile(const File &Entry) { return SameGuid(Entry.Name, EFI_FFS_VOLUME_TOP_FILE_GUID); }

std::span<const uint8_t> StoredBytes(const ImageVolume &Volume, const File &Entry) {
  return Volume.Bytes.subspan(Entry.Offset, Entry.HeaderSize + Entry.Data.size());
}

// One file to place: its bytes as stored in this volume, and where it was.
struct Placement {
  std::vector<uint8_t> Bytes;
  std::string What;
  bool Movable = true;
  size_t OriginalOffset = 0;
};

class VolumeLayout {
 public:
  explicit VolumeLayout(const ImageVolume &Volume) : Volume_(Volume), Read_(*Volume.Volume) {}

  uint8_t Polarity() const { return Read_.ErasePolarity(); }
  bool Ffs3() const { return SameGuid(Read_.FileSystem(), EFI_FIRMWARE_FILE_SYSTEM3_GUID); }
  std::string Name() const { return "volume " + std::to_string(Volume_.Number); }

  // Where the first file may begin: after the header and the extended header.
  size_t FilesStart() const {
    const auto Header = Load<EFI_FIRMWARE_VOLUME_HEADER>(Volume_.Bytes, 0);
    if (Header.ExtHeaderOffset == 0) {
      return AlignUp(Header.HeaderLength, FileAlignment);
    }
    const auto Extended = Load<EFI_FIRMWARE_VOLUME_EXT_HEADER>(Volume_.Bytes, Header.ExtHeaderOffset);
    return AlignUp(Header.ExtHeaderOffset + Extended.ExtHeaderSize, FileAlignment);
  }

  // The volume with its bytes before PrefixEnd as they are, each file of
  // Tail at the next 8-byte boundary (behind a pad file where its data must
  // lie further aligned), erased space, and Top, if any, ending the volume.
  std::vector<uint8_t> LayOut(size_t PrefixEnd, const std::vector<Placement> &Tail, const Placement *Top) const {
    const size_t Length = Read_.Length();
    std::vector<uint8_t> Out(Length, EraseByte(Polarity()));
    std::copy(Volume_.Bytes.begin(), Volume_.Bytes.begin() + static_cast<std::ptrdiff_t>(PrefixEnd), Out.begin());
    const size_t Limit = Top != nullptr ? Length - Top->Bytes.size() : Length;
    const size_t Free = Limit > PrefixEnd ? Limit - PrefixEnd : 0;
    size_t Position = PrefixEnd;
    for (const auto &File : Tail) {
      const auto Attributes = File.Bytes[offsetof(EFI_FFS_FILE_HEADER, Attributes)];
      const size_t HeaderSize =
          (Attributes & FFS_ATTRIB_LARGE_FILE) != 0 ? sizeof(EFI_FFS_FILE_HEADER2) : sizeof(EFI_FFS_FILE_HEADER);
      const uint64_t Alignment = uint64_t{1} << DataAlignmentExponent(Attributes);
      size_t Offset = AlignUp(Position, FileAlignment);
      if ((Offset + HeaderSize) % Alignment != 0) {
        const size_t PadEnd = AlignUp(Offset + sizeof(EFI_FFS_FILE_HEADER) + HeaderSize, Alignment) - HeaderSize;
        if (PadEnd <= Limit) {
          Put(Out, Offset, Pad(PadEnd - Offset));
        }
        Offset = PadEnd;
      }
      if (!File.Movable && Offset != File.OriginalOffset) {
        throw EditError(File.What + " in " + Name() + " would move from " + Hex(File.OriginalOffset) + " to " +
                        Hex(Offset) + ", and it must not move (it is fixed, or a PEI-phase file that runs where "
                        "it lies)");
      }
      if (Offset > Limit || File.Bytes.size() > Limit - Offset) {
        throw EditError(File.What + " of " + Hex(File.Bytes.size()) + " bytes does not fit in " + Name() +
                        ": it would end at " + Hex(Offset + File.Bytes.size()) + ", past " + Hex(Limit) +
                        (Top != nullptr ? " where the volume top file begins" : ", the end of the volume") + " (" +
                        Hex(Free) + " bytes were there for the files from " + Hex(PrefixEnd) + " on)");
      }
      Put(Out, Offset, File.Bytes);
      Position = Offset + File.Bytes.size();
    }
    size_t Used = std::min<size_t>(AlignUp(Position, FileAlignment), Length);
    if (Top != nullptr) {
      Used = Length;
      const size_t End = AlignUp(Position, FileAlignment);
      const size_t Gap = Limit - std::min(End, Limit);
      if (End > Limit || (Gap != 0 && Gap < sizeof(EFI_FFS_FILE_HEADER))) {
        throw EditError("the files in " + Name() + " would leave " + std::to_string(Limit - std::min(Position, Limit)) +
                        " bytes before the volume top file, too few for the pad file that must fill them");
      }
      if (Gap != 0) {
        Put(Out, End, Pad(Gap));
      }
      Put(Out, Limit, Top->Bytes);
    }
    KeepUsedSizeTrue(Out, Used);
    return Out;
  }

 private:
  std::vector<uint8_t> Pad(size_t Size) const {
    const std::vector<uint8_t> Filler(Size - sizeof(EFI_FFS_FILE_HEADER), EraseByte(Polarity()));
    return EncodeFile(EFI_GUID{}, EFI_FV_FILETYPE_FFS_PAD, 0, Filler, Polarity(), false);
  }
  // A used-size entry in the extended header says where the free space now
  // begins. The header usually lies in a pad file's data; a pad file with a
  // data checksum gets it anew.
  void KeepUsedSizeTrue(std::vector<uint8_t> &Out, size_t Used) const {
    const auto Field = UsedSizeField(Out);
    if (!Field) {
      return;
    }
    const auto Value = static_cast<uint32_t>(Used);
    std::memcpy(Out.data() + *Field, &Value, sizeof(Value));
    const auto Header = Load<EFI_FIRMWARE_VOLUME_HEADER>(Out, 0);
    size_t Offset = AlignUp(Header.HeaderLength, FileAlignment);
    while (Offset + sizeof(EFI_FFS_FILE_HEADER) <= Out.size() && Offset <= *Field) {
      const auto File = Load<EFI_FFS_FILE_HEADER>(Out, Offset);
      const bool Large = (File.Attributes & FFS_ATTRIB_LARGE_FILE) != 0;
      const size_t HeaderSize = Large ? sizeof(EFI_FFS_FILE_HEADER2) : sizeof(EFI_FFS_FILE_HEADER);
      const uint64_t Size = Large && Offset + HeaderSize <= Out.size()
                                ? Load<EFI_FFS_FILE_HEADER2>(Out, Offset).ExtendedSize
                                : ReadSize24(File.Size);
      if (Size < HeaderSize || Size > Out.size() - Offset) {
        return;
      }
      if (*Field >= Offset + HeaderSize && *Field < Offset + Size) {
        if ((File.Attributes & FFS_ATTRIB_CHECKSUM) != 0) {
          Out[Offset + offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck) + 1] =
              static_cast<uint8_t>(-Sum8(std::span(Out).subspan(Offset + HeaderSize, Size - HeaderSize)));
        }
        return;
      }
      Offset = AlignUp(Offset + Size, FileAlignment);
    }
  }

  static void Put(std::vector<uint8_t> &Out, size_t Offset, std::span<const uint8_t> Bytes) {
    std::copy(Bytes.begin(), Bytes.end(), Out.begin() + static_cast<std::ptrdiff_t>(Offset));
  }

  const ImageVolume &Volume_;
  const FirmwareVolume &Read_;
};

class Rebuilder {
 public:
  Rebuilder(unsigned Target, const std::vector<std::vector<uint8_t>> &Files, const InsertOptions &Options)
      : Target_(Target), Files_(Files), Options_(Options) {}

  std::optional<std::vector<uint8_t>> Volume(const ImageVolume &Volume) const {
    if (Volume.Number == Target_) {
      return AddFiles(Volume);
    }
    for (size_t Index = 0; Index < Volume.Files.size(); Index++) {
      const auto &File = Volume.Files[Index];
      if (auto Data = Stream(File.Entry.Data, File.Sections)) {
        return ReplaceFile(Volume, Index, *Data);
      }
    }
    return std::nullopt;
  }

 private:
  static void Writable(const ImageVolume &Volume) {
    if (!Volume.Volume) {
      throw EditError("volume " + std::to_string(Volume.Number) + " has file system " +
                      FormatGuid(Volume.FileSystem) + ", which is no firmware file system this tool writes");
    }
  }

  std::vector<uint8_t> AddFiles(const ImageVolume &Volume) const {
    Writable(Volume);
    const VolumeLayout Layout(Volume);
    std::vector<Placement> Tail;
    std::vector<EFI_GUID> Names;
    for (const auto &Bytes : Files_) {
      const File Entry = ReadFirmwareFile(Bytes);
      if ((Entry.FfsAttributes & FFS_ATTRIB_LARGE_FILE) != 0 && !Layout.Ffs3()) {
        throw EditError(Describe(Entry) + " has a large file header, which only an FFS3 volume holds, and " +
                        Layout.Name() + " is FFS2");
      }
      for (const auto &Existing : Volume.Files) {
        if (SameGuid(Existing.Entry.Name, Entry.Name)) {
          throw EditError(Layout.Name() + " holds a file named " + FormatGuid(Entry.Name) + " already (at " +
                          Hex(Existing.Entry.Offset) + ")");
        }
      }
      for (const auto &Earlier : Names) {
        if (SameGuid(Earlier, Entry.Name)) {
          throw EditError("two of the files to insert are named " + FormatGuid(Entry.Name));
        }
      }
      Names.push_back(Entry.Name);
      Tail.push_back({WithErasePolarity(Bytes, StandaloneErasePolarity, Layout.Polarity()), Describe(Entry)});
    }
    const auto &Files = Volume.Files;
    if (!Files.empty() && IsVolumeTopFile(Files.back().Entry)) {
      // New files go before the volume top file, which keeps its place.
      const size_t PrefixEnd = Files.size() >= 2 ? Files[Files.size() - 2].Entry.Offset +
                                                       StoredBytes(Volume, Files[Files.size() - 2].Entry).size()
                                                 : Layout.FilesStart();
      const auto &TopEntry = Files.back().Entry;
      const Placement Top{std::vector<uint8_t>(StoredBytes(Volume, TopEntry).begin(), StoredBytes(Volume, TopEntry).end()),
                          Describe(TopEntry), false, TopEntry.Offset};
      return Layout.LayOut(PrefixEnd, Tail, &Top);
    }
    return Layout.LayOut(Volume.Volume->FreeSpaceOffset(), Tail, nullptr);
  }

  std::vector<uint8_t> ReplaceFile(const ImageVolume &Volume, size_t Index, std::span<const uint8_t> Data) const {
    Writable(Volume);
    const VolumeLayout Layout(Volume);
    const auto &Files = Volume.Files;
    const File &Changed = Files[Index].Entry;
    if (IsVolumeTopFile(Changed)) {
      throw EditError("the volume top file of " + Layout.Name() + " would change size; it is not rebuilt");
    }
    std::vector<Placement> Tail;
    try {
      Tail.push_back({EncodeFile(Changed.Name, Changed.Type, Changed.FfsAttributes, Data, Layout.Polarity(),
                                 Layout.Ffs3()),
                      Describe(Changed), !MustStay(Changed), Changed.Offset});
    } catch (const std::invalid_argument &Error) {
      throw EditError(std::string(Error.what()) + " (in " + Layout.Name() + ")");
    }
    const Placement *Top = nullptr;
    Placement TopFile;
    for (size_t Later = Index + 1; Later < Files.size(); Later++) {
      const File &Entry = Files[Later].Entry;
      const auto Bytes = StoredBytes(Volume, Entry);
      Placement Next{std::vector<uint8_t>(Bytes.begin(), Bytes.end()), Describe(Entry), !MustStay(Entry), Entry.Offset};
      if (Later + 1 == Files.size() && IsVolumeTopFile(Entry)) {
        TopFile = std::move(Next);
        Top = &TopFile;
      } else {
        Tail.push_back(std::move(Next));
      }
    }
    return Layout.LayOut(Changed.Offset, Tail, Top);
  }

  std::optional<std::vector<uint8_t>> Stream(std::span<const uint8_t> Bytes,
                                             const std::vector<ImageSection> &Sections) const {
    for (size_t Index = 0; Index < Sections.size(); Index++) {
      if (auto Rebuilt = Section(Sections[Index])) {
        return ReplaceSection(Bytes, Sections, Index, *Rebuilt);
      }
    }
    return std::nullopt;
  }

  std::optional<std::vector<uint8_t>> Section(const ImageSection &Section) const {
    if (Section.Volume) {
      auto Inner = Volume(*Section.Volume);
      if (!Inner) {
        return std::nullopt;
      }
      const auto After = Section.Data.subspan(Section.Volume->Bytes.size());
      Inner->insert(Inner->end(), After.begin(), After.end());
      return EncodeSection(Section.Type, *Inner);
    }
    if (!Section.Opened) {
      return std::nullopt;
    }
    auto Inner = Stream(Section.Stream, Section.Children);
    if (!Inner) {
      return std::nullopt;
    }
    return Encapsulate(Section, *Inner);
  }

  // The section stream with one section replaced: those before it stay, those
  // after it follow at the next 4-byte boundaries.
  static std::vector<uint8_t> ReplaceSection(std::span<const uint8_t> Stream, const std::vector<ImageSection> &Sections,
                                             size_t Index, std::span<const uint8_t> Replacement) {
    std::vector<uint8_t> Out(Stream.begin(), Stream.begin() + static_cast<std::ptrdiff_t>(Sections[Index].Offset));
    Out.insert(Out.end(), Replacement.begin(), Replacement.end());
    for (size_t Later = Index + 1; Later < Sections.size(); Later++) {
      const auto &Next = Sections[Later];
      Out.resize(AlignUp(Out.size(), SectionAlignment), 0);
      if (Next.Volume && Out.size() != Next.Offset) {
        // The volume inside keeps the alignment its header asks for, counted
        // from the start of the stream, as when it was built.
        const auto Header = Load<EFI_FIRMWARE_VOLUME_HEADER>(Next.Volume->Bytes, 0);
        const uint64_t Alignment = uint64_t{1} << std::min<uint32_t>((Header.Attributes & EFI_FVB2_ALIGNMENT) >> 16, 31);
        const size_t HeaderSize = Next.Bytes.size() - Next.Data.size();
        if ((Next.Offset + HeaderSize) % Alignment == 0 && (Out.size() + HeaderSize) % Alignment != 0) {
          throw EditError("the volume image section at " + Hex(Next.Offset) + " would move to " + Hex(Out.size()) +
                          ", where its volume loses the " + std::to_string(Alignment) + "-byte alignment it asks for");
        }
      }
      Out.insert(Out.end(), Next.Bytes.begin(), Next.Bytes.end());
    }
    // Whatever followed the last section (padding) stays after it.
    const auto &Last = Sections.back();
    const size_t End = Last.Offset + Last.Bytes.size();
    Out.insert(Out.end(), Stream.begin() + static_cast<std::ptrdiff_t>(End), Stream.end());
    return Out;
  }

  std::vector<uint8_t> Encapsulate(const ImageSection &Section, std::span<const uint8_t> Inner) const {
    switch (Section.Type) {
      case EFI_SECTION_COMPRESSION: {
        if (Inner.size() > std::numeric_limits<uint32_t>::max()) {
          throw EditError("a compression section cannot describe " + std::to_string(Inner.size()) + " bytes");
        }
        std::vector<uint8_t> Data;
        Append(Data, static_cast<uint32_t>(Inner.size()));
        Data.push_back(Section.CompressionType);
        if (Section.CompressionType == EFI_STANDARD_COMPRESSION) {
          const auto Compressed = EfiCompress(Inner);
          Data.insert(Data.end(), Compressed.begin(), Compressed.end());
        } else {
          Data.insert(Data.end(), Inner.begin(), Inner.end());
        }
        return EncodeSection(Section.Type, Data);
      }
      case EFI_SECTION_GUID_DEFINED:
        return GuidDefined(Section, Inner);
      default:
        return EncodeSection(Section.Type, Inner);
    }
  }

  std::vector<uint8_t> GuidDefined(const ImageSection &Section, std::span<const uint8_t> Inner) const {
    const size_t OldFixed = (Section.Bytes.size() - Section.Data.size()) + sizeof(EFI_GUID) + 2 * sizeof(uint16_t);
    std::vector<uint8_t> Extra(Section.Bytes.begin() + static_cast<std::ptrdiff_t>(OldFixed),
                               Section.Bytes.begin() + static_cast<std::ptrdiff_t>(Section.DataOffset));
    std::vector<uint8_t> Payload;
    if (SameGuid(Section.Guid, LZMA_CUSTOM_DECOMPRESS_GUID) &&
        (Section.GuidAttributes & EFI_GUIDED_SECTION_PROCESSING_REQUIRED) != 0) {
      Payload = LzmaEncode(Inner, Options_.LzmaPreset);
    } else if (SameGuid(Section.Guid, EFI_CRC32_GUIDED_SECTION_EXTRACTION_GUID)) {
      const uint32_t Crc = Crc32(Inner);
      std::memcpy(Extra.data(), &Crc, sizeof(Crc));
      Payload.assign(Inner.begin(), Inner.end());
    } else if ((Section.GuidAttributes & EFI_GUIDED_SECTION_AUTH_STATUS_VALID) != 0) {
      throw EditError("the GUID-defined section " + FormatGuid(Section.Guid) +
                      " authenticates its data by means this tool cannot recompute");
    } else {
      Payload.assign(Inner.begin(), Inner.end());
    }
    const size_t Body = sizeof(EFI_GUID) + 2 * sizeof(uint16_t) + Extra.size() + Payload.size();
    const bool Large = sizeof(EFI_COMMON_SECTION_HEADER) + Body >= LargeSectionSize;
    const size_t HeaderSize = Large ? sizeof(EFI_COMMON_SECTION_HEADER2) : sizeof(EFI_COMMON_SECTION_HEADER);
    const size_t DataOffset = HeaderSize + sizeof(EFI_GUID) + 2 * sizeof(uint16_t) + Extra.size();
    if (HeaderSize + Body > std::numeric_limits<uint32_t>::max() || DataOffset > std::numeric_limits<uint16_t>::max()) {
      throw EditError("the GUID-defined section " + FormatGuid(Section.Guid) + " would not fit its header");
    }
    std::vector<uint8_t> Out;
    EFI_COMMON_SECTION_HEADER2 Common{};
    Common.Type = EFI_SECTION_GUID_DEFINED;
    if (Large) {
      WriteSize24(Common.Size, LargeSectionSize);
      Common.ExtendedSize = static_cast<UINT32>(HeaderSize + Body);
    } else {
      WriteSize24(Common.Size, static_cast<uint32_t>(HeaderSize + Body));
    }
    Out.insert(Out.end(), reinterpret_cast<const uint8_t *>(&Common),
               reinterpret_cast<const uint8_t *>(&Common) + HeaderSize);
    Append(Out, Section.Guid);
    Append(Out, static_cast<uint16_t>(DataOffset));
    Append(Out, Section.GuidAttributes);
    Out.insert(Out.end(), Extra.begin(), Extra.end());
    Out.insert(Out.end(), Payload.begin(), Payload.end());
    return Out;
  }

  unsigned Target_;
  const std::vector<std::vector<uint8_t>> &Files_;
  InsertOptions Options_;
};

}  // namespace

std::vector<uint8_t> InsertFiles(const FlashImage &Image, unsigned VolumeNumber,
                                 const std::vector<std::vector<uint8_t>> &Files, const InsertOptions &Options) {
  const ImageVolume *Target = Image.FindVolume(VolumeNumber);
  if (Target == nullptr) {
    throw EditError("the image has no volume " + std::to_string(VolumeNumber) + " (it has " +
                    std::to_string(Image.AllVolumes().size()) + ")");
  }
  if (Files.empty()) {
    throw EditError("no file to insert");
  }
  const Rebuilder Rebuild(VolumeNumber, Files, Options);
  std::vector<uint8_t> Result(Image.Bytes().begin(), Image.Bytes().end());
  for (const auto &Volume : Image.Volumes()) {
    if (auto Rebuilt = Rebuild.Volume(Volume)) {
      std::copy(Rebuilt->begin(), Rebuilt->end(), Result.begin() + static_cast<std::ptrdiff_t>(Volume.Offset));
      break;
    }
  }

  // Read back through: the target volume holds each file exactly as given.
  // Anything else is a fault of this code, not of the image.
  try {
    const FlashImage Check(Result);
    for (const auto &Bytes : Files) {
      const File Entry = ReadFirmwareFile(Bytes);
      if (ExtractFile(Check, Entry.Name, VolumeNumber) != Bytes) {
        throw std::logic_error("file " + FormatGuid(Entry.Name) + " does not read back as given");
      }
    }
  } catch (const FormatError &Error) {
    throw std::logic_error(std::string("the rebuilt image does not read back: ") + Error.what());
  } catch (const EditError &Error) {
    throw std::logic_error(std::string("the rebuilt image does not read back: ") + Error.what());
  }
  return Result;
}

std::vector<uint8_t> ExtractFile(const FlashImage &Image, const EFI_GUID &Name, std::optional<unsigned> VolumeNumber) {
  std::vector<std::pair<const ImageVolume *, const File *>> Found;
  for (const auto *Volume : Image.AllVolumes()) {
    if (VolumeNumber && Volume->Number != *VolumeNumber) {
      continue;
    }
    for (const auto &File : Volume->Files) {
      if (SameGuid(File.Entry.Name, Name)) {
        Found.emplace_back(Volume, &File.Entry);
      }
    }
  }
  const std::string Where = VolumeNumber ? "volume " + std::to_string(*VolumeNumber) : std::string("no volume");
  if (Found.empty()) {
    throw EditError((VolumeNumber ? Where + " holds no" : std::string("no volume holds a")) + " file named " +
                    FormatGuid(Name));
  }
  if (Found.size() > 1) {
    std::string Volumes;
    for (const auto &[Volume, Entry] : Found) {
      Volumes += (Volumes.empty() ? "" : ", ") + std::to_string(Volume->Number);
    }
    throw EditError("volumes " + Volumes + " each hold a file named " + FormatGuid(Name) + "; name one");
  }
  const auto &[Volume, Entry] = Found.front();
  return WithErasePolarity(StoredBytes(*Volume, *Entry), Volume->Volume->ErasePolarity(), StandaloneErasePolarity);
}

}  // namespace fv
