// The fvbuild command line as the QEMU harness drives it: options, files in
// command-line order, the listing, and exit status 2 with a message naming
// the argument or file for usage errors, unreadable inputs and malformed
// images.
#include "FvTestSupport.h"
#include "ScratchDirectory.h"
#include "fv/Fvbuild.h"
#include "fv/Guid.h"
#include "fv/VolumeReader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace fvtest {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

const std::string First = "11111111-2222-3333-4444-555555555555";
const std::string Second = "a1b2c3d4-e5f6-0718-293a-4b5c6d7e8f90";  // lower case on the command line
const std::string Third = "0BADCAFE-0001-0002-0304-05060708090A";

struct RunResult {
  int Status;
  std::string Out;
  std::string Err;
};

RunResult Fvbuild(const std::vector<std::string> &Arguments) {
  std::ostringstream Out;
  std::ostringstream Err;
  const int Status = fv::RunFvbuild(Arguments, Out, Err);
  return {Status, Out.str(), Err.str()};
}

class FvbuildCommand : public ::testing::Test {
 protected:
  ScratchDirectory Scratch_;
  const std::vector<uint8_t> RawBytes_ = Pattern(29);
  const std::vector<uint8_t> FreeformBytes_ = Pattern(17, 5);
  const std::vector<uint8_t> DriverBytes_ = MinimalPeImage(0x150);
};

TEST_F(FvbuildCommand, BuildsTheNamedFilesInCommandLineOrder) {
  const std::string Output = Scratch_ / "out.fv";
  const RunResult Result = Fvbuild({"--output", Output, "--driver", Second + "=" + Scratch_.Write("driver.efi", DriverBytes_),
                              "--raw", First + "=" + Scratch_.Write("table.bin", RawBytes_), "--freeform",
                              Third + "=" + Scratch_.Write("blob.bin", FreeformBytes_)});
  ASSERT_EQ(Result.Status, 0) << Result.Err;
  EXPECT_EQ(Result.Err, "");

  const fv::FirmwareVolume Volume(Scratch_.Read(Output));
  ASSERT_EQ(Volume.Files().size(), 3u);
  const auto &Driver = Volume.Files()[0];
  const auto &Raw = Volume.Files()[1];
  const auto &Freeform = Volume.Files()[2];
  EXPECT_EQ(fv::FormatGuid(Driver.Name), "A1B2C3D4-E5F6-0718-293A-4B5C6D7E8F90");
  EXPECT_EQ(Driver.Type, EFI_FV_FILETYPE_DRIVER);
  ASSERT_EQ(Driver.Sections.size(), 2u);
  EXPECT_EQ(Driver.Sections[0].Type, EFI_SECTION_DXE_DEPEX);
  EXPECT_EQ(Driver.Sections[1].Type, EFI_SECTION_PE32);
  EXPECT_EQ(std::vector<uint8_t>(Driver.Sections[1].Data.begin(), Driver.Sections[1].Data.end()), DriverBytes_);

  EXPECT_EQ(fv::FormatGuid(Raw.Name), First);
  EXPECT_EQ(Raw.Type, EFI_FV_FILETYPE_RAW);
  EXPECT_EQ(std::vector<uint8_t>(Raw.Data.begin(), Raw.Data.end()), RawBytes_);

  EXPECT_EQ(fv::FormatGuid(Freeform.Name), Third);
  EXPECT_EQ(Freeform.Type, EFI_FV_FILETYPE_FREEFORM);
  ASSERT_EQ(Freeform.Sections.size(), 1u);
  EXPECT_EQ(Freeform.Sections[0].Type, EFI_SECTION_RAW);
  EXPECT_EQ(std::vector<uint8_t>(Freeform.Sections[0].Data.begin(), Freeform.Sections[0].Data.end()), FreeformBytes_);

  // The defaults: 4 KiB blocks, erase polarity 1, no name.
  ASSERT_EQ(Volume.BlockMap().size(), 1u);
  EXPECT_EQ(Volume.BlockMap()[0].Length, 0x1000u);
  EXPECT_EQ(Volume.ErasePolarity(), 1);
  EXPECT_FALSE(Volume.Name().has_value());
}

TEST_F(FvbuildCommand, VolumeOptionsReachTheHeader) {
  const std::string Output = Scratch_ / "out.fv";
  const RunResult Result = Fvbuild({"--block-size", "0x200", "--fv-name", Third, "--erase-polarity", "0", "--raw",
                              First + "=" + Scratch_.Write("table.bin", RawBytes_), "--output", Output});
  ASSERT_EQ(Result.Status, 0) << Result.Err;
  const fv::FirmwareVolume Volume(Scratch_.Read(Output));
  ASSERT_EQ(Volume.BlockMap().size(), 1u);
  EXPECT_EQ(Volume.BlockMap()[0].Length, 0x200u);
  EXPECT_EQ(Volume.Length() % 0x200, 0u);
  EXPECT_EQ(Volume.ErasePolarity(), 0);
  ASSERT_TRUE(Volume.Name().has_value());
  EXPECT_EQ(fv::FormatGuid(*Volume.Name()), Third);
}

