// Flash images with every kind of layer, built section by section from the
// layout (FvTestSupport.h) with the volume builder for the volumes: an
// image as a vendor ships it, for the image tool's tests and the fuzzer's
// seed.
#pragma once

#include "FvTestSupport.h"
#include "fv/EfiCompression.h"
#include "fv/FirmwareFile.h"
#include "fv/FlashImage.h"
#include "fv/Lzma.h"
#include "fv/VolumeBuilder.h"

#include <cstdint>
#include <vector>

namespace fvtest {

inline constexpr EFI_GUID FourthGuid = {0x44444444, 0x0004, 0x0004, {0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47}};
inline constexpr EFI_GUID FifthGuid = {0x55555555, 0x0005, 0x0005, {0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57}};
inline constexpr EFI_GUID InnerVolumeName = {0x1AAE1AAE, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
// A GUID no decoder knows.
inline constexpr EFI_GUID UnknownCodecGuid = {0xC0DEC0DE, 0xAAAA, 0xBBBB, {0xCC, 0xCC, 0xDD, 0xDD, 0xEE, 0xEE, 0xFF, 0xFF}};

// A file whose data is given as stored (a section stream built here).
inline fv::FileInput StoredFile(const EFI_GUID &Name, EFI_FV_FILETYPE Type, std::vector<uint8_t> Data,
                                EFI_FFS_FILE_ATTRIBUTES Attributes = 0) {
  fv::FileInput File;
  File.Name = Name;
  File.Type = Type;
  File.Attributes = Attributes;
  File.Data = std::move(Data);
  return File;
}

// A small named volume with one RAW file, room to spare in its one block.
inline std::vector<uint8_t> InnerVolume(uint8_t ErasePolarity = 1) {
  fv::VolumeOptions Options;
  Options.Name = InnerVolumeName;
  Options.ErasePolarity = ErasePolarity;
  return fv::BuildVolume({fv::RawFile(FirstGuid, Pattern(300, 3))}, Options);
}

inline std::vector<uint8_t> LzmaSection(const std::vector<uint8_t> &Stream) {
  return GuidDefinedSection(fv::LZMA_CUSTOM_DECOMPRESS_GUID, EFI_GUIDED_SECTION_PROCESSING_REQUIRED, {},
                            fv::LzmaEncode(Stream, 1));
}

inline std::vector<uint8_t> Crc32Section(const std::vector<uint8_t> &Stream) {
  const uint32_t Crc = fv::Crc32(Stream);
  const std::vector<uint8_t> Extra = {static_cast<uint8_t>(Crc), static_cast<uint8_t>(Crc >> 8),
                                      static_cast<uint8_t>(Crc >> 16), static_cast<uint8_t>(Crc >> 24)};
  return GuidDefinedSection(EFI_CRC32_GUIDED_SECTION_EXTRACTION_GUID, EFI_GUIDED_SECTION_AUTH_STATUS_VALID, Extra,
                            Stream);
}

inline std::vector<uint8_t> Uncompressed(const std::vector<uint8_t> &Stream) {
  return CompressionSection(static_cast<uint32_t>(Stream.size()), EFI_NOT_COMPRESSED, Stream);
}

inline std::vector<uint8_t> EfiCompressed(const std::vector<uint8_t> &Stream) {
  return CompressionSection(static_cast<uint32_t>(Stream.size()), EFI_STANDARD_COMPRESSION, fv::EfiCompress(Stream));
}

// The stream of a firmware-volume image file: the volume behind Wrap's layer.
template <typename WrapFunction>
std::vector<uint8_t> WrappedVolumeStream(WrapFunction Wrap, const std::vector<uint8_t> &Volume) {
  return SectionStream({Wrap(SectionStream({SectionBytes(EFI_SECTION_RAW, Pattern(20, 9)),
                                            SectionBytes(EFI_SECTION_FIRMWARE_VOLUME_IMAGE, Volume)}))});
}

// The top volume: a RAW file, a firmware-volume image file whose volume
// lies in an LZMA section, then a FREEFORM file with an uncompressed
// compression section and a CRC32 section, and a driver-like file with a
// user-interface name and a dependency expression.
inline std::vector<uint8_t> OuterVolume(const std::vector<uint8_t> &Inner = InnerVolume(),
                                        std::vector<fv::FileInput> After = {}) {
  std::vector<fv::FileInput> Files = {
      fv::RawFile(ThirdGuid, Pattern(100, 7)),
      StoredFile(SecondGuid, EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, WrappedVolumeStream(LzmaSection, Inner)),
      StoredFile(FourthGuid, EFI_FV_FILETYPE_FREEFORM,
                 SectionStream({Uncompressed(SectionStream({SectionBytes(EFI_SECTION_RAW, Pattern(50, 1))})),
                                Crc32Section(SectionStream({SectionBytes(EFI_SECTION_RAW, Pattern(60, 2))}))})),
      StoredFile(FifthGuid, EFI_FV_FILETYPE_DRIVER,
                 SectionStream({SectionBytes(EFI_SECTION_DXE_DEPEX, std::vector<uint8_t>{EFI_DEP_TRUE, EFI_DEP_END}),
                                SectionBytes(EFI_SECTION_PE32, MinimalPeImage()),
                                SectionBytes(EFI_SECTION_USER_INTERFACE, fv::UserInterfaceData("Sample"))})),
  };
  for (auto &File : After) {
    Files.push_back(std::move(File));
  }
  fv::VolumeOptions Options;
  Options.BlockSize = 0x1000;
  return fv::BuildVolume(Files, Options);
}

// 4 KiB of erased flash (holding a stray "_FVH" that starts no volume), the
// top volume, and a second volume of one RAW file.
inline std::vector<uint8_t> FlashWith(const std::vector<uint8_t> &Outer) {
  std::vector<uint8_t> Image(0x1000, 0xFF);
  std::memcpy(&Image[0x100 + 40], "_FVH", 4);
  AppendBytes(Image, Outer);
  AppendBytes(Image, fv::BuildVolume({fv::RawFile(FifthGuid, Pattern(64, 5))}));
  return Image;
}

inline std::vector<uint8_t> SampleFlash() { return FlashWith(OuterVolume()); }

inline constexpr EFI_GUID HolderGuid = {0x40140140, 0x0140, 0x0140, {0x01, 0x40, 0x01, 0x40, 0x01, 0x40, 0x01, 0x40}};
inline constexpr EFI_GUID UsedSizeVolumeName = {0x05ED05ED, 0x5555, 0x6666, {0x77, 0x77, 0x88, 0x88, 0x99, 0x99, 0xAA, 0xAA}};

// A named volume whose extended header also gives its used size, as vendors'
// build tools write it.
inline std::vector<uint8_t> UsedSizeVolume() {
  fv::VolumeOptions Options;
  Options.Name = UsedSizeVolumeName;
  Options.UsedSizeEntry = true;
  return fv::BuildVolume({fv::RawFile(ThirdGuid, Pattern(200, 8))}, Options);
}

// The sample image with one more file in its top volume: a firmware-volume
// image file whose volume (3, with its used size) lies in an EFI-compressed
// section, as many vendors' DXE volumes do.
inline std::vector<uint8_t> EfiCompressedFlash() {
  return FlashWith(OuterVolume(InnerVolume(), {StoredFile(HolderGuid, EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE,
                                                          WrappedVolumeStream(EfiCompressed, UsedSizeVolume()))}));
}

// Bytes that no compressor shortens much (a linear congruential sequence).
inline std::vector<uint8_t> Noise(size_t Size, uint32_t Seed = 1) {
  std::vector<uint8_t> Bytes(Size);
  for (auto &Byte : Bytes) {
    Seed = Seed * 1103515245U + 12345U;
    Byte = static_cast<uint8_t>(Seed >> 16);
  }
  return Bytes;
}

// A RAW firmware file on its own, as insert takes it.
inline std::vector<uint8_t> RawFfs(const EFI_GUID &Name, size_t Size, uint8_t Seed = 11) {
  return fv::EncodeFile(Name, EFI_FV_FILETYPE_RAW, FFS_ATTRIB_CHECKSUM, Pattern(Size, Seed), 1, false);
}

inline constexpr EFI_GUID NewFileGuid = {0x0E110E11, 0x0E11, 0x0E11, {0x0E, 0x11, 0x0E, 0x11, 0x0E, 0x11, 0x0E, 0x11}};

}  // namespace fvtest
