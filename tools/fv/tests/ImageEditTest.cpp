// Files inserted into a volume of a flash image, at the top or nested, read
// back exactly; every layer around the volume rebuilt (the image reads back
// through all of them, the files after a grown file moved and intact, the
// rest of the image unchanged); and every change that cannot be made refused
// with the reason, leaving nothing half done.
#include "ImageFixtures.h"
#include "fv/Ffs.h"
#include "fv/FirmwareFile.h"
#include "fv/FlashImage.h"
#include "fv/Guid.h"
#include "fv/ImageEdit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace fvtest {
namespace {

using ::testing::HasSubstr;

using FileList = std::vector<std::vector<uint8_t>>;
const fv::InsertOptions Fast{0};
constexpr EFI_GUID OtherNewFileGuid = {0x0E220E22, 0x0E22, 0x0E22, {0x0E, 0x22, 0x0E, 0x22, 0x0E, 0x22, 0x0E, 0x22}};

// Every file of every volume, by volume number and name, as stored.
std::map<std::pair<unsigned, std::string>, std::vector<uint8_t>> FilesOf(const fv::FlashImage &Image) {
  std::map<std::pair<unsigned, std::string>, std::vector<uint8_t>> Files;
  for (const auto *Volume : Image.AllVolumes()) {
    for (const auto &File : Volume->Files) {
      const auto Bytes = Volume->Bytes.subspan(File.Entry.Offset, File.Entry.HeaderSize + File.Entry.Data.size());
      Files[{Volume->Number, fv::FormatGuid(File.Entry.Name)}] = {Bytes.begin(), Bytes.end()};
    }
  }
  return Files;
}

// The files of the image before and after, but those the change touched.
void ExpectUntouchedBut(const fv::FlashImage &Before, const fv::FlashImage &After,
                        const std::vector<std::pair<unsigned, EFI_GUID>> &Changed) {
  auto Old = FilesOf(Before);
  auto New = FilesOf(After);
  for (const auto &[Volume, Name] : Changed) {
    Old.erase({Volume, fv::FormatGuid(Name)});
    New.erase({Volume, fv::FormatGuid(Name)});
  }
  EXPECT_EQ(Old, New);
}

struct TargetCase {
  const char *Name;
  std::vector<uint8_t> (*Build)();
  unsigned Volume;
  // The files around the target whose bytes change: those that hold it.
  std::vector<std::pair<unsigned, EFI_GUID>> Containers;
};

void PrintTo(const TargetCase &Case, std::ostream *Out) { *Out << Case.Name; }

class InsertInto : public ::testing::TestWithParam<TargetCase> {};

TEST_P(InsertInto, ReadsTheFilesBackExactlyAndLeavesTheRestAsItWas) {
  const fv::FlashImage Before(GetParam().Build());
  const auto First = RawFfs(NewFileGuid, 700);
  const auto Second = fv::EncodeFile(OtherNewFileGuid, EFI_FV_FILETYPE_FREEFORM,
                                     FFS_ATTRIB_CHECKSUM | *fv::DataAlignmentAttributes(128),
                                     SectionStream({SectionBytes(EFI_SECTION_RAW, Pattern(90, 4))}), 1, false);
  const fv::FlashImage After(fv::InsertFiles(Before, GetParam().Volume, {First, Second}, Fast));
  EXPECT_EQ(fv::ExtractFile(After, NewFileGuid, GetParam().Volume), First);
  EXPECT_EQ(fv::ExtractFile(After, OtherNewFileGuid, GetParam().Volume), Second);
  const auto *Target = After.FindVolume(GetParam().Volume);
  ASSERT_NE(Target, nullptr);
  const auto &Placed = Target->Files[Target->Files.size() - 1].Entry;
  EXPECT_EQ((Placed.Offset + Placed.HeaderSize) % 128, 0u) << "the data alignment the file asks for";
  EXPECT_EQ(Target->Volume->Length(), Before.FindVolume(GetParam().Volume)->Volume->Length());
  EXPECT_EQ(After.Bytes().size(), Before.Bytes().size());
  auto Changed = GetParam().Containers;
  Changed.emplace_back(GetParam().Volume, NewFileGuid);
  Changed.emplace_back(GetParam().Volume, OtherNewFileGuid);
  ExpectUntouchedBut(Before, After, Changed);
}

std::vector<uint8_t> InCrc32Section() {
  return FlashWith(OuterVolume(InnerVolume(), {StoredFile(NewFileGuid, EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE,
                                                          WrappedVolumeStream(Crc32Section, InnerVolume(0)))}));
}

// The inner volume has the room; the outer file keeps its size.
std::vector<uint8_t> InUncompressedSection() {
  return FlashWith(OuterVolume(InnerVolume(), {StoredFile(FirstGuid, EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE,
                                                          WrappedVolumeStream(Uncompressed, InnerVolume()))}));
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, InsertInto,
    ::testing::Values(
        TargetCase{"TopVolume", SampleFlash, 3, {}},
        TargetCase{"InsideAnLzmaSection", SampleFlash, 2, {{1, SecondGuid}}},
        // The second inner volume (erase polarity 0) is volume 3, in the file after the driver.
        TargetCase{"InsideACrc32SectionWithTheOtherErasePolarity", InCrc32Section, 3, {{1, NewFileGuid}}},
        TargetCase{"InsideAnUncompressedSection", InUncompressedSection, 3, {{1, FirstGuid}}},
        TargetCase{"InsideAnEfiCompressedSection", EfiCompressedFlash, 3, {{1, HolderGuid}}}),
    [](const auto &Info) { return std::string(Info.param.Name); });

uint32_t UsedSizeOf(const fv::ImageVolume &Volume) {
  const auto Field = fv::UsedSizeField(Volume.Bytes);
  EXPECT_TRUE(Field.has_value()) << "volume " << Volume.Number << " gives no used size";
  return Field ? At<uint32_t>(Volume.Bytes, *Field) : 0;
}

// The volume inside the EFI-compressed section gets the files, the section
// stays EFI-compressed, and each rebuilt volume that gives its used size
// gives the new one: the target, and a top volume whose later files moved.
TEST(ImageEdit, RecompressesEfiSectionsAndKeepsUsedSizesTrue) {
  fv::VolumeOptions Named;
  Named.Name = VolumeGuid;
  Named.UsedSizeEntry = true;
  const auto Outer = fv::BuildVolume(
      {StoredFile(HolderGuid, EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, WrappedVolumeStream(EfiCompressed, UsedSizeVolume())),
       fv::RawFile(FourthGuid, Pattern(64))},
      Named);
  const fv::FlashImage Before(Outer);
  ASSERT_EQ(UsedSizeOf(*Before.FindVolume(1)), Before.FindVolume(1)->Volume->FreeSpaceOffset());
  ASSERT_EQ(UsedSizeOf(*Before.FindVolume(2)), Before.FindVolume(2)->Volume->FreeSpaceOffset());
  const auto Added = fv::EncodeFile(NewFileGuid, EFI_FV_FILETYPE_RAW, 0, Noise(1500), 1, false);
  const fv::FlashImage After(fv::InsertFiles(Before, 2, {Added}, Fast));
  EXPECT_EQ(fv::ExtractFile(After, NewFileGuid, 2), Added);
  const auto &Holder = After.Volumes()[0].Files[0];
  ASSERT_EQ(Holder.Sections.size(), 1u);
  EXPECT_EQ(Holder.Sections[0].CompressionType, EFI_STANDARD_COMPRESSION);
  for (unsigned Number : {1u, 2u}) {
    const auto *Volume = After.FindVolume(Number);
    EXPECT_EQ(UsedSizeOf(*Volume), Volume->Volume->FreeSpaceOffset()) << "volume " << Number;
    EXPECT_GT(UsedSizeOf(*Volume), UsedSizeOf(*Before.FindVolume(Number))) << "volume " << Number;
  }
  EXPECT_THAT(After.Listing(), ::testing::Not(HasSubstr("not true")));
}

// A pad file with a data checksum around the extended header gets its
// checksum anew with the used size.
TEST(ImageEdit, MendsTheChecksumOfThePadFileAroundTheUsedSize) {
  auto Volume = UsedSizeVolume();
  const size_t Pad = 0x48;  // the pad file after the 72-byte volume header
  Volume[Pad + offsetof(EFI_FFS_FILE_HEADER, Attributes)] |= FFS_ATTRIB_CHECKSUM;
  ResealFileHeader(Volume, Pad);
  const auto PadHeader = At<EFI_FFS_FILE_HEADER>(Volume, Pad);
  Volume[Pad + offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck) + 1] =
      static_cast<uint8_t>(-ByteSum(std::span(Volume).subspan(Pad + 24, Size24(PadHeader.Size) - 24)));
  const fv::FlashImage Before(Volume);
  const fv::FlashImage After(fv::InsertFiles(Before, 1, {RawFfs(NewFileGuid, 100)}, Fast));
  EXPECT_EQ(UsedSizeOf(After.Volumes()[0]), After.Volumes()[0].Volume->FreeSpaceOffset());
  EXPECT_GT(UsedSizeOf(After.Volumes()[0]), UsedSizeOf(Before.Volumes()[0]));
  // Firmware walks the files from after the extended header, so the reader
  // does not check that pad file: its bytes are checked here.
  const auto Bytes = After.Volumes()[0].Bytes;
  EXPECT_EQ(ByteSum(Bytes.subspan(Pad + 24, Size24(PadHeader.Size) - 24)) +
                Bytes[Pad + offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck) + 1] & 0xFF,
            0);
}