TEST_F(FvbuildCommand, ListsEachFileWithItsTypeAndDataSize) {
  const std::string Output = Scratch_ / "out.fv";
  ASSERT_EQ(Fvbuild({"--output", Output, "--fv-name", Third, "--raw",
                     First + "=" + Scratch_.Write("table.bin", RawBytes_), "--driver",
                     Second + "=" + Scratch_.Write("driver.efi", DriverBytes_)})
                .Status,
            0);
  const RunResult Listing = Fvbuild({"--list", Output});
  EXPECT_EQ(Listing.Status, 0) << Listing.Err;
  // The driver's data: the 6-byte depex section, 2 bytes to align, the PE32 section.
  EXPECT_EQ(Listing.Out, First + " RAW 29\nA1B2C3D4-E5F6-0718-293A-4B5C6D7E8F90 DRIVER " +
                             std::to_string(8 + 4 + DriverBytes_.size()) + "\n");
  EXPECT_EQ(Listing.Err, "");
}

TEST_F(FvbuildCommand, ListingAMalformedImageFailsWithTheReason) {
  const std::string Output = Scratch_ / "out.fv";
  ASSERT_EQ(Fvbuild({"--output", Output, "--raw", First + "=" + Scratch_.Write("table.bin", RawBytes_)}).Status, 0);
  auto Image = Scratch_.Read(Output);
  Image[40] = 'X';
  const std::string Damaged = Scratch_.Write("damaged.fv", Image);
  const RunResult Listing = Fvbuild({"--list", Damaged});
  EXPECT_EQ(Listing.Status, 2);
  EXPECT_EQ(Listing.Out, "");
  EXPECT_THAT(Listing.Err, HasSubstr(Damaged));
  EXPECT_THAT(Listing.Err, HasSubstr("is not \"_FVH\""));
}

struct FailureCase {
  const char *Name;
  std::vector<std::string> Arguments;  // "@" stands for the scratch directory
  int Status;
  const char *Message;
};

void PrintTo(const FailureCase &Case, std::ostream *Out) { *Out << Case.Name; }

