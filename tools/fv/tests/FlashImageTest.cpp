// A whole flash image read through every layer: volumes found among other
// bytes, numbered depth first, files and their sections listed with what
// they hold, encapsulations opened (LZMA, uncompressed, CRC32, stored as
// they are) or named when they cannot be, and every damaged layer refused
// with the place and the reason.
#include "ImageFixtures.h"
#include "fv/Ffs.h"
#include "fv/FlashImage.h"
#include "fv/Guid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

namespace fvtest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(FlashImage, FindsTheVolumesAmongOtherBytesAndNumbersThemDepthFirst) {
  const fv::FlashImage Image(SampleFlash());
  ASSERT_EQ(Image.Volumes().size(), 2u);
  EXPECT_EQ(Image.Volumes()[0].Offset, 0x1000u);
  const auto All = Image.AllVolumes();
  ASSERT_EQ(All.size(), 3u);
  for (unsigned Number = 1; Number <= 3; Number++) {
    EXPECT_EQ(All[Number - 1]->Number, Number);
    EXPECT_EQ(Image.FindVolume(Number), All[Number - 1]);
  }
  // The volume inside the LZMA section is the second, by its name as well.
  ASSERT_TRUE(All[1]->Volume->Name().has_value());
  EXPECT_EQ(Image.FindVolume(InnerVolumeName), All[1]);
  ASSERT_EQ(All[1]->Files.size(), 1u);
  EXPECT_TRUE(SameName(All[1]->Files[0].Entry.Name, FirstGuid));
  EXPECT_EQ(Image.FindVolume(4), nullptr);
}

TEST(FlashImage, ListsEveryLayerWithWhatItHolds) {
  const std::string Listing = fv::FlashImage(SampleFlash()).Listing();
  for (const std::string Line : {
           "gap at 0x0, 0x1000 bytes in no volume\n",
           "volume 1 at 0x1000: FFS2, 0x1000 bytes, ",
           "  file A1B2C3D4-E5F6-0718-293A-4B5C6D7E8F90 FIRMWARE_VOLUME_IMAGE at 0xC8, ",
           "    section GUID_DEFINED at 0x0, ",
           ": EE4E5898-3914-4259-9D6E-DC7BD79403CF LZMA, ",
           "      section RAW at 0x0, 0x18 bytes\n",
           "      section FIRMWARE_VOLUME_IMAGE at 0x18, 0x1004 bytes\n",
           "        volume 2: FFS2, 0x1000 bytes, ",
           "name 1AAE1AAE-1111-2222-3333-444455556666",
           "          file 11111111-2222-3333-4444-555555555555 RAW at 0x78, 0x144 bytes\n",
           "    section COMPRESSION at 0x0, 0x3F bytes: not compressed\n",
           "      section RAW at 0x0, 0x36 bytes\n",
           ": FC1BCDB0-7D31-49AA-936A-A4600D9DD083 CRC32 0x",
           "  file 55555555-0005-0005-5051-525354555657 DRIVER \"Sample\" at ",
           "    section DXE_DEPEX at 0x0, 0x6 bytes: TRUE END\n",
           "    section USER_INTERFACE at ",
           ": \"Sample\"\n",
           "volume 3 at 0x2000: FFS2, 0x1000 bytes, ",
       }) {
    EXPECT_THAT(Listing, HasSubstr(Line));
  }
}

