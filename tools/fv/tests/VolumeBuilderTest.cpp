// The builder and the reader together: what goes into a volume comes back
// out unchanged, and the bytes in between are laid out as firmware expects
// them. Layout checks read the image bytes directly, not through the reader.
#include "FvTestSupport.h"
#include "fv/VolumeBuilder.h"
#include "fv/VolumeReader.h"

#include <gtest/gtest.h>

#include <string>

namespace fvtest {
namespace {

using fv::FileInput;
using fv::SectionInput;

// Builds volumes in memory with fv::BuildVolume, checks header and file bytes at computed offsets,
// then parses the same image with fv::FirmwareVolume and compares the result with the inputs.
// Offsets in the raw checks start from this length and move by the 8-byte file and 4-byte section
// alignment, so a mistake shared by builder and reader still shows. Parameterised suites vary
// block size, erase polarity, alignment, attributes and file size. The last suites check that
// unusable input is refused with std::invalid_argument, by BuildVolume or already by DriverFile.
constexpr size_t HeaderLength = 72;  // fixed header, one block-map entry, the zero entry

// std::span has no operator==, so the bytes go into a vector that EXPECT_EQ can compare and print.
std::vector<uint8_t> Copy(std::span<const uint8_t> Bytes) { return {Bytes.begin(), Bytes.end()}; }

// Only Data1 changes, so different numbers give different names, which BuildVolume insists on;
// number 0 gives FirstGuid itself.
EFI_GUID NumberedGuid(uint32_t Number) {
  EFI_GUID Guid = FirstGuid;
  Guid.Data1 += Number;
  return Guid;
}

TEST(VolumeRoundTrip, RawFilesComeBackByteForByteInTheirOrder) {
  // Sizes around the 8-byte file alignment and the 24-byte header.
  const std::vector<size_t> Sizes = {0, 1, 7, 8, 9, 23, 24, 25, 1000};
  std::vector<FileInput> Files;
  for (size_t Index = 0; Index < Sizes.size(); Index++) {
    Files.push_back(fv::RawFile(NumberedGuid(Index), Pattern(Sizes[Index], static_cast<uint8_t>(Index + 1))));
  }
  const fv::FirmwareVolume Volume(fv::BuildVolume(Files));

  // Stops the test on a wrong count, since the loop below indexes the reader's files by the
  // input's positions.
  ASSERT_EQ(Volume.Files().size(), Files.size());
  for (size_t Index = 0; Index < Files.size(); Index++) {
    const fv::File &File = Volume.Files()[Index];
    SCOPED_TRACE("file " + std::to_string(Index));
    EXPECT_TRUE(SameName(File.Name, Files[Index].Name));
    EXPECT_EQ(File.Type, EFI_FV_FILETYPE_RAW);
    EXPECT_EQ(Copy(File.Data), Files[Index].Data);
    // The empty file takes 24 bytes from 72 to 96, where the next one starts; that one, with a
    // single data byte, ends at 121, so the third starts at 128.
    EXPECT_EQ(File.Offset % 8, 0u);
    EXPECT_TRUE(File.Sections.empty());
    // Compares addresses: Find must return the element of Files() itself, not a copy or another
    // file.
    EXPECT_EQ(Volume.Find(Files[Index].Name), &File);
  }
  // No file was given this name, and a missing name yields null, not an exception.
  EXPECT_EQ(Volume.Find(SecondGuid), nullptr);
}

// One way to build the fixture's volume; Name is also the suffix of the generated test names.
struct LayoutCase {
  const char *Name;
  uint8_t ErasePolarity;
  uint32_t BlockSize;
};

// GoogleTest finds this overload by argument-dependent lookup; without it a failing case would be
// printed as the raw bytes of the struct.
void PrintTo(const LayoutCase &Case, std::ostream *Out) { *Out << Case.Name; }

// Three files: one without a data checksum, one with, and a driver.
class VolumeLayout : public ::testing::TestWithParam<LayoutCase> {
 protected:
  // Runs before each test of the suite and leaves the inputs in Files_ and the built volume in
  // Image_. The sizes 13 and 37 are not multiples of 8 once the 24-byte header is added, so a gap
  // follows each of the first two files.
  void SetUp() override {
    Files_.push_back(fv::RawFile(FirstGuid, Pattern(13)));
    Files_.push_back(fv::RawFile(SecondGuid, Pattern(37, 9)));
    Files_.back().Attributes = FFS_ATTRIB_CHECKSUM;
    Files_.push_back(fv::DriverFile(ThirdGuid, MinimalPeImage(0x91)));
    fv::VolumeOptions Options;
    Options.ErasePolarity = GetParam().ErasePolarity;
    Options.BlockSize = GetParam().BlockSize;
    Image_ = fv::BuildVolume(Files_, Options);
  }

