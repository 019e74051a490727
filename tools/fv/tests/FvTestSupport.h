// What the firmware-volume tests share: sample GUIDs and contents, a minimal
// PE image, and byte-level views of an image that do not go through the
// reader, so that the reader and the builder are each checked against the
// layout itself.
#pragma once

#include "Pi/PiFirmwareFile.h"
#include "Pi/PiFirmwareVolume.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace fvtest {

inline constexpr EFI_GUID FirstGuid = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
inline constexpr EFI_GUID SecondGuid = {0xA1B2C3D4, 0xE5F6, 0x0718, {0x29, 0x3A, 0x4B, 0x5C, 0x6D, 0x7E, 0x8F, 0x90}};
inline constexpr EFI_GUID ThirdGuid = {0x0BADCAFE, 0x0001, 0x0002, {0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A}};
inline constexpr EFI_GUID VolumeGuid = {0x5EED5EED, 0xF00D, 0x4ACE, {0x9A, 0x0B, 0x1C, 0x2D, 0x3E, 0x4F, 0x50, 0x61}};

inline bool SameName(const EFI_GUID &First, const EFI_GUID &Second) {
  return std::memcmp(&First, &Second, sizeof(EFI_GUID)) == 0;
}

// Bytes that differ from their neighbours and from the erase values.
inline std::vector<uint8_t> Pattern(size_t Size, uint8_t Seed = 1) {
  std::vector<uint8_t> Bytes(Size);
  for (size_t Index = 0; Index < Size; Index++) {
    Bytes[Index] = static_cast<uint8_t>(Seed + Index * 7 + (Index >> 8));
  }
  return Bytes;
}

// A DOS header whose e_lfanew points at a PE signature, and some body.
inline std::vector<uint8_t> MinimalPeImage(size_t Size = 0x200) {
  std::vector<uint8_t> Image = Pattern(Size, 0x30);
  Image[0] = 'M';
  Image[1] = 'Z';
  const uint32_t PeOffset = 0x80;
  std::memcpy(&Image[0x3C], &PeOffset, sizeof(PeOffset));
  std::memcpy(&Image[PeOffset], "PE\0\0", 4);
  return Image;
}

template <typename T>
T At(std::span<const uint8_t> Image, size_t Offset) {
  T Record{};
  std::memcpy(&Record, Image.data() + Offset, sizeof(T));
  return Record;
}

template <typename T>
void Store(std::vector<uint8_t> &Image, size_t Offset, const T &Record) {
  std::memcpy(Image.data() + Offset, &Record, sizeof(T));
}

inline uint8_t ByteSum(std::span<const uint8_t> Bytes) {
  unsigned Sum = 0;
  for (uint8_t Byte : Bytes) {
    Sum += Byte;
  }
  return static_cast<uint8_t>(Sum);
}

inline uint16_t WordSum(std::span<const uint8_t> Bytes) {
  unsigned Sum = 0;
  for (size_t Index = 0; Index + 1 < Bytes.size(); Index += 2) {
    Sum += Bytes[Index] | (Bytes[Index + 1] << 8);
  }
  return static_cast<uint16_t>(Sum);
}

inline EFI_FIRMWARE_VOLUME_HEADER VolumeHeaderOf(std::span<const uint8_t> Image) {
  return At<EFI_FIRMWARE_VOLUME_HEADER>(Image, 0);
}

// Makes the volume header's words sum to zero again after a test changed it.
inline void ResealVolumeHeader(std::vector<uint8_t> &Image) {
  auto Header = VolumeHeaderOf(Image);
  Header.Checksum = 0;
  Store(Image, 0, Header);
  Header.Checksum = static_cast<UINT16>(-WordSum(std::span(Image).first(Header.HeaderLength)));
  Store(Image, 0, Header);
}

// The same for a 24-byte file header at Offset.
inline void ResealFileHeader(std::vector<uint8_t> &Image, size_t Offset) {
  auto Header = At<EFI_FFS_FILE_HEADER>(Image, Offset);
  auto Unsealed = Header;
  Unsealed.IntegrityCheck.Checksum.Header = 0;
  Unsealed.IntegrityCheck.Checksum.File = 0;
  Unsealed.State = 0;
  Header.IntegrityCheck.Checksum.Header =
      static_cast<UINT8>(-ByteSum({reinterpret_cast<const uint8_t *>(&Unsealed), sizeof(Unsealed)}));
  Store(Image, Offset, Header);
}

// The header sum as firmware checks it: State and the file checksum count as zero.
inline uint8_t FileHeaderSum(std::span<const uint8_t> Image, size_t Offset, size_t HeaderSize) {
  const auto First = Image.begin() + static_cast<std::ptrdiff_t>(Offset);
  std::vector<uint8_t> Header(First, First + static_cast<std::ptrdiff_t>(HeaderSize));
  Header[offsetof(EFI_FFS_FILE_HEADER, State)] = 0;
  Header[offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck) + 1] = 0;
  return ByteSum(Header);
}

inline uint32_t Size24(const UINT8 (&Size)[3]) { return Size[0] | (Size[1] << 8) | (Size[2] << 16); }

inline void AppendBytes(std::vector<uint8_t> &Out, std::span<const uint8_t> Bytes) {
  Out.insert(Out.end(), Bytes.begin(), Bytes.end());
}

template <typename T>
void AppendRecord(std::vector<uint8_t> &Out, const T &Record) {
  AppendBytes(Out, {reinterpret_cast<const uint8_t *>(&Record), sizeof(T)});
}

// One section as the layout stores it: the 4-byte header (size, type), then
// the data.
inline std::vector<uint8_t> SectionBytes(uint8_t Type, std::span<const uint8_t> Data) {
  const uint32_t Size = static_cast<uint32_t>(4 + Data.size());
  std::vector<uint8_t> Out = {static_cast<uint8_t>(Size), static_cast<uint8_t>(Size >> 8),
                              static_cast<uint8_t>(Size >> 16), Type};
  AppendBytes(Out, Data);
  return Out;
}

// Sections one after another, each from a 4-byte boundary (zero filled).
inline std::vector<uint8_t> SectionStream(const std::vector<std::vector<uint8_t>> &Sections) {
  std::vector<uint8_t> Out;
  for (const auto &Section : Sections) {
    Out.resize((Out.size() + 3) / 4 * 4, 0);
    AppendBytes(Out, Section);
  }
  return Out;
}

// A GUID-defined section: the header, the GUID, the data offset, the
// attributes, the handler's extra header bytes, then the payload.
inline std::vector<uint8_t> GuidDefinedSection(const EFI_GUID &Guid, uint16_t Attributes,
                                               std::span<const uint8_t> Extra, std::span<const uint8_t> Payload) {
  std::vector<uint8_t> Body;
  AppendRecord(Body, Guid);
  AppendRecord(Body, static_cast<uint16_t>(4 + 20 + Extra.size()));
  AppendRecord(Body, Attributes);
  AppendBytes(Body, Extra);
  AppendBytes(Body, Payload);
  return SectionBytes(EFI_SECTION_GUID_DEFINED, Body);
}

// A compression section: the uncompressed length, the compression type,
// then the (here uncompressed) section stream.
inline std::vector<uint8_t> CompressionSection(uint32_t Length, uint8_t Kind, std::span<const uint8_t> Payload) {
  std::vector<uint8_t> Body;
  AppendRecord(Body, Length);
  Body.push_back(Kind);
  AppendBytes(Body, Payload);
  return SectionBytes(EFI_SECTION_COMPRESSION, Body);
}

}  // namespace fvtest