TEST(ImageEdit, MovesTheFilesAfterAGrownFileAndKeepsTheirAlignment) {
  const auto Aligned = StoredFile(NewFileGuid, EFI_FV_FILETYPE_FREEFORM,
                                  SectionStream({SectionBytes(EFI_SECTION_RAW, Pattern(33))}),
                                  *fv::DataAlignmentAttributes(512));
  const fv::FlashImage Before(FlashWith(OuterVolume(InnerVolume(), {Aligned})));
  // Data the LZMA section does not compress away: the section and its file grow.
  const auto Big = fv::EncodeFile(SecondGuid, EFI_FV_FILETYPE_RAW, 0, Noise(1500), 1, false);
  const fv::FlashImage After(fv::InsertFiles(Before, 2, {Big}, Fast));
  const auto &OldFiles = Before.Volumes()[0].Files;
  const auto &NewFiles = After.Volumes()[0].Files;
  ASSERT_EQ(NewFiles.size(), OldFiles.size());
  EXPECT_GT(NewFiles[1].Entry.Data.size(), OldFiles[1].Entry.Data.size() + 1000);
  EXPECT_GT(NewFiles[2].Entry.Offset, OldFiles[2].Entry.Offset);
  const auto &Moved = NewFiles.back().Entry;
  EXPECT_TRUE(SameName(Moved.Name, NewFileGuid));
  EXPECT_EQ((Moved.Offset + Moved.HeaderSize) % 512, 0u);
  EXPECT_LT(After.Volumes()[0].Volume->Length() - After.Volumes()[0].Volume->FreeSpaceOffset(),
            Before.Volumes()[0].Volume->Length() - Before.Volumes()[0].Volume->FreeSpaceOffset());
  ExpectUntouchedBut(Before, After, {{1, SecondGuid}, {2, SecondGuid}});
}