// A pad file is a file of the volume as any reader of flash shows it: listed
// in its place, between the files around it, with its size.
TEST(FlashImage, ListsPadFilesInTheirPlace) {
  fv::FileInput Aligned = fv::RawFile(SecondGuid, Pattern(40, 4));
  Aligned.Attributes = 0x38;  // data aligned to 64 KiB: a pad file goes in front
  fv::VolumeOptions Options;
  Options.BlockSize = 0x10000;
  const auto Volume = fv::BuildVolume({fv::RawFile(FirstGuid, Pattern(40, 3)), Aligned}, Options);
  const fv::FlashImage Image(Volume);
  ASSERT_EQ(Image.Volumes()[0].PadFiles.size(), 1u);
  const auto &Pad = Image.Volumes()[0].PadFiles[0];
  const auto &Second = Image.Volumes()[0].Files[1].Entry;
  EXPECT_EQ(Pad.Offset + Pad.HeaderSize + Pad.Data.size(), Second.Offset);
  const std::string Listing = Image.Listing();
  const auto First = Listing.find("  file 11111111-2222-3333-4444-555555555555 RAW at 0x48, 0x40 bytes\n");
  char Line[64];
  std::snprintf(Line, sizeof(Line), "  pad file at 0x88, 0x%zX bytes\n", Second.Offset - 0x88);
  const auto PadLine = Listing.find(Line);
  const auto SecondLine = Listing.find("  file A1B2C3D4-E5F6-0718-293A-4B5C6D7E8F90 RAW at ");
  ASSERT_NE(First, std::string::npos) << Listing;
  ASSERT_NE(PadLine, std::string::npos) << Listing;
  ASSERT_NE(SecondLine, std::string::npos) << Listing;
  EXPECT_LT(First, PadLine);
  EXPECT_LT(PadLine, SecondLine);
}

TEST(FlashImage, NamesTheLayersItCannotOpenAndReadsOn) {
  const auto Closed = SectionStream({SectionBytes(EFI_SECTION_RAW, Pattern(8))});
  const auto Outer = OuterVolume(InnerVolume(),
                                 {StoredFile(NewFileGuid, EFI_FV_FILETYPE_FREEFORM,
                                             SectionStream({CompressionSection(99, 2, Closed),
                                                            GuidDefinedSection(UnknownCodecGuid,
                                                                               EFI_GUIDED_SECTION_PROCESSING_REQUIRED,
                                                                               {}, Closed),
                                                            GuidDefinedSection(UnknownCodecGuid, 0, {}, Closed)}))});
  const fv::FlashImage Image(FlashWith(Outer));
  const std::string Listing = Image.Listing();
  EXPECT_THAT(Listing, HasSubstr("compression type 2 to 0x63 bytes, not opened"));
  EXPECT_THAT(Listing, HasSubstr("C0DEC0DE-AAAA-BBBB-CCCC-DDDDEEEEFFFF, not opened"));
  EXPECT_THAT(Listing, HasSubstr("C0DEC0DE-AAAA-BBBB-CCCC-DDDDEEEEFFFF data stored as it is"));
  const auto &File = Image.Volumes()[0].Files.back();
  ASSERT_EQ(File.Sections.size(), 3u);
  EXPECT_FALSE(File.Sections[0].Opened);
  EXPECT_THAT(File.Sections[0].NotOpened, HasSubstr("compression type 2, which the PI specification does not define"));
  EXPECT_FALSE(File.Sections[1].Opened);
  EXPECT_TRUE(File.Sections[2].Opened);
  EXPECT_EQ(File.Sections[2].Children.size(), 1u);
}

TEST(FlashImage, OpensEfiCompressedSectionsAndShowsTheUsedSize) {
  const fv::FlashImage Image(EfiCompressedFlash());
  const auto *Volume = Image.FindVolume(UsedSizeVolumeName);
  ASSERT_NE(Volume, nullptr);
  EXPECT_EQ(Volume->Number, 3u);
  ASSERT_EQ(Volume->Files.size(), 1u);
  EXPECT_TRUE(SameName(Volume->Files[0].Entry.Name, ThirdGuid));
  const auto &Section = Image.Volumes()[0].Files.back().Sections[0];
  EXPECT_EQ(Section.Type, EFI_SECTION_COMPRESSION);
  EXPECT_EQ(Section.CompressionType, EFI_STANDARD_COMPRESSION);
  const std::string Listing = Image.Listing();
  EXPECT_THAT(Listing, HasSubstr(": EFI standard compression, 0x"));
  const auto Inner = SectionStream({SectionBytes(EFI_SECTION_RAW, Pattern(20, 9)),
                                    SectionBytes(EFI_SECTION_FIRMWARE_VOLUME_IMAGE, UsedSizeVolume())});
  EXPECT_EQ(std::vector<uint8_t>(Section.Stream.begin(), Section.Stream.end()), Inner);
  char Expanded[48];
  std::snprintf(Expanded, sizeof(Expanded), " bytes compressed from 0x%zX\n", Inner.size());
  EXPECT_THAT(Listing, HasSubstr(Expanded));
  const size_t Free = Volume->Volume->FreeSpaceOffset();
  char Used[32];
  std::snprintf(Used, sizeof(Used), "used size 0x%zX\n", Free);
  EXPECT_THAT(Listing, HasSubstr(Used));
  EXPECT_THAT(Listing, Not(HasSubstr("not true")));
}

