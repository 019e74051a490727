// The fwimage command line as an integrator and the real-firmware harness
// drive it: a firmware file made, inserted by volume number or name, listed
// and extracted again byte for byte; and every bad argument or file answered
// with a message naming it, exit status 2 and no output file.
#include "ChildProcess.h"
#include "ImageFixtures.h"
#include "ScratchDirectory.h"
#include "fv/FirmwareFile.h"
#include "fv/FlashImage.h"
#include "fv/Fwimage.h"
#include "fv/Guid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

namespace fvtest {
namespace {

using ::testing::HasSubstr;

struct RunResult {
  int Status;
  std::string Out;
  std::string Err;
};

RunResult Fwimage(const std::vector<std::string> &Arguments) {
  std::ostringstream Out;
  std::ostringstream Err;
  const int Status = fv::RunFwimage(Arguments, Out, Err);
  return {Status, Out.str(), Err.str()};
}

const std::string Pcd = "13A3F0F6-264A-3EF0-F2E0-DEC512342F34";
const std::string DriverName = "D21FE120-0A1B-4C2D-8E3F-405162738495";
const std::string TableName = "B7C66F25-C564-49CC-2189-487423D54566";

class FwimageCommand : public ::testing::Test {
 protected:
  ScratchDirectory Scratch_;
};

TEST_F(FwimageCommand, MakesADriverFileWithItsSectionsInOrder) {
  const std::string Pe = Scratch_.Write("driver.efi", MinimalPeImage(0x400));
  const std::string Output = Scratch_ / "driver.ffs";
  const auto Made = Fwimage({"ffs", "--output", Output, "--name", DriverName, "--type", "COMBINED_MM_DXE", "--depex",
                             Pcd, "--mm-depex", "TRUE", "--pe32", Pe, "--ui", "DisplayPolicyDxe", "--version", "1.0"});
  ASSERT_EQ(Made.Status, 0) << Made.Err;
  const auto Bytes = Scratch_.Read(Output);
  const auto File = fv::ReadFirmwareFile(Bytes);
  EXPECT_EQ(fv::FormatGuid(File.Name), DriverName);
  EXPECT_EQ(File.Type, EFI_FV_FILETYPE_COMBINED_MM_DXE);
  EXPECT_NE(File.FfsAttributes & FFS_ATTRIB_CHECKSUM, 0);
  ASSERT_EQ(File.Sections.size(), 5u);
  const EFI_SECTION_TYPE Order[] = {EFI_SECTION_DXE_DEPEX, EFI_SECTION_MM_DEPEX, EFI_SECTION_PE32,
                                    EFI_SECTION_USER_INTERFACE, EFI_SECTION_VERSION};
  for (size_t Index = 0; Index < 5; Index++) {
    EXPECT_EQ(File.Sections[Index].Type, Order[Index]);
  }
  const auto Depex = File.Sections[0].Data;
  ASSERT_EQ(Depex.size(), 18u);
  EXPECT_EQ(Depex[0], EFI_DEP_PUSH);
  EXPECT_EQ(Depex[17], EFI_DEP_END);
  EXPECT_EQ(std::vector<uint8_t>(File.Sections[1].Data.begin(), File.Sections[1].Data.end()),
            (std::vector<uint8_t>{EFI_DEP_TRUE, EFI_DEP_END}));
  EXPECT_EQ(std::vector<uint8_t>(File.Sections[2].Data.begin(), File.Sections[2].Data.end()), MinimalPeImage(0x400));
  EXPECT_EQ(std::vector<uint8_t>(File.Sections[3].Data.begin(), File.Sections[3].Data.end()),
            fv::UserInterfaceData("DisplayPolicyDxe"));
}

TEST_F(FwimageCommand, InsertsListsAndExtractsByVolumeNumberAndName) {
  const std::string Image = Scratch_.Write("flash.fd", SampleFlash());
  const std::string Pe = Scratch_.Write("driver.efi", MinimalPeImage());
  const std::string Ffs = Scratch_ / "driver.ffs";
  ASSERT_EQ(Fwimage({"ffs", "--output", Ffs, "--name", DriverName, "--type", "driver", "--pe32", Pe}).Status, 0);
  const std::string Table = Scratch_.Write("table.bin", Pattern(1234, 6));
  const std::string Output = Scratch_ / "out.fd";
  const auto Inserted = Fwimage({"insert", Image, "--volume", fv::FormatGuid(InnerVolumeName), "--ffs", Ffs, "--raw",
                                 TableName + "=" + Table, "--output", Output, "--lzma-preset", "0"});
  ASSERT_EQ(Inserted.Status, 0) << Inserted.Err;
  EXPECT_EQ(Inserted.Err, "");

  const auto Listing = Fwimage({"list", Output});
  ASSERT_EQ(Listing.Status, 0) << Listing.Err;
  EXPECT_THAT(Listing.Out, HasSubstr("        volume 2: FFS2"));
  EXPECT_THAT(Listing.Out, HasSubstr("          file " + DriverName + " DRIVER at "));
  EXPECT_THAT(Listing.Out, HasSubstr("          file " + TableName + " RAW at "));

  const std::string Back = Scratch_ / "back.ffs";
  const auto Extracted = Fwimage({"extract", Output, "--file", DriverName, "--volume", "2", "--output", Back});
  ASSERT_EQ(Extracted.Status, 0) << Extracted.Err;
  EXPECT_EQ(Scratch_.Read(Back), Scratch_.Read(Ffs));
  const std::string TableBack = Scratch_ / "table.ffs";
  ASSERT_EQ(Fwimage({"extract", Output, "--file", TableName, "--output", TableBack}).Status, 0);
  const auto TableFile = Scratch_.Read(TableBack);
  const auto Raw = fv::ReadFirmwareFile(TableFile);
  EXPECT_EQ(Raw.Type, EFI_FV_FILETYPE_RAW);
  EXPECT_EQ(std::vector<uint8_t>(Raw.Data.begin(), Raw.Data.end()), Pattern(1234, 6));
}

struct FailureCase {
  const char *Name;
  std::vector<std::string> Arguments;  // "@" stands for the scratch directory
  const char *Message;
};

void PrintTo(const FailureCase &Case, std::ostream *Out) { *Out << Case.Name; }

class FwimageFails : public FwimageCommand, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FwimageFails, WithStatus2AndTheReasonAndNoOutput) {
  Scratch_.Write("flash.fd", SampleFlash());
  Scratch_.Write("table.bin", Pattern(100));
  Scratch_.Write("notpe.bin", Pattern(0x100));
  auto Damaged = SampleFlash();
  Damaged[0x1000 + 50] ^= 1;
  Scratch_.Write("damaged.fd", Damaged);
  auto BadFfs = RawFfs(NewFileGuid, 40);
  BadFfs.back() ^= 1;
  Scratch_.Write("bad.ffs", BadFfs);
  std::vector<std::string> Arguments;
  for (std::string Argument : GetParam().Arguments) {
    if (const size_t At = Argument.find('@'); At != std::string::npos) {
      Argument.replace(At, 1, Scratch_ / "");
    }
    Arguments.push_back(Argument);
  }
  const auto Result = Fwimage(Arguments);
  EXPECT_EQ(Result.Status, 2);
  EXPECT_THAT(Result.Err, HasSubstr(GetParam().Message));
  EXPECT_EQ(Result.Out, "");
  EXPECT_TRUE(Scratch_.Read(Scratch_ / "out").empty()) << "a failed command left an output";
  for (const auto &Entry : std::filesystem::directory_iterator(Scratch_ / "")) {
    EXPECT_NE(Entry.path().filename().string()[0], '.') << "a temporary file was left: " << Entry.path();
  }
}

std::string Nested(size_t Levels) { return std::string(Levels, '(') + "TRUE" + std::string(Levels, ')'); }

const std::string New = "0E110E11-0E11-0E11-0E11-0E110E110E11";

INSTANTIATE_TEST_SUITE_P(
    Cases, FwimageFails,
    ::testing::Values(
        FailureCase{"NoCommand", {}, "no command"},
        FailureCase{"UnknownCommand", {"merge", "@flash.fd"}, "unknown command merge"},
        FailureCase{"NoImage", {"list"}, "list takes one image, and none is given"},
        FailureCase{"TwoImages", {"list", "@flash.fd", "@flash.fd"}, "not also"},
        FailureCase{"UnknownOption", {"insert", "@flash.fd", "--into", "2"}, "unknown option --into for insert"},
        FailureCase{"OptionWithoutValue", {"insert", "@flash.fd", "--volume"}, "--volume: 1 required N|GUID missing"},
        FailureCase{"MissingImage", {"list", "@absent.fd"}, "absent.fd: cannot open: No such file or directory"},
        FailureCase{"ImageIsADirectory", {"list", "@"}, ": is a directory, not a file"},
        FailureCase{"OutputIsADirectory",
                    {"insert", "@flash.fd", "--volume", "3", "--raw", New + "=@table.bin", "--output", "@"},
                    "/: is a directory, not a file"},
        FailureCase{"OutputInAMissingFolder",
                    {"insert", "@flash.fd", "--volume", "3", "--raw", New + "=@table.bin", "--output", "@no/out"},
                    "no/out: cannot write: No such file or directory"},
        FailureCase{"RawFromADirectory", {"insert", "@flash.fd", "--volume", "3", "--raw", New + "=@", "--output", "@out"},
                    ": is a directory, not a file"},
        FailureCase{"EmptyOutput", {"depex", "TRUE", "--output", ""}, "\"\": an empty path names no file to write"},
        FailureCase{"EmptyImage", {"list", ""}, "list takes one image, and none is given"},
        FailureCase{"DepexTooDeep", {"depex", Nested(35000), "--output", "@out"}, "nest deeper than 256 levels"},
        FailureCase{"FfsDepexTooDeep",
                    {"ffs", "--output", "@out", "--name", New, "--type", "DRIVER", "--depex", Nested(20000), "--ui", "X"},
                    "nest deeper than 256 levels"},
        FailureCase{"DamagedImageIsNamed", {"list", "@damaged.fd"}, "damaged.fd: malformed flash image: the volume header"},
        FailureCase{"NoVolume", {"insert", "@flash.fd", "--raw", New + "=@table.bin", "--output", "@out"}, "--volume is missing"},
        FailureCase{"VolumeOutOfRange", {"insert", "@flash.fd", "--volume", "7", "--raw", New + "=@table.bin", "--output", "@out"},
                    "has volumes 1 to 3"},
        FailureCase{"VolumeNameUnknown",
                    {"insert", "@flash.fd", "--volume", New, "--raw", New + "=@table.bin", "--output", "@out"},
                    "no volume of"},
        FailureCase{"NothingToInsert", {"insert", "@flash.fd", "--volume", "3", "--output", "@out"}, "at least one --ffs or --raw"},
        FailureCase{"RawWithoutPath", {"insert", "@flash.fd", "--volume", "3", "--raw", New, "--output", "@out"},
                    "--raw takes GUID=PATH"},
        FailureCase{"BadFirmwareFileIsNamed",
                    {"insert", "@flash.fd", "--volume", "3", "--ffs", "@bad.ffs", "--output", "@out"},
                    "bad.ffs: malformed firmware file: file 0E110E11-0E11-0E11-0E11-0E110E110E11: the data checksum is wrong"},
        FailureCase{"DoesNotFit",
                    {"insert", "@flash.fd", "--volume", "3", "--raw", New + "=@flash.fd", "--output", "@out"},
                    "does not fit in volume 3"},
        FailureCase{"PresetOutOfRange",
                    {"insert", "@flash.fd", "--volume", "3", "--raw", New + "=@table.bin", "--output", "@out",
                     "--lzma-preset", "10"},
                    "--lzma-preset is 0 to 9"},
        FailureCase{"ExtractAbsentFile", {"extract", "@flash.fd", "--file", New, "--output", "@out"}, "no volume holds a file named"},
        FailureCase{"FfsWithoutType", {"ffs", "--output", "@out", "--name", New}, "--type is missing"},
        FailureCase{"FfsUnknownType", {"ffs", "--output", "@out", "--name", New, "--type", "0xF0"}, "no file type this tool makes"},
        FailureCase{"FfsRawWithoutBytes", {"ffs", "--output", "@out", "--name", New, "--type", "RAW"}, "give them with --raw"},
        FailureCase{"FfsRawWithSections",
                    {"ffs", "--output", "@out", "--name", New, "--type", "RAW", "--raw", "@table.bin", "--ui", "X"},
                    "--ui: a file of type RAW holds no sections"},
        FailureCase{"FfsNotAPeImage",
                    {"ffs", "--output", "@out", "--name", New, "--type", "DRIVER", "--pe32", "@notpe.bin"},
                    "notpe.bin is not a PE image"},
        FailureCase{"FfsBadDepex",
                    {"ffs", "--output", "@out", "--name", New, "--type", "DRIVER", "--depex", "AND", "--pe32", "@notpe.bin"},
                    "dependency expression \"AND\""},
        FailureCase{"FfsNoSections", {"ffs", "--output", "@out", "--name", New, "--type", "FREEFORM"}, "would hold no section"},
        FailureCase{"FfsBadAlignment",
                    {"ffs", "--output", "@out", "--name", New, "--type", "FREEFORM", "--section-raw", "@table.bin",
                     "--align", "3"},
                    "not a data alignment"},
        FailureCase{"FfsTwice",
                    {"ffs", "--output", "@out", "--name", New, "--name", New, "--type", "FREEFORM"},
                    "--name is given more than once"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(FwimageCommand, WritesADependencyExpressionsByteCode) {
  const std::string Output = Scratch_ / "driver.depex";
  ASSERT_EQ(Fwimage({"depex", Pcd + " AND TRUE", "--output", Output}).Status, 0);
  const auto Code = Scratch_.Read(Output);
  ASSERT_EQ(Code.size(), 20u);
  EXPECT_EQ(Code[0], EFI_DEP_PUSH);
  EXPECT_EQ(Code[17], EFI_DEP_TRUE);
  EXPECT_EQ(Code[18], EFI_DEP_AND);
  EXPECT_EQ(Code[19], EFI_DEP_END);
  const auto Refused = Fwimage({"depex", "NOT", "--output", Output + "2"});
  EXPECT_EQ(Refused.Status, 2);
  EXPECT_THAT(Refused.Err, HasSubstr("ends where an operand belongs"));
}

// The output appears whole or not at all: a write that fails partway (the
// file-size limit, as a full disk would) leaves the old file as it was and
// no temporary file; so does a folder the tool may not write to.
TEST_F(FwimageCommand, LeavesTheOldOutputWhenTheWriteFails) {
  const std::string Image = Scratch_.Write("flash.fd", SampleFlash());
  const std::string Table = Scratch_.Write("table.bin", Pattern(300));
  const std::vector<uint8_t> Old = {'o', 'l', 'd'};
  const std::string Output = Scratch_.Write("out.fd", Old);
  std::filesystem::create_directory(Scratch_ / "locked");
  ::chmod((Scratch_ / "locked").c_str(), 0555);
  // The unprivileged child reads the inputs whatever the umask.
  for (const std::string &Readable : {Scratch_ / "", Image, Table}) {
    ::chmod(Readable.c_str(), Readable == Scratch_ / "" ? 0755 : 0644);
  }
  struct Case {
    std::string Output;
    ChildConditions Conditions;
    std::string Reason;
  };
  for (const Case &Each :
       {Case{Output, {.FileSizeLimit = 4096}, Output + ": cannot write: File too large"},
        Case{Scratch_ / "locked/out.fd", {.Unprivileged = true}, "locked/out.fd: cannot write: Permission denied"}}) {
    const std::string &Into = Each.Output;
    // Writable by the unprivileged child too.
    const std::string Messages = Scratch_.Write("messages.txt", {});
    ::chmod(Messages.c_str(), 0666);
    const int Status = RunInChild(
        [&] {
          const auto Result = Fwimage({"insert", Image, "--volume", "3", "--raw", New + "=" + Table, "--output", Into});
          std::ofstream(Messages) << Result.Err;
          return Result.Status;
        },
        Each.Conditions);
    EXPECT_EQ(Status, 2) << Into;
    const auto Said = Scratch_.Read(Messages);
    EXPECT_THAT(std::string(Said.begin(), Said.end()), HasSubstr(Each.Reason));
  }
  EXPECT_EQ(Scratch_.Read(Output), Old);
  for (const std::string &Folder : {Scratch_ / "", Scratch_ / "locked"}) {
    for (const auto &Entry : std::filesystem::directory_iterator(Folder)) {
      EXPECT_NE(Entry.path().filename().string()[0], '.') << "a temporary file was left: " << Entry.path();
    }
  }
  EXPECT_FALSE(std::filesystem::exists(Scratch_ / "locked/out.fd"));
  // Without the limit the same command replaces the file.
  ASSERT_EQ(Fwimage({"insert", Image, "--volume", "3", "--raw", New + "=" + Table, "--output", Output}).Status, 0);
  EXPECT_EQ(Scratch_.Read(Output).size(), SampleFlash().size());
}

// An output named by a link replaces the file the link points to; the link stays.
TEST_F(FwimageCommand, WritesThroughALinkToTheFileItNames) {
  const std::string Real = Scratch_.Write("real.depex", {1, 2, 3});
  const std::string Link = Scratch_ / "link.depex";
  std::filesystem::create_symlink(Real, Link);
  ASSERT_EQ(Fwimage({"depex", "TRUE", "--output", Link}).Status, 0);
  EXPECT_TRUE(std::filesystem::is_symlink(Link));
  EXPECT_EQ(Scratch_.Read(Real), (std::vector<uint8_t>{EFI_DEP_TRUE, EFI_DEP_END}));
}

// The integrator's case: an image whose volume lies in an EFI-compressed
// section (made with the tool's own encoder) is listed, and files go into
// that volume and come back out.
TEST_F(FwimageCommand, ListsAndInsertsIntoAnImageWithEfiCompressedSections) {
  const std::string Image = Scratch_.Write("efi.fd", EfiCompressedFlash());
  const auto Listed = Fwimage({"list", Image});
  ASSERT_EQ(Listed.Status, 0) << Listed.Err;
  EXPECT_THAT(Listed.Out, HasSubstr("    section COMPRESSION at 0x0, "));
  EXPECT_THAT(Listed.Out, HasSubstr(": EFI standard compression, 0x"));
  EXPECT_THAT(Listed.Out, HasSubstr("        volume 3: FFS2, "));
  const std::string Table = Scratch_.Write("table.bin", Noise(2000));
  const std::string Output = Scratch_ / "out.fd";
  const auto Inserted = Fwimage({"insert", Image, "--volume", fv::FormatGuid(UsedSizeVolumeName), "--raw",
                                 TableName + "=" + Table, "--output", Output});
  ASSERT_EQ(Inserted.Status, 0) << Inserted.Err;
  const auto After = Fwimage({"list", Output});
  ASSERT_EQ(After.Status, 0) << After.Err;
  EXPECT_THAT(After.Out, HasSubstr(": EFI standard compression, 0x"));
  EXPECT_THAT(After.Out, HasSubstr("          file " + TableName + " RAW at "));
  EXPECT_THAT(After.Out, ::testing::Not(HasSubstr("not true")));
  const std::string Back = Scratch_ / "table.ffs";
  ASSERT_EQ(Fwimage({"extract", Output, "--file", TableName, "--volume", "3", "--output", Back}).Status, 0);
  const auto File = Scratch_.Read(Back);
  EXPECT_EQ(std::vector<uint8_t>(fv::ReadFirmwareFile(File).Data.begin(), fv::ReadFirmwareFile(File).Data.end()),
            Noise(2000));
}

TEST(FwimageHelp, ListsTheCommandsTheExitStatusesAndTheDefaults) {
  const auto Result = Fwimage({"--help"});
  EXPECT_EQ(Result.Status, 0);
  for (const char *Words : {"fwimage insert IMAGE --volume N|GUID", "fwimage depex EXPR --output OUT",
                            "Exit status: 0 on success; 2 for", "standard output"}) {
    EXPECT_THAT(Result.Out, HasSubstr(Words));
  }
  struct Case {
    const char *Command;
    const char *Words;
  };
  for (const auto &[Command, Words] : {Case{"insert", "recompressed (default 6)"},
                                       Case{"extract", "(default: the one volume that holds such a file)"},
                                       Case{"ffs", "a power of two to 16M (default 1)"},
                                       Case{"depex", "--output OUT"}}) {
    const auto Help = Fwimage({Command, "--help"});
    EXPECT_EQ(Help.Status, 0) << Command;
    EXPECT_THAT(Help.Out, HasSubstr(Words)) << Command;
    EXPECT_THAT(Help.Out, HasSubstr("Exit status")) << Command;
  }
  const auto Version = Fwimage({"--version"});
  EXPECT_EQ(Version.Status, 0);
  EXPECT_THAT(Version.Out, ::testing::StartsWith("fwimage "));
}

}  // namespace
}  // namespace fvtest