// A boot volume: a file, then the volume top file ending the volume, with a
// pad file filling the space between them.
std::vector<uint8_t> BootVolume() {
  auto Volume = fv::BuildVolume({fv::RawFile(FirstGuid, Pattern(40))});
  const auto Top = fv::EncodeFile(EFI_FFS_VOLUME_TOP_FILE_GUID, EFI_FV_FILETYPE_RAW, 0, Pattern(0x100, 0x77), 1, false);
  const size_t TopAt = Volume.size() - Top.size();
  const size_t PadAt = fv::AlignUp(72 + 24 + 40, 8);
  const auto Pad = fv::EncodeFile(EFI_GUID{}, EFI_FV_FILETYPE_FFS_PAD, 0,
                                  std::vector<uint8_t>(TopAt - PadAt - 24, 0xFF), 1, false);
  std::copy(Pad.begin(), Pad.end(), Volume.begin() + static_cast<std::ptrdiff_t>(PadAt));
  std::copy(Top.begin(), Top.end(), Volume.begin() + static_cast<std::ptrdiff_t>(TopAt));
  return Volume;
}

TEST(ImageEdit, PutsNewFilesBeforeTheVolumeTopFileWhichKeepsItsPlace) {
  const fv::FlashImage Before(BootVolume());
  const auto &OldTop = Before.Volumes()[0].Files.back().Entry;
  ASSERT_TRUE(SameName(OldTop.Name, EFI_FFS_VOLUME_TOP_FILE_GUID));
  const fv::FlashImage After(fv::InsertFiles(Before, 1, {RawFfs(NewFileGuid, 500)}, Fast));
  const auto &Files = After.Volumes()[0].Files;
  ASSERT_EQ(Files.size(), 3u);
  EXPECT_TRUE(SameName(Files[1].Entry.Name, NewFileGuid));
  EXPECT_EQ(Files[2].Entry.Offset, OldTop.Offset);
  EXPECT_EQ(fv::ExtractFile(After, EFI_FFS_VOLUME_TOP_FILE_GUID), fv::ExtractFile(Before, EFI_FFS_VOLUME_TOP_FILE_GUID));
  try {
    fv::InsertFiles(Before, 1, {RawFfs(NewFileGuid, 0xF00)}, Fast);
    FAIL() << "inserted";
  } catch (const fv::EditError &Error) {
    EXPECT_THAT(Error.what(), HasSubstr("where the volume top file begins"));
  }
  // A file that leaves 8 bytes before the top file: too few for a pad file.
  const size_t Room = fv::FreeBytes(Before.Volumes()[0]);
  try {
    fv::InsertFiles(Before, 1, {RawFfs(NewFileGuid, Room - 8 - 24)}, Fast);
    FAIL() << "inserted";
  } catch (const fv::EditError &Error) {
    EXPECT_THAT(Error.what(), HasSubstr("too few for the pad file"));
  }
}