  // Erased flash reads as all ones under polarity 1 and as all zeros under polarity 0.
  uint8_t Erased() const { return GetParam().ErasePolarity != 0 ? 0xFF : 0x00; }

  // Each file's header offset and size, found by walking the image from the
  // end of the volume header as firmware does.
  std::vector<std::pair<size_t, size_t>> Walk() const {
    // The number of steps comes from Files_, but each size comes from the image. A pad file would
    // be taken for one of the three, so the fixture's volume must stay unnamed and its files must
    // not ask for an alignment that needs padding.
    std::vector<std::pair<size_t, size_t>> Placed;
    size_t Offset = HeaderLength;
    for (size_t Index = 0; Index < Files_.size(); Index++) {
      const size_t Size = Size24(At<EFI_FFS_FILE_HEADER>(Image_, Offset).Size);
      Placed.emplace_back(Offset, Size);
      // Rounds up to the next multiple of 8: the first file ends at 72 + 37 = 109, so the second
      // starts at 112.
      Offset = (Offset + Size + 7) / 8 * 8;
    }
    return Placed;
  }

  std::vector<FileInput> Files_;
  std::vector<uint8_t> Image_;
};

// Reads the header fields from the raw image first and asks the reader only at the end.
TEST_P(VolumeLayout, HeaderCarriesSignatureChecksumAndAWholeNumberOfBlocks) {
  const auto Header = VolumeHeaderOf(Image_);
  const uint32_t BlockSize = GetParam().BlockSize;
  EXPECT_EQ(std::memcmp(&Image_[40], "_FVH", 4), 0);
  EXPECT_EQ(Header.Revision, 2);
  EXPECT_EQ(Header.HeaderLength, HeaderLength);
  // The checksum field is set so that the header's 16-bit words, block map included, add up to
  // zero. Changing any header field after that step breaks the sum.
  EXPECT_EQ(WordSum(std::span(Image_).first(HeaderLength)), 0);
  EXPECT_EQ(std::count(Image_.begin(), Image_.begin() + 16, 0), 16) << "zero vector";
  EXPECT_TRUE(SameName(Header.FileSystemGuid, EFI_FIRMWARE_FILE_SYSTEM2_GUID));
  EXPECT_EQ((Header.Attributes & EFI_FVB2_ERASE_POLARITY) != 0, GetParam().ErasePolarity != 0);
  // The fixture sets no volume name, so there is no extended header to point to.
  EXPECT_EQ(Header.ExtHeaderOffset, 0);

  EXPECT_EQ(Header.FvLength, Image_.size());
  EXPECT_EQ(Header.FvLength % BlockSize, 0u);
  // One block-map entry describes the whole volume: block count times block size must give
  // FvLength without a remainder.
  EXPECT_EQ(Header.BlockMap[0].NumBlocks, Header.FvLength / BlockSize);
  EXPECT_EQ(Header.BlockMap[0].Length, BlockSize);
  // The block map starts at 56 and its entries take 8 bytes, so the zero entry that ends it lies
  // at 64 and the header ends at 72.
  const auto Terminator = At<EFI_FV_BLOCK_MAP>(Image_, 64);
  EXPECT_EQ(Terminator.NumBlocks, 0u);
  EXPECT_EQ(Terminator.Length, 0u);
  // No more blocks than the files need.
  const auto [LastOffset, LastSize] = Walk().back();
  EXPECT_GE(Header.FvLength, LastOffset + LastSize);
  // The unused tail must be shorter than one block. With one-byte blocks it must therefore be
  // empty, so the volume ends right at the last file's last byte, without rounding up to 8.
  EXPECT_LT(Header.FvLength - (LastOffset + LastSize), BlockSize);

  const fv::FirmwareVolume Volume(Image_);
  EXPECT_EQ(Volume.ErasePolarity(), GetParam().ErasePolarity);
  EXPECT_EQ(Volume.Length(), Header.FvLength);
}

// Uses the offsets from Walk, so a wrong size in one file header also upsets the checks of the
// files after it.
TEST_P(VolumeLayout, FileHeadersCarryChecksumsAndTheValidStateInTheVolumesPolarity) {
  const auto Placed = Walk();
  // The three lowest state bits (header construction, header valid, data valid) are set once a
  // file is complete. Under polarity 1 a set bit is stored as 0, so 0x07 becomes its complement
  // 0xF8.
  const uint8_t ValidState = GetParam().ErasePolarity != 0 ? 0xF8 : 0x07;
  for (size_t Index = 0; Index < Files_.size(); Index++) {
    SCOPED_TRACE("file " + std::to_string(Index));
    const auto [Offset, Size] = Placed[Index];
    const auto Header = At<EFI_FFS_FILE_HEADER>(Image_, Offset);
    // The size in the header counts the header too, hence Size - 24 bytes of data.
    const auto Data = std::span(Image_).subspan(Offset + 24, Size - 24);
    EXPECT_EQ(Offset % 8, 0u);
    EXPECT_TRUE(SameName(Header.Name, Files_[Index].Name));
    EXPECT_EQ(Header.Type, Files_[Index].Type);
    EXPECT_EQ(Header.State, ValidState);
    EXPECT_EQ(FileHeaderSum(Image_, Offset, 24), 0);
    if ((Files_[Index].Attributes & FFS_ATTRIB_CHECKSUM) != 0) {
      // The sum is computed as int, so data adding up to 0x30 with a checksum of 0xD0 gives 0x100;
      // the cast drops the carry and leaves the zero that is wanted.
      EXPECT_EQ(static_cast<uint8_t>(ByteSum(Data) + Header.IntegrityCheck.Checksum.File), 0);
    } else {
      // Without the checksum attribute the field holds this fixed value, whatever the data is.
      EXPECT_EQ(Header.IntegrityCheck.Checksum.File, 0xAA);
    }
  }
  // The recorded size is exact: the bytes that align the next file belong to neither file.
  EXPECT_EQ(Placed[0].second, 24u + 13u);
  EXPECT_EQ(Placed[1].second, 24u + 37u);
}

// Walks the files in order, with End as the first byte after the previous one; the bytes from
// there to the next header are the gap.
TEST_P(VolumeLayout, GapsBetweenFilesAndTheFreeSpaceReadErased) {
  const auto Placed = Walk();
  size_t End = HeaderLength;
  for (const auto &[Offset, Size] : Placed) {
    for (size_t Gap = End; Gap < Offset; Gap++) {
      // After the first file these are bytes 109 to 111.
      EXPECT_EQ(Image_[Gap], Erased()) << "gap byte at " << Gap;
    }
    End = Offset + Size;
  }
  // Must hold before the count below, or the iterator range would run backwards and the
  // subtraction would wrap.
  ASSERT_LE(End, Image_.size());
  // An empty tail passes too, as with one-byte blocks, where both sides are 0.
  EXPECT_EQ(static_cast<size_t>(std::count(Image_.begin() + End, Image_.end(), Erased())), Image_.size() - End);
}

// Each case runs all three VolumeLayout tests. A block size of 3000 is no power of two, so
// rounding with a bit mask would fail there; a size of 1 leaves no free space.
INSTANTIATE_TEST_SUITE_P(PolarityAndBlockSize, VolumeLayout,
                         ::testing::Values(LayoutCase{"Polarity1Blocks4K", 1, 0x1000},
                                           LayoutCase{"Polarity0Blocks4K", 0, 0x1000},
                                           LayoutCase{"Polarity1OneByteBlocks", 1, 1},
                                           LayoutCase{"Polarity0Blocks512", 0, 512},
                                           LayoutCase{"Polarity1BlocksOf3000", 1, 3000},
                                           LayoutCase{"Polarity0Blocks64K", 0, 0x10000}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// Follows the name from the raw pad file to the reader, which must report it while leaving the pad
// out of Files().
TEST(VolumeExtendedHeader, NamesTheVolumeFromInsideAPadFileTheFileWalkStepsOver) {
  fv::VolumeOptions Options;
  Options.Name = VolumeGuid;
  const auto Image = fv::BuildVolume({fv::RawFile(FirstGuid, Pattern(10))}, Options);
  const auto Header = VolumeHeaderOf(Image);

  // A pad file right after the volume header holds the extended header.
  const auto Pad = At<EFI_FFS_FILE_HEADER>(Image, HeaderLength);
  EXPECT_EQ(Pad.Type, EFI_FV_FILETYPE_FFS_PAD);
  EXPECT_EQ(Size24(Pad.Size), 24u + sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER));
  EXPECT_EQ(FileHeaderSum(Image, HeaderLength, 24), 0);
  // The offset counts from the start of the volume: 72 + 24 = 96, right behind the pad file's
  // header. It is asserted because the next read uses it.
  ASSERT_EQ(Header.ExtHeaderOffset, HeaderLength + 24);
  const auto Extended = At<EFI_FIRMWARE_VOLUME_EXT_HEADER>(Image, Header.ExtHeaderOffset);
  EXPECT_TRUE(SameName(Extended.FvName, VolumeGuid));
  EXPECT_EQ(Extended.ExtHeaderSize, sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER));

  const fv::FirmwareVolume Volume(Image);
  ASSERT_TRUE(Volume.Name().has_value());
  EXPECT_TRUE(SameName(*Volume.Name(), VolumeGuid));
  ASSERT_EQ(Volume.Files().size(), 1u);
  // The extended header ends at 96 + 20 = 116, so the first listed file starts at (116 + 7) / 8 *
  // 8 = 120.
  EXPECT_EQ(Volume.Files()[0].Offset, (Header.ExtHeaderOffset + Extended.ExtHeaderSize + 7) / 8 * 8);
  EXPECT_EQ(Copy(Volume.Files()[0].Data), Pattern(10));
}

// The counterpart of the named volume: no pad file is inserted, so the first file directly follows
// the header.
TEST(VolumeExtendedHeader, IsAbsentUnlessTheVolumeIsNamed) {
  const auto Image = fv::BuildVolume({fv::RawFile(FirstGuid, Pattern(10))});
  EXPECT_EQ(VolumeHeaderOf(Image).ExtHeaderOffset, 0);
  const fv::FirmwareVolume Volume(Image);
  EXPECT_FALSE(Volume.Name().has_value());
  ASSERT_EQ(Volume.Files().size(), 1u);
  EXPECT_EQ(Volume.Files()[0].Offset, HeaderLength);
}

// Checks the sections twice, as the reader splits them and as raw headers in the file's data,
// where offsets count from the end of the file header.
TEST(VolumeSections, ADriverHoldsADependencyOfTrueAndItsPeImage) {
  const auto Pe = MinimalPeImage(0x123);
  const fv::FirmwareVolume Volume(fv::BuildVolume({fv::DriverFile(SecondGuid, Pe)}));
  const fv::File *Driver = Volume.Find(SecondGuid);
  ASSERT_NE(Driver, nullptr);
  EXPECT_EQ(Driver->Type, EFI_FV_FILETYPE_DRIVER);
  ASSERT_EQ(Driver->Sections.size(), 2u);
  EXPECT_EQ(Driver->Sections[0].Type, EFI_SECTION_DXE_DEPEX);
  EXPECT_EQ(Driver->Sections[0].Offset, 0u);
  EXPECT_EQ(Copy(Driver->Sections[0].Data), (std::vector<uint8_t>{EFI_DEP_TRUE, EFI_DEP_END}));
  EXPECT_EQ(Driver->Sections[1].Type, EFI_SECTION_PE32);
  EXPECT_EQ(Driver->Sections[1].Offset, 8u);  // the 6-byte depex section, then 4-byte alignment
  EXPECT_EQ(Copy(Driver->Sections[1].Data), Pe);

  // The raw section headers, as the dispatcher reads them from the file's data.
  const auto Depex = At<EFI_COMMON_SECTION_HEADER>(Driver->Data, 0);
  // A section's size counts its own 4-byte header: 4 + 2 opcode bytes. The alignment bytes after
  // it are left out.
  EXPECT_EQ(Size24(Depex.Size), 6u);
  EXPECT_EQ(Depex.Type, EFI_SECTION_DXE_DEPEX);
  const auto Image = At<EFI_COMMON_SECTION_HEADER>(Driver->Data, 8);
  EXPECT_EQ(Size24(Image.Size), 4u + Pe.size());
  EXPECT_EQ(Image.Type, EFI_SECTION_PE32);
  // Nothing is added after the last section; only the start of a following section is aligned.
  EXPECT_EQ(Driver->Data.size(), 8u + 4u + Pe.size());
}

// Data lengths 1, 2, 0, 5 and 8 leave different remainders modulo 4, and the empty section must
// still be listed.
TEST(VolumeSections, FreeformSectionsStartFourByteAlignedAndKeepTheirBytes) {
  const std::vector<SectionInput> Sections = {{EFI_SECTION_RAW, Pattern(1)},
                                             {EFI_SECTION_USER_INTERFACE, Pattern(2, 3)},
                                             {EFI_SECTION_RAW, {}},
                                             {EFI_SECTION_FREEFORM_SUBTYPE_GUID, Pattern(5, 7)},
                                             {EFI_SECTION_VERSION, Pattern(8, 11)}};
  const fv::FirmwareVolume Volume(fv::BuildVolume({fv::FreeformFile(FirstGuid, Sections)}));
  const fv::File *File = Volume.Find(FirstGuid);
  ASSERT_NE(File, nullptr);
  EXPECT_EQ(File->Type, EFI_FV_FILETYPE_FREEFORM);
  ASSERT_EQ(File->Sections.size(), Sections.size());
  size_t Expected = 0;
  for (size_t Index = 0; Index < Sections.size(); Index++) {
    SCOPED_TRACE("section " + std::to_string(Index));
    EXPECT_EQ(File->Sections[Index].Offset, Expected);
    EXPECT_EQ(File->Sections[Index].Type, Sections[Index].Type);
    EXPECT_EQ(Copy(File->Sections[Index].Data), Sections[Index].Data);
    // Adds the 4-byte header and the data, then rounds up to 4. The five sections start at 0, 8,
    // 16, 20 and 32; the empty one at 16 takes up just its header.
    Expected = (Expected + 4 + Sections[Index].Data.size() + 3) / 4 * 4;
  }
}

// Bits is the alignment as the file header stores it, Exponent the same alignment as a power of
// two, as the reader reports it.
struct AlignmentCase {
  const char *Name;
  EFI_FFS_FILE_ATTRIBUTES Bits;  // FFS_ATTRIB_DATA_ALIGNMENT and FFS_ATTRIB_DATA_ALIGNMENT_2
  uint32_t Exponent;
};

void PrintTo(const AlignmentCase &Case, std::ostream *Out) { *Out << Case.Name; }

class DataAlignment : public ::testing::TestWithParam<AlignmentCase> {};

// Checks the placement, the exponent reported for the file, and that the volume itself claims
// enough alignment.
TEST_P(DataAlignment, PlacesTheDataOnTheBoundaryAndReportsItAsAPowerOfTwo) {
  FileInput Aligned = fv::RawFile(SecondGuid, Pattern(100, 5));
  Aligned.Attributes = GetParam().Bits;
  // A file before it leaves the next free offset off every boundary above 8.
  const auto Image = fv::BuildVolume({fv::RawFile(FirstGuid, Pattern(5)), Aligned, fv::RawFile(ThirdGuid, Pattern(3))});
  const fv::FirmwareVolume Volume(Image);

  const fv::File *File = Volume.Find(SecondGuid);
  ASSERT_NE(File, nullptr);
  const uint64_t Boundary = uint64_t{1} << GetParam().Exponent;
  // The boundary applies to the data, not the header: for 512-byte alignment, data at 512 means a
  // header at 488.
  EXPECT_EQ((File->Offset + File->HeaderSize) % Boundary, 0u);
  EXPECT_EQ(File->Attributes & EFI_FV_FILE_ATTRIB_ALIGNMENT, GetParam().Exponent);
  EXPECT_EQ(Copy(File->Data), Pattern(100, 5));
  // The volume's alignment exponent sits in bits 16 to 20 of its attributes. It may be larger than
  // this file needs, but a smaller one would let the volume be placed where the file's data is
  // misaligned.
  EXPECT_GE((Volume.Attributes() & EFI_FVB2_ALIGNMENT) >> 16, GetParam().Exponent);
  // Only the pad in front is left out of the listing.
  ASSERT_EQ(Volume.Files().size(), 3u);
  EXPECT_EQ(Copy(Volume.Find(ThirdGuid)->Data), Pattern(3));
}

// Bits 3 to 5 select 16, 128 or 512 bytes, 4 KiB or 64 KiB for the values 1, 2, 3, 5 and 7. With
// 0x02 set the exponent is 17 plus that value, so 0x1A, holding 3, gives 20.
INSTANTIATE_TEST_SUITE_P(Boundaries, DataAlignment,
                         ::testing::Values(AlignmentCase{"Bytes16", 0x08, 4}, AlignmentCase{"Bytes128", 0x10, 7},
                                           AlignmentCase{"Bytes512", 0x18, 9}, AlignmentCase{"KiB4", 0x28, 12},
                                           AlignmentCase{"KiB64", 0x38, 16}, AlignmentCase{"KiB128", 0x02, 17},
                                           AlignmentCase{"MiB1", 0x1A, 20}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// Three different encodings meet here: the attributes in the file header, those of the volume, and
// the ones the reader derives from both.
struct FileAttributesCase {
  const char *Name;
  EFI_FFS_FILE_ATTRIBUTES Ffs;
  EFI_FVB_ATTRIBUTES_2 Volume;
  EFI_FV_FILE_ATTRIBUTES Expected;
};

void PrintTo(const FileAttributesCase &Case, std::ostream *Out) { *Out << Case.Name; }

class ReportedFileAttributes : public ::testing::TestWithParam<FileAttributesCase> {};

TEST_P(ReportedFileAttributes, FollowTheFileAndTheVolume) {
  FileInput File = fv::RawFile(FirstGuid, Pattern(4));
  File.Attributes = GetParam().Ffs;
  fv::VolumeOptions Options;
  Options.Attributes = GetParam().Volume;
  const fv::FirmwareVolume Volume(fv::BuildVolume({File}, Options));
  ASSERT_EQ(Volume.Files().size(), 1u);
  EXPECT_EQ(Volume.Files()[0].Attributes, GetParam().Expected);
}

// The memory-mapped bit comes from the volume alone, as the last case shows by clearing it there;
// the fixed bit comes from the file.
INSTANTIATE_TEST_SUITE_P(
    Bits, ReportedFileAttributes,
    ::testing::Values(
        FileAttributesCase{"Plain", 0, fv::DefaultVolumeAttributes, EFI_FV_FILE_ATTRIB_MEMORY_MAPPED},
        FileAttributesCase{"Fixed", FFS_ATTRIB_FIXED, fv::DefaultVolumeAttributes,
                           EFI_FV_FILE_ATTRIB_FIXED | EFI_FV_FILE_ATTRIB_MEMORY_MAPPED},
        FileAttributesCase{"ChecksumIsNotReported", FFS_ATTRIB_CHECKSUM, fv::DefaultVolumeAttributes,
                           EFI_FV_FILE_ATTRIB_MEMORY_MAPPED},
        FileAttributesCase{"NotMemoryMapped", FFS_ATTRIB_FIXED, fv::DefaultVolumeAttributes & ~EFI_FVB2_MEMORY_MAPPED,
                           EFI_FV_FILE_ATTRIB_FIXED}),
    [](const auto &Info) { return std::string(Info.param.Name); });

struct SizeCase {
  const char *Name;
  size_t DataSize;
  bool Large;
};

void PrintTo(const SizeCase &Case, std::ostream *Out) { *Out << Case.Name; }

class FileSize : public ::testing::TestWithParam<SizeCase> {};

// A size above 24 bits needs the longer header, and one such file makes the whole volume FFS3. The
// small file behind it shows that the reader steps over the large one by its full size.
TEST_P(FileSize, SixteenMiBAndMoreTakesTheLargeHeaderInAnFfs3Volume) {
  const auto Contents = Pattern(GetParam().DataSize, 3);
  const auto Image = fv::BuildVolume({fv::RawFile(FirstGuid, Contents), fv::RawFile(SecondGuid, Pattern(9))});
  // The longer header type serves both cases, but in a small file its ExtendedSize overlaps the
  // data, so that field is read only when Large is set.
  const auto Header = At<EFI_FFS_FILE_HEADER2>(Image, HeaderLength);
  const bool Large = GetParam().Large;
  EXPECT_TRUE(SameName(VolumeHeaderOf(Image).FileSystemGuid,
                       Large ? EFI_FIRMWARE_FILE_SYSTEM3_GUID : EFI_FIRMWARE_FILE_SYSTEM2_GUID));
  EXPECT_EQ((Header.Attributes & FFS_ATTRIB_LARGE_FILE) != 0, Large);
  const size_t HeaderSize = Large ? 32 : 24;
  if (Large) {
    // A large file leaves the 24-bit size at zero and puts the total, with its 32-byte header, in
    // ExtendedSize.
    EXPECT_EQ(Size24(Header.Size), 0u);
    EXPECT_EQ(Header.ExtendedSize, HeaderSize + Contents.size());
  } else {
    EXPECT_EQ(Size24(Header.Size), HeaderSize + Contents.size());
  }
  EXPECT_EQ(FileHeaderSum(Image, HeaderLength, HeaderSize), 0);

  const fv::FirmwareVolume Volume(Image);
  const fv::File *File = Volume.Find(FirstGuid);
  ASSERT_NE(File, nullptr);
  EXPECT_EQ(File->HeaderSize, HeaderSize);
  // The size is compared first because std::equal reads as many bytes from Contents as File->Data
  // has. EXPECT_TRUE also avoids printing 16 MiB on a failure.
  EXPECT_TRUE(File->Data.size() == Contents.size() &&
              std::equal(File->Data.begin(), File->Data.end(), Contents.begin()));
  ASSERT_NE(Volume.Find(SecondGuid), nullptr);
  EXPECT_EQ(Copy(Volume.Find(SecondGuid)->Data), Pattern(9));
}

// 0xFFFFFF is the largest 24-bit value, and the first case reaches it exactly with its 24-byte
// header. One more data byte would make 0x1000000, so the second case gets the 32-byte header and
// an ExtendedSize of 0x1000008.
INSTANTIATE_TEST_SUITE_P(AroundSixteenMiB, FileSize,
                         ::testing::Values(SizeCase{"OneByteShort", 0xFFFFFF - 24, false},
                                           SizeCase{"Exactly16MiB", 0x1000000 - 24, true}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// Inputs for one BuildVolume call that must throw; the cases about options leave Files empty, and
// the cases about files keep the default options.
struct RefusalCase {
  const char *Name;
  std::vector<FileInput> Files;
  fv::VolumeOptions Options;
};

void PrintTo(const RefusalCase &Case, std::ostream *Out) { *Out << Case.Name; }

class BuilderRefuses : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(BuilderRefuses, WhatCannotBeStored) {
  EXPECT_THROW(fv::BuildVolume(GetParam().Files, GetParam().Options), std::invalid_argument);
}

// Takes the file by value and returns the changed copy, so a case can be written as one
// expression. Change is a plain function pointer, so the lambdas passed here cannot capture.
FileInput With(FileInput File, void (*Change)(FileInput &)) {
  Change(File);
  return File;
}

// Starts from the default options, so a case names just the setting it spoils.
fv::VolumeOptions Options(void (*Change)(fv::VolumeOptions &)) {
  fv::VolumeOptions Result;
  Change(Result);
  return Result;
}

// An attribute of 0x3A asks for exponent 17 + 7 = 24, one step above the 8 MiB that exponent 23
// gives. The large-file bit is refused as input because the builder derives it from the size. A
// file may carry data or sections, not both, and a raw file no sections.
INSTANTIATE_TEST_SUITE_P(
    Cases, BuilderRefuses,
    ::testing::Values(
        RefusalCase{"DuplicateNames", {fv::RawFile(FirstGuid, Pattern(3)), fv::RawFile(FirstGuid, Pattern(4))}, {}},
        RefusalCase{"FileTypeZero", {With(fv::RawFile(FirstGuid, {}), [](FileInput &F) { F.Type = 0; })}, {}},
        RefusalCase{"PadFile",
                    {With(fv::RawFile(FirstGuid, {}), [](FileInput &F) { F.Type = EFI_FV_FILETYPE_FFS_PAD; })},
                    {}},
        RefusalCase{"LargeFileAttribute",
                    {With(fv::RawFile(FirstGuid, {}), [](FileInput &F) { F.Attributes = FFS_ATTRIB_LARGE_FILE; })},
                    {}},
        RefusalCase{"AlignmentOf16MiB",
                    {With(fv::RawFile(FirstGuid, {}), [](FileInput &F) { F.Attributes = 0x3A; })},
                    {}},
        RefusalCase{"DataAndSections",
                    {With(fv::FreeformFile(FirstGuid, {{EFI_SECTION_RAW, {1}}}), [](FileInput &F) { F.Data = {2}; })},
                    {}},
        RefusalCase{"RawFileWithSections",
                    {With(fv::FreeformFile(FirstGuid, {{EFI_SECTION_RAW, {1}}}),
                          [](FileInput &F) { F.Type = EFI_FV_FILETYPE_RAW; })},
                    {}},
        RefusalCase{"SectionTypeZero", {fv::FreeformFile(FirstGuid, {{EFI_SECTION_ALL, {1}}})}, {}},
        RefusalCase{"BlockSizeZero", {}, Options([](fv::VolumeOptions &O) { O.BlockSize = 0; })},
        RefusalCase{"ErasePolarityTwo", {}, Options([](fv::VolumeOptions &O) { O.ErasePolarity = 2; })}),
    [](const auto &Info) { return std::string(Info.param.Name); });

struct PeCase {
  const char *Name;
  std::vector<uint8_t> Image;
};

void PrintTo(const PeCase &Case, std::ostream *Out) { *Out << Case.Name; }

class DriverImage : public ::testing::TestWithParam<PeCase> {};

// The exception comes from DriverFile itself, before any volume is built.
TEST_P(DriverImage, WithoutMzAndPeSignaturesIsRefused) {
  EXPECT_THROW(fv::DriverFile(FirstGuid, GetParam().Image), std::invalid_argument);
}

// Changes a fresh minimal image, so each case keeps the remaining bytes as they were.
std::vector<uint8_t> PeWith(void (*Change)(std::vector<uint8_t> &)) {
  auto Image = MinimalPeImage();
  Change(Image);
  return Image;
}

// The little-endian field at 0x3C gives the PE signature's position, and the bytes 0xFE, 0x01 make
// it 0x1FE. Cut to 0x1FF bytes, the image still holds one of the four signature bytes, so checking
// only that the offset lies inside the image would not be enough.
INSTANTIATE_TEST_SUITE_P(
    Images, DriverImage,
    ::testing::Values(PeCase{"Empty", {}}, PeCase{"NoMz", Pattern(0x200)},
                      PeCase{"OnlyADosHeaderStart", {'M', 'Z', 0, 0}},
                      PeCase{"PeOffsetPastTheEnd",
                             PeWith([](std::vector<uint8_t> &I) { I[0x3C] = 0xFE; I[0x3D] = 0x01; })},
                      PeCase{"PeOffsetAtTheVeryEnd",
                             PeWith([](std::vector<uint8_t> &I) { I[0x3C] = 0xFE; I[0x3D] = 0x01; I.resize(0x1FF); })},
                      PeCase{"WrongSignature", PeWith([](std::vector<uint8_t> &I) { I[0x81] = 'X'; })}),
    [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace fvtest