TEST(FlashImage, SaysWhenAUsedSizeIsNotTrue) {
  auto Stale = UsedSizeVolume();
  const auto Field = fv::UsedSizeField(Stale);
  ASSERT_TRUE(Field.has_value());
  const uint32_t Used = 0x80;  // inside the first file
  std::memcpy(Stale.data() + *Field, &Used, sizeof(Used));
  const std::string Listing = fv::FlashImage(Stale).Listing();
  EXPECT_THAT(Listing, HasSubstr("used size 0x80 (not true: its files end at 0x"));
}

TEST(FlashImage, NamesAVolumeOfAnotherFileSystemWithoutOpeningIt) {
  auto Volume = fv::BuildVolume({fv::RawFile(FirstGuid, Pattern(16))});
  auto Header = VolumeHeaderOf(Volume);
  Header.FileSystemGuid = UnknownCodecGuid;
  Store(Volume, 0, Header);
  ResealVolumeHeader(Volume);
  const fv::FlashImage Image(Volume);
  EXPECT_FALSE(Image.Volumes()[0].Volume.has_value());
  EXPECT_THAT(Image.Listing(), HasSubstr("volume 1 at 0x0: file system C0DEC0DE-AAAA-BBBB-CCCC-DDDDEEEEFFFF, 0x1000 "
                                         "bytes, not a firmware file system (not opened)"));
}

struct DamageCase {
  const char *Name;
  std::vector<uint8_t> (*Build)();
  fv::ReadLimits Limits;
  const char *Reason;
};

void PrintTo(const DamageCase &Case, std::ostream *Out) { *Out << Case.Name; }

class FlashImageRefuses : public ::testing::TestWithParam<DamageCase> {};

TEST_P(FlashImageRefuses, ADamagedLayerWithThePlaceAndTheReason) {
  try {
    const fv::FlashImage Image(GetParam().Build(), GetParam().Limits);
    FAIL() << "read";
  } catch (const fv::FormatError &Error) {
    EXPECT_THAT(Error.what(), HasSubstr("malformed flash image"));
    EXPECT_THAT(Error.what(), HasSubstr(GetParam().Reason));
  }
}