TEST(ImageEdit, KeepsTheAlignmentAVolumeImageAsksForWhenItsSectionMovesOrRefuses) {
  // A file whose stream holds the LZMA-wrapped volume, then (at a 16-byte
  // boundary, behind a RAW section that puts it there) a volume image whose
  // volume asks for 16-byte alignment.
  const auto Aligned = fv::BuildVolume({StoredFile(FourthGuid, EFI_FV_FILETYPE_FREEFORM,
                                                   SectionStream({SectionBytes(EFI_SECTION_RAW, Pattern(5))}),
                                                   *fv::DataAlignmentAttributes(16))});
  ASSERT_EQ(VolumeHeaderOf(Aligned).Attributes & EFI_FVB2_ALIGNMENT, EFI_FVB2_ALIGNMENT_16);
  const auto Lzma = WrappedVolumeStream(LzmaSection, InnerVolume());
  const size_t Padding = (16 - (fv::AlignUp(Lzma.size(), 4) + 4 + 4) % 16) % 16;
  const auto Stream = SectionStream({Lzma, SectionBytes(EFI_SECTION_RAW, std::vector<uint8_t>(Padding, 0)),
                                     SectionBytes(EFI_SECTION_FIRMWARE_VOLUME_IMAGE, Aligned)});
  const fv::FlashImage Before(
      FlashWith(OuterVolume(InnerVolume(0), {StoredFile(NewFileGuid, EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, Stream)})));
  // Volume 3 is the LZMA-wrapped one in the new file; volume 4 the aligned one.
  const auto *Target = Before.FindVolume(3);
  ASSERT_NE(Target, nullptr);
  ASSERT_FALSE(Target->Volume->ErasePolarity() == 0) << "volume 3 is not the wrapped inner volume";
  bool Refused = false;
  for (size_t Size : {1500, 1501, 1502, 1503, 1504, 1505, 1506, 1507}) {
    try {
      const fv::FlashImage After(fv::InsertFiles(Before, 3, {fv::EncodeFile(OtherNewFileGuid, EFI_FV_FILETYPE_RAW, 0,
                                                                            Noise(Size, 7), 1, false)},
                                                 Fast));
      const auto *Moved = After.FindVolume(4);
      const auto *Holder = &After.Volumes()[0].Files.back().Entry;
      ASSERT_TRUE(SameName(Holder->Name, NewFileGuid));
      EXPECT_EQ((Moved->Bytes.data() - Holder->Data.data()) % 16, 0) << "size " << Size;
    } catch (const fv::EditError &Error) {
      EXPECT_THAT(Error.what(), HasSubstr("loses the 16-byte alignment it asks for"));
      Refused = true;
    }
  }
  EXPECT_TRUE(Refused) << "every size moved the aligned volume by a multiple of 16";
}