class FvbuildFails : public FvbuildCommand, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FvbuildFails, WithTheStatusAndTheReason) {
  Scratch_.Write("table.bin", RawBytes_);
  Scratch_.Write("notpe.bin", Pattern(0x100));
  std::vector<std::string> Arguments;
  for (std::string Argument : GetParam().Arguments) {
    if (const size_t At = Argument.find('@'); At != std::string::npos) {
      Argument.replace(At, 1, Scratch_ / "");
    }
    Arguments.push_back(Argument);
  }
  const RunResult Result = Fvbuild(Arguments);
  std::string Message = GetParam().Message;
  if (const size_t At = Message.find('@'); At != std::string::npos) {
    Message.replace(At, 1, Scratch_ / "");
  }
  EXPECT_EQ(Result.Status, GetParam().Status);
  EXPECT_THAT(Result.Err, HasSubstr(Message));
  EXPECT_FALSE(fs::exists(Scratch_ / "out.fv")) << "a failed build left an output";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FvbuildFails,
    ::testing::Values(
        FailureCase{"NoArguments", {}, 2, "--output is missing"},
        FailureCase{"UnknownOption", {"--output", "@out.fv", "--pe32", First + "=@table.bin"}, 2, "not expected: "},
        FailureCase{"UnknownOptionNamed", {"--output", "@out.fv", "--pe32", First + "=@table.bin"}, 2, "--pe32"},
        FailureCase{"OptionWithoutValue", {"--output"}, 2, "--output: 1 required OUT.fv missing"},
        FailureCase{"StrayArgument", {"@table.bin"}, 2, "argument was not expected: "},
        FailureCase{"BadGuid", {"--output", "@out.fv", "--raw", "1111-2222=@table.bin"}, 2, "is not a GUID"},
        FailureCase{"GuidWithBraces", {"--output", "@out.fv", "--raw", "{" + First + "}=@table.bin"}, 2, "is not a GUID"},
        FailureCase{"NoPath", {"--output", "@out.fv", "--raw", First + "="}, 2, "takes GUID=PATH"},
        FailureCase{"NoEquals", {"--output", "@out.fv", "--driver", First}, 2, "takes GUID=PATH"},
        FailureCase{"BlockSizeZero", {"--output", "@out.fv", "--block-size", "0"}, 2, "--block-size"},
        FailureCase{"BlockSizeNotANumber", {"--output", "@out.fv", "--block-size", "4k"}, 2, "--block-size"},
        FailureCase{"BlockSizeTooLarge", {"--output", "@out.fv", "--block-size", "0x100000000"}, 2, "--block-size"},
        FailureCase{"ErasePolarityTwo", {"--output", "@out.fv", "--erase-polarity", "2"}, 2, "--erase-polarity"},
        FailureCase{"ListWithBuildOptions", {"--list", "@table.bin", "--output", "@out.fv"}, 2, "--list takes no"},
        FailureCase{"MissingInput", {"--output", "@out.fv", "--raw", First + "=@absent.bin"}, 2,
                    "@absent.bin: cannot open: No such file or directory"},
        FailureCase{"InputIsADirectory", {"--output", "@out.fv", "--raw", First + "=@"}, 2, "is a directory"},
        FailureCase{"DriverNotAPeImage", {"--output", "@out.fv", "--driver", First + "=@notpe.bin"}, 2,
                    "is not a PE image"},
        FailureCase{"DuplicateGuid",
                    {"--output", "@out.fv", "--raw", First + "=@table.bin", "--freeform", First + "=@table.bin"},
                    2,
                    "two files are named"},
        FailureCase{"ListOfAMissingImage", {"--list", "@absent.fv"}, 2, "--list: @absent.fv: cannot open"},
        FailureCase{"ListOfADirectory", {"--list", "@"}, 2, "is a directory"},
        FailureCase{"ListOfARawFile", {"--list", "@table.bin"}, 2, "malformed firmware volume"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST(FvbuildHelp, PrintsTheUsageAndSucceeds) {
  for (const char *Option : {"--help", "-h"}) {
    const RunResult Result = Fvbuild({Option});
    EXPECT_EQ(Result.Status, 0) << Option;
    EXPECT_THAT(Result.Out, HasSubstr("fvbuild --list IN.fv")) << Option;
    EXPECT_THAT(Result.Out, HasSubstr("--erase-polarity")) << Option;
    EXPECT_EQ(Result.Err, "") << Option;
  }
}

TEST(FvbuildVersion, PrintsTheVersionAndSucceeds) {
  const RunResult Result = Fvbuild({"--version"});
  EXPECT_EQ(Result.Status, 0);
  EXPECT_THAT(Result.Out, ::testing::StartsWith("fvbuild "));
}

struct GuidCase {
  const char *Text;
  bool Valid;
};

void PrintTo(const GuidCase &Case, std::ostream *Out) { *Out << Case.Text; }

class GuidText : public ::testing::TestWithParam<GuidCase> {};

TEST_P(GuidText, ParsesOnlyTheRegistryFormAndFormatsItBack) {
  const auto Guid = fv::ParseGuid(GetParam().Text);
  ASSERT_EQ(Guid.has_value(), GetParam().Valid);
  if (Guid) {
    std::string Upper = GetParam().Text;
    for (char &Character : Upper) {
      Character = static_cast<char>(std::toupper(static_cast<unsigned char>(Character)));
    }
    EXPECT_EQ(fv::FormatGuid(*Guid), Upper);
  }
}

INSTANTIATE_TEST_SUITE_P(Texts, GuidText,
                         ::testing::Values(GuidCase{"220E73B6-6BDB-4413-8405-B974B108619A", true},
                                           GuidCase{"8c8ce578-8a3d-4f1c-9935-896185c32dd3", true},
                                           GuidCase{"00000000-0000-0000-0000-000000000000", true},
                                           GuidCase{"220E73B6-6BDB-4413-8405-B974B108619", false},
                                           GuidCase{"220E73B6-6BDB-4413-8405-B974B108619AA", false},
                                           GuidCase{"220E73B66BDB-4413-8405-B974B108619A", false},
                                           GuidCase{"220E73B6-6BDB-4413-84051-B974B108619", false},
                                           GuidCase{"220E73B6-6BDB-4413-8405-B974B108619G", false},
                                           GuidCase{"+20E73B6-6BDB-4413-8405-B974B108619A", false},
                                           GuidCase{"", false}));

TEST(GuidFields, KeepTheirByteOrder) {
  const auto Guid = fv::ParseGuid("220E73B6-6BDB-4413-8405-B974B108619A");
  ASSERT_TRUE(Guid.has_value());
  EXPECT_TRUE(SameName(*Guid, EFI_GUID{0x220E73B6, 0x6BDB, 0x4413, {0x84, 0x05, 0xB9, 0x74, 0xB1, 0x08, 0x61, 0x9A}}));
}

}  // namespace
}  // namespace fvtest
