// Firmware files on their own (".ffs"): encoded with the header checksum,
// the data checksum, the size in the small or the large header and State in
// the erase polarity given, read back with every check a volume makes, and
// refused when the bytes are not exactly one well-formed file.
#include "FvTestSupport.h"
#include "fv/Ffs.h"
#include "fv/FirmwareFile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fvtest {
namespace {

using ::testing::HasSubstr;

TEST(FirmwareFile, EncodesTheHeaderAsTheLayoutGivesIt) {
  const auto Data = SectionStream({SectionBytes(EFI_SECTION_RAW, Pattern(10))});
  for (uint8_t Polarity : {0, 1}) {
    const auto File = fv::EncodeFile(FirstGuid, EFI_FV_FILETYPE_FREEFORM, FFS_ATTRIB_CHECKSUM, Data, Polarity, false);
    ASSERT_EQ(File.size(), 24 + Data.size());
    const auto Header = At<EFI_FFS_FILE_HEADER>(File, 0);
    EXPECT_TRUE(SameName(Header.Name, FirstGuid));
    EXPECT_EQ(Header.Type, EFI_FV_FILETYPE_FREEFORM);
    EXPECT_EQ(Size24(Header.Size), File.size());
    EXPECT_EQ(FileHeaderSum(File, 0, 24), 0);
    EXPECT_EQ(static_cast<uint8_t>(ByteSum(Data) + Header.IntegrityCheck.Checksum.File), 0);
    // Header construction, header valid and data valid set, nothing else.
    EXPECT_EQ(Header.State, Polarity != 0 ? 0xF8 : 0x07);
    const auto Read = fv::ReadFirmwareFile(File, Polarity);
    EXPECT_EQ(Read.Data.size(), Data.size());
    ASSERT_EQ(Read.Sections.size(), 1u);
    EXPECT_EQ(std::vector<uint8_t>(Read.Sections[0].Data.begin(), Read.Sections[0].Data.end()), Pattern(10));
  }
}

TEST(FirmwareFile, UsesTheLargeHeaderFrom16MiBAndOnlyWhereAllowed) {
  const std::vector<uint8_t> Data(0x1000000, 0x5A);
  EXPECT_THROW(fv::EncodeFile(FirstGuid, EFI_FV_FILETYPE_RAW, 0, Data, 1, false), std::invalid_argument);
  const auto File = fv::EncodeFile(FirstGuid, EFI_FV_FILETYPE_RAW, 0, Data, 1, true);
  const auto Header = At<EFI_FFS_FILE_HEADER2>(File, 0);
  EXPECT_NE(Header.Attributes & FFS_ATTRIB_LARGE_FILE, 0);
  EXPECT_EQ(Size24(Header.Size), 0u);
  EXPECT_EQ(Header.ExtendedSize, 32 + Data.size());
  EXPECT_EQ(fv::ReadFirmwareFile(File).Data.size(), Data.size());
}

TEST(FirmwareFile, ChangesOnlyTheStateForTheOtherPolarity) {
  const auto File = fv::EncodeFile(FirstGuid, EFI_FV_FILETYPE_RAW, 0, Pattern(33), 1, false);
  const auto Other = fv::WithErasePolarity(File, 1, 0);
  ASSERT_EQ(Other.size(), File.size());
  for (size_t Index = 0; Index < File.size(); Index++) {
    if (Index != offsetof(EFI_FFS_FILE_HEADER, State)) {
      EXPECT_EQ(Other[Index], File[Index]) << Index;
    }
  }
  EXPECT_NO_THROW(fv::ReadFirmwareFile(Other, 0));
  EXPECT_THROW(fv::ReadFirmwareFile(Other, 1), fv::FormatError);
  EXPECT_EQ(fv::WithErasePolarity(Other, 0, 1), File);
}

TEST(FirmwareFile, UserInterfaceAndVersionTextsAreUcs2WithTheirNul) {
  EXPECT_EQ(fv::UserInterfaceData("Ab"), (std::vector<uint8_t>{'A', 0, 'b', 0, 0, 0}));
  EXPECT_EQ(fv::VersionData(0x0102, "1"), (std::vector<uint8_t>{0x02, 0x01, '1', 0, 0, 0}));
  EXPECT_THROW(fv::UserInterfaceData("caf\xC3\xA9"), std::invalid_argument);
}

struct DamageCase {
  const char *Name;
  void (*Damage)(std::vector<uint8_t> &File);
  const char *Reason;
};

void PrintTo(const DamageCase &Case, std::ostream *Out) { *Out << Case.Name; }

class FirmwareFileRefuses : public ::testing::TestWithParam<DamageCase> {};

TEST_P(FirmwareFileRefuses, BytesThatAreNotExactlyOneGoodFile) {
  auto File = fv::EncodeFile(FirstGuid, EFI_FV_FILETYPE_FREEFORM, FFS_ATTRIB_CHECKSUM,
                             SectionStream({SectionBytes(EFI_SECTION_RAW, Pattern(40))}), 1, false);
  GetParam().Damage(File);
  try {
    fv::ReadFirmwareFile(File);
    FAIL() << "read";
  } catch (const fv::FormatError &Error) {
    EXPECT_THAT(Error.what(), HasSubstr("malformed firmware file"));
    EXPECT_THAT(Error.what(), HasSubstr(GetParam().Reason));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FirmwareFileRefuses,
    ::testing::Values(
        DamageCase{"TooShort", [](auto &File) { File.resize(10); }, "too few for a file header"},
        DamageCase{"HeaderChecksum", [](auto &File) { File[0] ^= 1; }, "header checksum is wrong"},
        DamageCase{"DataChecksum", [](auto &File) { File.back() ^= 1; }, "data checksum is wrong"},
        DamageCase{"SizeBeyondTheBytes", [](auto &File) { File.pop_back(); }, "its header gives"},
        DamageCase{"BytesAfterTheFile", [](auto &File) { File.insert(File.end(), 8, 0x00); }, "not exactly one file"},
        DamageCase{"SectionRunsPastTheFile",
                   [](auto &File) {
                     File[24] = 0xF0;
                     File[offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck) + 1] =
                         static_cast<uint8_t>(File[offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck) + 1] + 44 - 0xF0);
                   },
                   "runs past the end of the file"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace fvtest