TEST(ImageEdit, RefusesToRebuildTheVolumeTopFile) {
  fv::VolumeOptions Options;
  Options.BlockSize = 0x4000;
  auto Volume = fv::BuildVolume({fv::RawFile(FirstGuid, Pattern(40))}, Options);
  const auto Top = fv::EncodeFile(EFI_FFS_VOLUME_TOP_FILE_GUID, EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, 0,
                                  WrappedVolumeStream(LzmaSection, InnerVolume()), 1, false);
  const size_t TopAt = fv::AlignUp(Volume.size() - Top.size() - 7, 8);
  ASSERT_LE(TopAt + Top.size(), Volume.size());
  Volume.resize(TopAt + Top.size());
  const size_t PadAt = fv::AlignUp(72 + 24 + 40, 8);
  const auto Pad = fv::EncodeFile(EFI_GUID{}, EFI_FV_FILETYPE_FFS_PAD, 0,
                                  std::vector<uint8_t>(TopAt - PadAt - 24, 0xFF), 1, false);
  std::copy(Pad.begin(), Pad.end(), Volume.begin() + static_cast<std::ptrdiff_t>(PadAt));
  std::copy(Top.begin(), Top.end(), Volume.begin() + static_cast<std::ptrdiff_t>(TopAt));
  auto Header = VolumeHeaderOf(Volume);
  Header.FvLength = Volume.size();
  Header.BlockMap[0] = {1, static_cast<UINT32>(Volume.size())};
  Store(Volume, 0, Header);
  ResealVolumeHeader(Volume);
  const fv::FlashImage Image(Volume);
  try {
    fv::InsertFiles(Image, 2, {fv::EncodeFile(OtherNewFileGuid, EFI_FV_FILETYPE_RAW, 0, Noise(1500), 1, false)}, Fast);
    FAIL() << "inserted";
  } catch (const fv::EditError &Error) {
    EXPECT_THAT(Error.what(), HasSubstr("the volume top file of volume 1 would change size"));
  }
}

struct RefusalCase {
  const char *Name;
  std::vector<uint8_t> (*Build)();
  unsigned Volume;
  std::vector<std::vector<uint8_t>> (*Files)();
  const char *Reason;
};

void PrintTo(const RefusalCase &Case, std::ostream *Out) { *Out << Case.Name; }

class InsertRefuses : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(InsertRefuses, WhatCannotBeDoneWithTheReason) {
  const fv::FlashImage Image(GetParam().Build());
  try {
    fv::InsertFiles(Image, GetParam().Volume, GetParam().Files(), Fast);
    FAIL() << "inserted";
  } catch (const fv::EditError &Error) {
    EXPECT_THAT(Error.what(), HasSubstr(GetParam().Reason));
  }
}

// A small file in the large header's form, as only FFS3 volumes hold it.
std::vector<uint8_t> LargeHeaderFfs() {
  EFI_FFS_FILE_HEADER2 Header{};
  Header.Name = NewFileGuid;
  Header.Type = EFI_FV_FILETYPE_RAW;
  Header.Attributes = FFS_ATTRIB_LARGE_FILE;
  Header.ExtendedSize = sizeof(Header) + 16;
  std::vector<uint8_t> File;
  AppendRecord(File, Header);
  File[offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck)] = static_cast<uint8_t>(-ByteSum(File));
  File[offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck) + 1] = FFS_FIXED_CHECKSUM;
  File[offsetof(EFI_FFS_FILE_HEADER, State)] = static_cast<uint8_t>(~0x07);
  AppendBytes(File, Pattern(16));
  return File;
}