std::vector<uint8_t> WithFileStream(std::vector<uint8_t> Stream) {
  return FlashWith(OuterVolume(InnerVolume(), {StoredFile(NewFileGuid, EFI_FV_FILETYPE_FREEFORM, std::move(Stream))}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlashImageRefuses,
    ::testing::Values(
        DamageCase{"NoVolume", [] { return Pattern(0x3000); }, {}, "no firmware volume in its 12288 bytes"},
        DamageCase{"DamagedHeaderOnABlockBoundary",
                   [] {
                     auto Image = SampleFlash();
                     Image[0x1000 + 50] ^= 1;  // the checksum
                     return Image;
                   },
                   {},
                   "the volume header at 0x1000: the header checksum is wrong"},
        DamageCase{"VolumeCutShort",
                   [] {
                     auto Image = SampleFlash();
                     Image.resize(0x1800);
                     return Image;
                   },
                   {},
                   "the volume header at 0x1000: volume length 0x1000 is shorter than its header or runs past the 0x800 bytes"},
        DamageCase{"CorruptLzmaStream",
                   [] {
                     auto Stream = LzmaSection(SectionStream({SectionBytes(EFI_SECTION_RAW, Pattern(3000))}));
                     Stream.resize(Stream.size() - 200);
                     Stream[0] = static_cast<uint8_t>(Stream.size());
                     Stream[1] = static_cast<uint8_t>(Stream.size() >> 8);
                     return WithFileStream(Stream);
                   },
                   {},
                   "LZMA): malformed LZMA stream: it ends after"},
        DamageCase{"WrongCrc32",
                   [] {
                     auto Section = Crc32Section(SectionStream({SectionBytes(EFI_SECTION_RAW, Pattern(40))}));
                     Section[24] ^= 0xFF;
                     return WithFileStream(Section);
                   },
                   {},
                   "the CRC32 of its data is"},
        DamageCase{"CompressionLengthWrong",
                   [] {
                     const auto Inner = SectionStream({SectionBytes(EFI_SECTION_RAW, Pattern(40))});
                     return WithFileStream(CompressionSection(41, EFI_NOT_COMPRESSED, Inner));
                   },
                   {},
                   "gives 41 bytes as its length, but holds 44"},
        DamageCase{"GuidDataOffsetOutside",
                   [] {
                     auto Section = GuidDefinedSection(UnknownCodecGuid, 0, {}, Pattern(8));
                     Section[20] = 0xFF;  // DataOffset past the section
                     return WithFileStream(Section);
                   },
                   {},
                   "its data offset 255 lies outside 24 to 32"},
        DamageCase{"SectionPastItsStream",
                   [] {
                     auto Inner = SectionStream({SectionBytes(EFI_SECTION_RAW, Pattern(40))});
                     Inner[0] = 0x80;
                     return WithFileStream(Uncompressed(Inner));
                   },
                   {},
                   "runs past the end of the section"},
        DamageCase{"NestedVolumeDamaged",
                   [] {
                     auto Inner = InnerVolume();
                     Inner[32] ^= 1;  // FvLength, under the checksum
                     return FlashWith(OuterVolume(Inner));
                   },
                   {},
                   "FIRMWARE_VOLUME_IMAGE section at 0x18: the header checksum is wrong"},
        DamageCase{"CorruptEfiCompressedData",
                   [] {
                     auto Section = EfiCompressed(SectionStream({SectionBytes(EFI_SECTION_RAW, Pattern(3000))}));
                     Section.resize(Section.size() - 20);
                     Section[0] = static_cast<uint8_t>(Section.size());  // the section's size
                     Section[1] = static_cast<uint8_t>(Section.size() >> 8);
                     return WithFileStream(Section);
                   },
                   {},
                   "(EFI standard compression): malformed EFI-compressed data: its header gives"},
        DamageCase{"EfiCompressedLengthWrong",
                   [] {
                     const auto Inner = SectionStream({SectionBytes(EFI_SECTION_RAW, Pattern(40))});
                     return WithFileStream(CompressionSection(41, EFI_STANDARD_COMPRESSION, fv::EfiCompress(Inner)));
                   },
                   {},
                   "gives 41 bytes as its length, and its EFI-compressed data expands to 44"},
        DamageCase{"NestedTooDeep", SampleFlash, {uint64_t{1} << 30, 2}, "nest deeper than 2 levels"},
        DamageCase{"ExpandsTooFar", SampleFlash, {100, 16}, "more than the 100 allowed"},
        DamageCase{"EfiCompressedExpandsTooFar", EfiCompressedFlash, {0x1100, 16},
                   "(EFI standard compression): malformed EFI-compressed data: it would expand to"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST(FlashImage, ComputesTheCrc32OfUefi) {
  const std::string Text = "123456789";
  EXPECT_EQ(fv::Crc32({reinterpret_cast<const uint8_t *>(Text.data()), Text.size()}), 0xCBF43926u);
}

}  // namespace
}  // namespace fvtest
