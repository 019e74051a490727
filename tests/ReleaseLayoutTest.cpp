// The release that `cmake --install` of the firmware build lays out, read
// with our own readers: exactly the files an integrator is promised; the two
// firmware files well formed, named with the driver's GUID, of types 0x07
// and 0x0C, holding the dependency expressions, the very image and the
// driver's name; the module descriptions naming those same files; the
// consumer header and the guides as the sources give them.
#include "Pi/PiFirmwareFile.h"
#include "fv/Depex.h"
#include "fv/FirmwareFile.h"
#include "fv/Guid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

namespace dpdtest {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

const fs::path Release = DPD_RELEASE_DIR;
const std::string DriverFileGuid = DPD_DRIVER_FILE_GUID;
const std::string DriverVersion = DPD_DRIVER_VERSION;
const std::string PcdProtocol = "13A3F0F6-264A-3EF0-F2E0-DEC512342F34";

std::vector<uint8_t> Read(const fs::path &Path) {
  std::ifstream Stream(Path, std::ios::binary);
  EXPECT_TRUE(Stream.is_open()) << Path << " is not in the release";
  return {std::istreambuf_iterator<char>(Stream), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> Bytes(std::span<const uint8_t> Span) { return {Span.begin(), Span.end()}; }

TEST(Release, HoldsExactlyThePromisedFiles) {
  std::set<std::string> Found;
  for (const auto &Entry : fs::recursive_directory_iterator(Release)) {
    if (Entry.is_regular_file()) {
      Found.insert(fs::relative(Entry.path(), Release).string());
    }
  }
  EXPECT_EQ(Found, (std::set<std::string>{"DisplayPolicyDxe.efi", "DisplayPolicyDxe.ffs", "DisplayPolicyDxe-SmmDxe.ffs",
                                          "DisplayPolicyDxe.depex", "DisplayPolicyDxe.mm.depex", "DisplayPolicyDxe.inf",
                                          "DisplayPolicyDxeSmmDxe.inf", "include/Protocol/DisplayPolicy.h",
                                          "doc/Integration.md", "doc/VideoTables.md"}));
  EXPECT_EQ(Read(Release / "DisplayPolicyDxe.efi"), Read(DPD_FIRMWARE_IMAGE_PATH));
  EXPECT_EQ(Read(Release / "include/Protocol/DisplayPolicy.h"), Read(DPD_SOURCE_DIR "/include/Protocol/DisplayPolicy.h"));
  EXPECT_EQ(Read(Release / "doc/Integration.md"), Read(DPD_SOURCE_DIR "/docs/Integration.md"));
  EXPECT_EQ(Read(Release / "doc/VideoTables.md"), Read(DPD_SOURCE_DIR "/docs/VideoTables.md"));
  // The guide gives the integrator the driver's file name to look for.
  const auto Guide = Read(Release / "doc/Integration.md");
  EXPECT_NE(std::string(Guide.begin(), Guide.end()).find(DriverFileGuid), std::string::npos);
}

struct FormCase {
  const char *Name;
  const char *File;
  EFI_FV_FILETYPE Type;
  std::vector<EFI_SECTION_TYPE> Sections;
};

void PrintTo(const FormCase &Case, std::ostream *Out) { *Out << Case.Name; }

class ReleaseFirmwareFile : public ::testing::TestWithParam<FormCase> {};

TEST_P(ReleaseFirmwareFile, IsTheDriverWithItsDependencyAndName) {
  const auto Stored = Read(Release / GetParam().File);
  const fv::File File = fv::ReadFirmwareFile(Stored);
  EXPECT_EQ(fv::FormatGuid(File.Name), DriverFileGuid);
  EXPECT_EQ(File.Type, GetParam().Type);
  EXPECT_NE(File.FfsAttributes & FFS_ATTRIB_CHECKSUM, 0);
  std::vector<EFI_SECTION_TYPE> Types;
  std::map<EFI_SECTION_TYPE, std::vector<uint8_t>> Data;
  for (const auto &Section : File.Sections) {
    Types.push_back(Section.Type);
    Data[Section.Type] = Bytes(Section.Data);
  }
  EXPECT_EQ(Types, GetParam().Sections);
  EXPECT_EQ(fv::DescribeDepex(Data[EFI_SECTION_DXE_DEPEX]), "PUSH " + PcdProtocol + " END");
  EXPECT_EQ(Data[EFI_SECTION_DXE_DEPEX], Read(Release / "DisplayPolicyDxe.depex"));
  if (GetParam().Type == EFI_FV_FILETYPE_COMBINED_MM_DXE) {
    EXPECT_EQ(fv::DescribeDepex(Data[EFI_SECTION_MM_DEPEX]), "TRUE END");
    EXPECT_EQ(Data[EFI_SECTION_MM_DEPEX], Read(Release / "DisplayPolicyDxe.mm.depex"));
  }
  EXPECT_EQ(Data[EFI_SECTION_PE32], Read(Release / "DisplayPolicyDxe.efi"));
  EXPECT_EQ(Data[EFI_SECTION_USER_INTERFACE], fv::UserInterfaceData("DisplayPolicyDxe"));
  EXPECT_EQ(Data[EFI_SECTION_VERSION], fv::VersionData(0, DriverVersion));
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ReleaseFirmwareFile,
    ::testing::Values(FormCase{"DxeDriver", "DisplayPolicyDxe.ffs", EFI_FV_FILETYPE_DRIVER,
                               {EFI_SECTION_DXE_DEPEX, EFI_SECTION_PE32, EFI_SECTION_USER_INTERFACE, EFI_SECTION_VERSION}},
                      FormCase{"CombinedSmmDxeDriver", "DisplayPolicyDxe-SmmDxe.ffs", EFI_FV_FILETYPE_COMBINED_MM_DXE,
                               {EFI_SECTION_DXE_DEPEX, EFI_SECTION_MM_DEPEX, EFI_SECTION_PE32,
                                EFI_SECTION_USER_INTERFACE, EFI_SECTION_VERSION}}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// An INF: "[Section]" headers, "KEY = VALUE" and "A|B|C" lines, "#" comments.
std::map<std::string, std::vector<std::string>> ReadInf(const fs::path &Path) {
  std::ifstream Stream(Path);
  EXPECT_TRUE(Stream.is_open()) << Path;
  std::map<std::string, std::vector<std::string>> Sections;
  std::string Current;
  std::string Line;
  while (std::getline(Stream, Line)) {
    Line = Line.substr(0, Line.find('#'));
    const size_t First = Line.find_first_not_of(" \t\r");
    if (First == std::string::npos) {
      continue;
    }
    Line = Line.substr(First, Line.find_last_not_of(" \t\r") - First + 1);
    if (Line.front() == '[') {
      Current = Line.substr(1, Line.size() - 2);
      continue;
    }
    std::string Compact;
    for (char Character : Line) {
      if (Character != ' ' && Character != '\t') {
        Compact += Character;
      }
    }
    Sections[Current].push_back(Compact);
  }
  return Sections;
}

struct InfCase {
  const char *Name;
  const char *File;
  const char *ModuleType;
  std::vector<std::string> Binaries;
};

void PrintTo(const InfCase &Case, std::ostream *Out) { *Out << Case.Name; }

class ReleaseModuleDescription : public ::testing::TestWithParam<InfCase> {};

TEST_P(ReleaseModuleDescription, NamesTheDriverAndTheReleasesOwnBinaries) {
  const auto Inf = ReadInf(Release / GetParam().File);
  ASSERT_TRUE(Inf.count("Defines"));
  EXPECT_THAT(Inf.at("Defines"), ElementsAre("INF_VERSION=0x00010005", "BASE_NAME=DisplayPolicyDxe",
                                             "FILE_GUID=" + DriverFileGuid,
                                             std::string("MODULE_TYPE=") + GetParam().ModuleType,
                                             "VERSION_STRING=" + DriverVersion));
  ASSERT_TRUE(Inf.count("Binaries.X64"));
  EXPECT_EQ(Inf.at("Binaries.X64"), GetParam().Binaries);
  for (const auto &Entry : Inf.at("Binaries.X64")) {
    const std::string Name = Entry.substr(Entry.find('|') + 1, Entry.rfind('|') - Entry.find('|') - 1);
    EXPECT_TRUE(fs::is_regular_file(Release / Name)) << Entry;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ReleaseModuleDescription,
    ::testing::Values(InfCase{"DxeDriver", "DisplayPolicyDxe.inf", "DXE_DRIVER",
                              {"PE32|DisplayPolicyDxe.efi|*", "DXE_DEPEX|DisplayPolicyDxe.depex|*"}},
                      InfCase{"CombinedSmmDxeDriver", "DisplayPolicyDxeSmmDxe.inf", "DXE_SMM_DRIVER",
                              {"PE32|DisplayPolicyDxe.efi|*", "DXE_DEPEX|DisplayPolicyDxe.depex|*",
                               "SMM_DEPEX|DisplayPolicyDxe.mm.depex|*"}}),
    [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace dpdtest