std::vector<uint8_t> WithPeimAfterTheVolumeFile() {
  return FlashWith(OuterVolume(InnerVolume(), {StoredFile(NewFileGuid, EFI_FV_FILETYPE_PEIM,
                                                          SectionStream({SectionBytes(EFI_SECTION_RAW, Pattern(8))}))}));
}

std::vector<uint8_t> OtherFileSystem() {
  auto Volume = fv::BuildVolume({fv::RawFile(FirstGuid, Pattern(16))});
  auto Header = VolumeHeaderOf(Volume);
  Header.FileSystemGuid = UnknownCodecGuid;
  Store(Volume, 0, Header);
  ResealVolumeHeader(Volume);
  return Volume;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InsertRefuses,
    ::testing::Values(
        RefusalCase{"DoesNotFit", SampleFlash, 3, [] { return FileList{RawFfs(NewFileGuid, 0x1000)}; },
                    "does not fit in volume 3: it would end at"},
        RefusalCase{"NestedDoesNotFit", SampleFlash, 2, [] { return FileList{RawFfs(NewFileGuid, 0xE40)}; },
                    "does not fit in volume 2"},
        RefusalCase{"NameTaken", SampleFlash, 2, [] { return FileList{RawFfs(FirstGuid, 10)}; },
                    "volume 2 holds a file named 11111111-2222-3333-4444-555555555555 already"},
        RefusalCase{"TwoOfOneName", SampleFlash, 3,
                    [] { return FileList{RawFfs(NewFileGuid, 10), RawFfs(NewFileGuid, 20)}; },
                    "two of the files to insert are named"},
        RefusalCase{"NoSuchVolume", SampleFlash, 9, [] { return FileList{RawFfs(NewFileGuid, 10)}; },
                    "the image has no volume 9 (it has 3)"},
        RefusalCase{"AnotherFileSystem", OtherFileSystem, 1, [] { return FileList{RawFfs(NewFileGuid, 10)}; },
                    "no firmware file system this tool writes"},
        RefusalCase{"LargeHeaderIntoFfs2", SampleFlash, 3, [] { return FileList{LargeHeaderFfs()}; },
                    "has a large file header, which only an FFS3 volume holds, and volume 3 is FFS2"},
        RefusalCase{"APeimWouldMove", WithPeimAfterTheVolumeFile, 2,
                    [] { return FileList{fv::EncodeFile(SecondGuid, EFI_FV_FILETYPE_RAW, 0, Noise(1500), 1, false)}; },
                    "(PEIM) in volume 1 would move from"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST(ImageEdit, RefusesAFileThatIsNotWellFormed) {
  auto File = RawFfs(NewFileGuid, 40);
  File.back() ^= 1;
  EXPECT_THROW(fv::InsertFiles(fv::FlashImage(SampleFlash()), 3, {File}, Fast), fv::FormatError);
}

TEST(ImageEdit, ExtractsOnlyAFileItCanNameUniquely) {
  const fv::FlashImage Image(SampleFlash());
  EXPECT_EQ(fv::ReadFirmwareFile(fv::ExtractFile(Image, FirstGuid)).Data.size(), 300u);
  // FifthGuid names the driver in volume 1 and the RAW file in volume 3.
  EXPECT_EQ(fv::ReadFirmwareFile(fv::ExtractFile(Image, FifthGuid, 3)).Type, EFI_FV_FILETYPE_RAW);
  try {
    fv::ExtractFile(Image, FifthGuid);
    FAIL() << "extracted";
  } catch (const fv::EditError &Error) {
    EXPECT_THAT(Error.what(), HasSubstr("volumes 1, 3 each hold a file named"));
  }
  EXPECT_THROW(fv::ExtractFile(Image, NewFileGuid), fv::EditError);
  EXPECT_THROW(fv::ExtractFile(Image, FirstGuid, 1), fv::EditError);
}

}  // namespace
}  // namespace fvtest
