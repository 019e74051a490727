// Kept whole (about 740 lines): the comparison with UEFIExtract, its report parser and the images it runs on are one check.
// Our image readers and writers checked against a reader nobody here wrote:
// UEFITool's UEFIExtract (Debian's uefitool-cli). For every firmware image
// Debian's packages install, and for the images fvbuild and fwimage write in
// the tests (volumes of every option, files inserted into OVMF's image and
// into the fixtures' layered images), the tree fwimage lists must be the
// tree UEFIExtract reports, row for row: each volume, gap, file, pad file,
// section and free space with its type, GUID, user-interface name, place
// (where UEFITool can give one), size and the CRC32 of its bytes. The files
// inserted come back out of UEFIExtract byte for byte.
//
// Where UEFITool reads an image otherwise than the firmware does, the
// difference is named in KnownDifferences with the reason; nothing else may
// differ.
#include "ImageFixtures.h"
#include "ScratchDirectory.h"
#include "fv/Ffs.h"
#include "fv/FlashImage.h"
#include "fv/Fvbuild.h"
#include "fv/Fwimage.h"
#include "fv/Guid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fvtest {
namespace {

namespace fs = std::filesystem;

// One element of an image as UEFIExtract's report has it: a row of type,
// subtype, base (N/A inside what had to be decompressed), size, CRC32 and
// name, its depth the name's dashes; files add their user-interface name.
struct Row {
  unsigned Depth = 0;
  std::string Type;
  std::string Subtype;
  std::optional<uint64_t> Base;
  uint64_t Size = 0;
  uint32_t Crc = 0;
  std::string Name;  // a GUID, or UEFITool's words for what has none
  std::string Text;  // a file's user-interface name
  int ErasePolarity = -1;  // of the volume, in our free-space rows
};

std::string Hex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "%llX", static_cast<unsigned long long>(Value));
  return Text;
}

std::string Show(const Row &R) {
  return std::string(R.Depth, '-') + " " + R.Type + " | " + R.Subtype + " | " +
         (R.Base ? Hex(*R.Base) : std::string("N/A")) + " | " + Hex(R.Size) + " | " + Hex(R.Crc) + " | " + R.Name +
         (R.Text.empty() ? "" : " | " + R.Text);
}

std::string Trim(const std::string &Text) {
  const auto First = Text.find_first_not_of(' ');
  const auto Last = Text.find_last_not_of(" \r");
  return First == std::string::npos ? "" : Text.substr(First, Last - First + 1);
}

std::vector<Row> ReadReport(const fs::path &Path) {
  std::ifstream Stream(Path);
  std::vector<Row> Rows;
  std::string Line;
  std::getline(Stream, Line);  // the column names
  while (std::getline(Stream, Line)) {
    std::vector<std::string> Fields;
    std::stringstream Split(Line);
    for (std::string Field; std::getline(Split, Field, '|');) {
      Fields.push_back(Field);
    }
    if (Fields.size() < 6) {
      ADD_FAILURE() << Path << ": a row of fewer than six columns: " << Line;
      continue;
    }
    Row R;
    R.Type = Trim(Fields[0]);
    R.Subtype = Trim(Fields[1]);
    const std::string Base = Trim(Fields[2]);
    if (Base != "N/A") {
      R.Base = std::stoull(Base, nullptr, 16);
    }
    R.Size = std::stoull(Trim(Fields[3]), nullptr, 16);
    R.Crc = static_cast<uint32_t>(std::stoul(Trim(Fields[4]), nullptr, 16));
    const std::string Name = Fields[5].substr(Fields[5].find_first_not_of(' '));
    R.Depth = static_cast<unsigned>(Name.find_first_not_of('-'));
    R.Name = Trim(Name.substr(R.Depth));
    if (Fields.size() > 6) {
      R.Text = Trim(Fields[6]);
    }
    Rows.push_back(R);
  }
  return Rows;
}

// UEFITool's words for the PI file and section types.
std::string FileSubtype(EFI_FV_FILETYPE Type) {
  static const std::map<EFI_FV_FILETYPE, std::string> Names = {
      {EFI_FV_FILETYPE_RAW, "Raw"},
      {EFI_FV_FILETYPE_FREEFORM, "Freeform"},
      {EFI_FV_FILETYPE_SECURITY_CORE, "SEC core"},
      {EFI_FV_FILETYPE_PEI_CORE, "PEI core"},
      {EFI_FV_FILETYPE_DXE_CORE, "DXE core"},
      {EFI_FV_FILETYPE_PEIM, "PEI module"},
      {EFI_FV_FILETYPE_DRIVER, "DXE driver"},
      {EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER, "Combined PEI/DXE"},
      {EFI_FV_FILETYPE_APPLICATION, "Application"},
      {EFI_FV_FILETYPE_MM, "SMM module"},
      {EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, "Volume image"},
      {EFI_FV_FILETYPE_COMBINED_MM_DXE, "Combined SMM/DXE"},
      {EFI_FV_FILETYPE_MM_CORE, "SMM core"},
      {EFI_FV_FILETYPE_FFS_PAD, "Pad"},
  };
  const auto Found = Names.find(Type);
  return Found == Names.end() ? fv::FileTypeName(Type) : Found->second;
}

std::string SectionSubtype(EFI_SECTION_TYPE Type) {
  static const std::map<EFI_SECTION_TYPE, std::string> Names = {
      {EFI_SECTION_COMPRESSION, "Compressed"},
      {EFI_SECTION_GUID_DEFINED, "GUID defined"},
      {EFI_SECTION_DISPOSABLE, "Disposable"},
      {EFI_SECTION_PE32, "PE32 image"},
      {EFI_SECTION_PIC, "PIC image"},
      {EFI_SECTION_TE, "TE image"},
      {EFI_SECTION_DXE_DEPEX, "DXE dependency"},
      {EFI_SECTION_VERSION, "Version"},
      {EFI_SECTION_USER_INTERFACE, "UI"},
      {EFI_SECTION_COMPATIBILITY16, "Compatibility16"},
      {EFI_SECTION_FIRMWARE_VOLUME_IMAGE, "Volume image"},
      {EFI_SECTION_FREEFORM_SUBTYPE_GUID, "Freeform subtype GUID"},
      {EFI_SECTION_RAW, "Raw"},
      {EFI_SECTION_PEI_DEPEX, "PEI dependency"},
      {EFI_SECTION_MM_DEPEX, "MM dependency"},
  };
  const auto Found = Names.find(Type);
  return Found == Names.end() ? fv::SectionTypeName(Type) : Found->second;
}

// Files UEFITool names by their GUID when they have no user-interface name.
const std::map<std::string, std::string> WellKnownFiles = {
    {"1B45CC0A-156A-428A-AF62-49864DA0E6E6", "PEI apriori file"},
    {"FC510EE7-FFDC-11D4-BD41-0080C73C8881", "DXE apriori file"},
    {"1BA0062E-C779-4582-8566-336AE8F78F09", "Volume Top File"},
};

// The same rows from what fwimage list prints (fv::FlashImage), with the
// CRC32 of each element's bytes as our reader delimits them.
class OurRows {
 public:
  explicit OurRows(const fv::FlashImage &Image) : Image_(Image.Bytes()) {
    Places_.push_back({Image_, 0});
    Add(0, "Image", "UEFI", Image_, "UEFI image");
    size_t Gap = 0;
    const auto &Gaps = Image.Gaps();
    for (const auto &Volume : Image.Volumes()) {
      for (; Gap < Gaps.size() && Gaps[Gap].first < Volume.Offset; Gap++) {
        AddGap(Gaps[Gap]);
      }
      AddVolume(Volume, 1, Image_.subspan(Volume.Offset, Volume.Bytes.size()));
    }
    for (; Gap < Gaps.size(); Gap++) {
      AddGap(Gaps[Gap]);
    }
  }
  std::vector<Row> Rows;

 private:
  void Add(unsigned Depth, std::string Type, std::string Subtype, std::span<const uint8_t> Bytes, std::string Name,
           std::string Text = {}) {
    Row R;
    R.Depth = Depth;
    R.Type = std::move(Type);
    R.Subtype = std::move(Subtype);
    R.Base = BaseOf(Bytes);
    R.Size = Bytes.size();
    R.Crc = fv::Crc32(Bytes);
    R.Name = std::move(Name);
    R.Text = std::move(Text);
    Rows.push_back(std::move(R));
  }

  // Where bytes lie in the image: the reader keeps each volume in a copy of
  // its own, and decompressed streams lie in no place of the image at all.
  std::optional<uint64_t> BaseOf(std::span<const uint8_t> Bytes) const {
    for (const auto &[Buffer, Base] : Places_) {
      if (Bytes.data() >= Buffer.data() && Bytes.data() + Bytes.size() <= Buffer.data() + Buffer.size()) {
        return Base + static_cast<uint64_t>(Bytes.data() - Buffer.data());
      }
    }
    return std::nullopt;
  }

  void AddGap(const std::pair<size_t, size_t> &Gap) {
    const auto Bytes = Image_.subspan(Gap.first, Gap.second);
    const bool Erased = std::all_of(Bytes.begin(), Bytes.end(), [](uint8_t B) { return B == 0xFF; });
    const bool Zero = std::all_of(Bytes.begin(), Bytes.end(), [](uint8_t B) { return B == 0x00; });
    Add(1, "Padding", Erased ? "Empty (0xFF)" : Zero ? "Empty (0x00)" : "Non-empty", Bytes, "Padding");
  }

  static std::span<const uint8_t> FileBytes(const fv::File &File) {
    return {File.Data.data() - File.HeaderSize, File.HeaderSize + File.Data.size()};
  }

  // A volume, whose bytes came from Original in the image or in a stream.
  void AddVolume(const fv::ImageVolume &Volume, unsigned Depth, std::span<const uint8_t> Original) {
    if (const auto Base = BaseOf(Original)) {
      Places_.push_back({Volume.Bytes, *Base});
    }
    if (!Volume.Volume) {
      // A store of another file system (a variable store): the volume
      // alone, as fwimage lists it; what UEFITool finds inside is skipped.
      Add(Depth, "Volume", "", Volume.Bytes, fv::FormatGuid(Volume.FileSystem));
      Rows.back().Subtype = NotOpened;
      return;
    }
    const auto &Read = *Volume.Volume;
    const bool Ffs3 = fv::SameGuid(Read.FileSystem(), EFI_FIRMWARE_FILE_SYSTEM3_GUID);
    Add(Depth, "Volume", Ffs3 ? "FFSv3" : "FFSv2", Volume.Bytes,
        fv::FormatGuid(Read.Name() ? *Read.Name() : Read.FileSystem()));
    auto Pad = Volume.PadFiles.begin();
    const auto PadsBefore = [&](size_t Offset) {
      for (; Pad != Volume.PadFiles.end() && Pad->Offset < Offset; ++Pad) {
        Add(Depth + 1, "File", "Pad", FileBytes(*Pad), "Padding file");
      }
    };
    for (const auto &File : Volume.Files) {
      PadsBefore(File.Entry.Offset);
      const std::string Name = fv::FormatGuid(File.Entry.Name);
      std::string Text = File.UserInterfaceName;
      if (const auto Known = WellKnownFiles.find(Name); Text.empty() && Known != WellKnownFiles.end()) {
        Text = Known->second;
      }
      Add(Depth + 1, "File", FileSubtype(File.Entry.Type), FileBytes(File.Entry), Name, Text);
      AddSections(File.Sections, Depth + 2);
    }
    PadsBefore(Read.Length());
    if (Read.FreeSpaceOffset() < Read.Length()) {
      Add(Depth + 1, "Free space", "", Volume.Bytes.subspan(Read.FreeSpaceOffset()), "Volume free space");
      Rows.back().ErasePolarity = Read.ErasePolarity();
    }
  }

  void AddSections(const std::vector<fv::ImageSection> &Sections, unsigned Depth) {
    for (const auto &Section : Sections) {
      // UEFITool names a section by its GUID where it has one.
      std::string Name = SectionSubtype(Section.Type) + " section";
      if (Section.Type == EFI_SECTION_GUID_DEFINED) {
        Name = fv::FormatGuid(Section.Guid);
      } else if (Section.Type == EFI_SECTION_FREEFORM_SUBTYPE_GUID && Section.Data.size() >= sizeof(EFI_GUID)) {
        EFI_GUID Subtype;
        std::memcpy(&Subtype, Section.Data.data(), sizeof(Subtype));
        Name = fv::FormatGuid(Subtype);
      }
      Add(Depth, "Section", SectionSubtype(Section.Type), Section.Bytes, Name);
      if (Section.Volume) {
        AddVolume(*Section.Volume, Depth + 1, Section.Data.first(Section.Volume->Bytes.size()));
      }
      AddSections(Section.Children, Depth + 1);
    }
  }

  std::span<const uint8_t> Image_;
  std::vector<std::pair<std::span<const uint8_t>, uint64_t>> Places_;

 public:
  static inline const std::string NotOpened = "(not opened)";
};

// How UEFITool reads an image otherwise than the firmware does, each with
// the reason. Where one applies, the rows it covers are set aside on both
// sides before they are compared.
struct KnownDifference {
  const char *What;
  const char *Why;
};

constexpr KnownDifference PolarityZeroFreeSpace = {
    "no free space row in a volume of erase polarity 0",
    "UEFITool takes the zero bytes that end such a volume for a file header of size 0 (\"file header parsing "
    "failed with invalid size\") and stops there; the firmware reads them as erased (OVMF dispatches from such a "
    "volume: realfw.volume-named)"};
constexpr KnownDifference FreeSpaceTooSmallForAFile = {
    "no free space row for erased bytes at a volume's end too few for a file header",
    "no file fits there, and UEFITool leaves them out of its tree; fwimage counts them among the volume's free "
    "bytes, as the volume holds them"};
constexpr KnownDifference OtherFileSystem = {
    "the inside of a volume of another file system (a variable store)",
    "fwimage lists such a volume and does not open it; UEFITool parses variable stores, which are no part of the "
    "firmware file system"};

struct Comparison {
  std::vector<std::string> Differences;
  std::set<std::string> KnownDifferencesUsed;
};

Comparison Compare(std::vector<Row> Ours, std::vector<Row> Theirs) {
  Comparison Result;
  // Children of volumes fwimage does not open.
  std::vector<Row> Kept;
  std::optional<unsigned> SkipBelow;
  for (auto &R : Theirs) {
    if (SkipBelow && R.Depth > *SkipBelow) {
      Result.KnownDifferencesUsed.insert(OtherFileSystem.What);
      continue;
    }
    SkipBelow.reset();
    Kept.push_back(R);
    const auto Match = std::find_if(Ours.begin(), Ours.end(), [&](const Row &O) {
      return O.Subtype == OurRows::NotOpened && O.Depth == R.Depth && O.Base == R.Base && O.Size == R.Size;
    });
    if (R.Type == "Volume" && Match != Ours.end()) {
      SkipBelow = R.Depth;
      Kept.back().Subtype = OurRows::NotOpened;
    }
  }
  Theirs = std::move(Kept);

  size_t Mine = 0;
  size_t Other = 0;
  while ((Mine < Ours.size() || Other < Theirs.size()) && Result.Differences.size() < 20) {
    if (Mine < Ours.size() && Ours[Mine].Type == "Free space" &&
        (Other >= Theirs.size() || Theirs[Other].Type != "Free space" || Theirs[Other].Depth != Ours[Mine].Depth)) {
      // UEFITool shows nothing for the volume's free space.
      if (Ours[Mine].Size < sizeof(EFI_FFS_FILE_HEADER)) {
        Result.KnownDifferencesUsed.insert(FreeSpaceTooSmallForAFile.What);
        Mine++;
        continue;
      }
      if (Ours[Mine].ErasePolarity == 0) {
        Result.KnownDifferencesUsed.insert(PolarityZeroFreeSpace.What);
        Mine++;
        continue;
      }
    }
    if (Mine >= Ours.size()) {
      Result.Differences.push_back("only UEFIExtract: " + Show(Theirs[Other++]));
      continue;
    }
    if (Other >= Theirs.size()) {
      Result.Differences.push_back("only fwimage:    " + Show(Ours[Mine++]));
      continue;
    }
    const Row &A = Ours[Mine++];
    const Row &B = Theirs[Other++];
    const bool Same = A.Depth == B.Depth && A.Type == B.Type && A.Subtype == B.Subtype && A.Size == B.Size &&
                      A.Crc == B.Crc && A.Name == B.Name && A.Text == B.Text &&
                      (!A.Base || !B.Base || *A.Base == *B.Base);
    if (!Same) {
      Result.Differences.push_back("fwimage:    " + Show(A) + "\n    UEFIExtract: " + Show(B));
    }
  }
  return Result;
}

// A command's exit status, its output and error streams into Log.
int Run(const std::vector<std::string> &Command, const fs::path &Log) {
  std::fflush(nullptr);
  const pid_t Child = ::fork();
  if (Child == 0) {
    const int Out = ::open(Log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (Out < 0 || ::dup2(Out, 1) < 0 || ::dup2(Out, 2) < 0) {
      ::_exit(126);
    }
    std::vector<char *> Arguments;
    for (const auto &Argument : Command) {
      Arguments.push_back(const_cast<char *>(Argument.c_str()));
    }
    Arguments.push_back(nullptr);
    ::execvp(Arguments[0], Arguments.data());
    ::_exit(127);
  }
  int Status = 0;
  while (::waitpid(Child, &Status, 0) < 0) {
  }
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

std::string ReadText(const fs::path &Path) {
  std::ifstream Stream(Path);
  return {std::istreambuf_iterator<char>(Stream), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> ReadBytes(const fs::path &Path) {
  std::ifstream Stream(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(Stream), std::istreambuf_iterator<char>()};
}

// The report of UEFIExtract on a copy of Image in Folder (it writes beside
// its input).
std::vector<Row> UefiExtractReport(const fs::path &Image, const fs::path &Folder) {
  const fs::path Copy = Folder / "image.bin";
  fs::copy_file(Image, Copy, fs::copy_options::overwrite_existing);
  const fs::path Report = Folder / "image.bin.report.txt";
  fs::remove(Report);
  const int Status = Run({"UEFIExtract", Copy.string(), "report"}, Folder / "uefiextract.log");
  EXPECT_NE(Status, 127) << "UEFIExtract is not installed: run scripts/setup (Debian's uefitool-cli)";
  EXPECT_TRUE(fs::exists(Report)) << "UEFIExtract wrote no report for " << Image << ":\n"
                                  << ReadText(Folder / "uefiextract.log");
  return ReadReport(Report);
}

// fwimage list's tree is the tree it reads: the same volumes, files (pad
// files included) and sections in the same order and depth.
void ExpectListingOf(const fv::FlashImage &Image, const std::vector<Row> &Ours) {
  std::vector<std::string> Listed;
  std::istringstream Lines(Image.Listing());
  for (std::string Line; std::getline(Lines, Line);) {
    const size_t Indent = Line.find_first_not_of(' ');
    const std::string Word = Line.substr(Indent, Line.find(' ', Indent) - Indent);
    const std::string Kind = Word == "volume" ? "Volume" : Word == "gap" ? "Padding"
                           : Word == "section" ? "Section" : Word == "pad" || Word == "file" ? "File" : Word;
    Listed.push_back(std::to_string(Indent / 2 + 1) + " " + Kind);
  }
  std::vector<std::string> Expected;
  for (const auto &R : Ours) {
    if (R.Type != "Image" && R.Type != "Free space") {
      Expected.push_back(std::to_string(R.Depth) + " " + R.Type);
    }
  }
  EXPECT_EQ(Listed, Expected);
}

struct ImageCheck {
  std::set<std::string> KnownDifferencesUsed;
};

// The whole comparison of one image file.
ImageCheck ExpectSameTree(const fs::path &Image, const fs::path &Folder) {
  const fv::FlashImage Read(ReadBytes(Image));
  const OurRows Ours(Read);
  ExpectListingOf(Read, Ours.Rows);
  const auto Comparison = Compare(Ours.Rows, UefiExtractReport(Image, Folder));
  std::string Shown;
  for (const auto &Difference : Comparison.Differences) {
    Shown += "  " + Difference + "\n";
  }
  EXPECT_TRUE(Comparison.Differences.empty()) << Image << ": fwimage and UEFIExtract differ:\n" << Shown;
  for (const auto &Known : {PolarityZeroFreeSpace, FreeSpaceTooSmallForAFile, OtherFileSystem}) {
    if (Comparison.KnownDifferencesUsed.count(Known.What) != 0) {
      std::cout << Image.string() << ": known difference: " << Known.What << ": " << Known.Why << "\n";
    }
  }
  return {Comparison.KnownDifferencesUsed};
}

// What UEFIExtract takes out of Image for the file Name, in Mode (body:
// the sections' data, one file each; file: the firmware file whole).
std::vector<fs::path> UefiExtractFile(const fs::path &Image, const std::string &Name, const std::string &Mode,
                                      const std::optional<std::string> &SectionType, const fs::path &Folder) {
  const fs::path Out = Folder / (Name + "." + Mode);
  fs::remove_all(Out);
  std::vector<std::string> Command = {"UEFIExtract", Image.string(), Name, "-o", Out.string(), "-m", Mode};
  if (SectionType) {
    Command.insert(Command.end(), {"-t", *SectionType});
  }
  EXPECT_EQ(Run(Command, Folder / "extract.log"), 0) << ReadText(Folder / "extract.log");
  std::vector<fs::path> Files;
  if (fs::is_directory(Out)) {
    for (const auto &Entry : fs::directory_iterator(Out)) {
      Files.push_back(Entry.path());
    }
  }
  std::sort(Files.begin(), Files.end());
  return Files;
}

// ---- The images Debian's packages install ----

// Every firmware image of the ovmf, ovmf-ia32 and qemu-efi-aarch64
// packages (scripts/setup installs them), each distinct file once.
const std::vector<std::string> DebianImages = {
    "/usr/share/OVMF/OVMF_CODE.fd",         "/usr/share/OVMF/OVMF_CODE.secboot.fd",
    "/usr/share/OVMF/OVMF_CODE_4M.fd",      "/usr/share/OVMF/OVMF_CODE_4M.secboot.fd",
    "/usr/share/OVMF/OVMF_VARS.fd",         "/usr/share/OVMF/OVMF_VARS.ms.fd",
    "/usr/share/OVMF/OVMF_VARS_4M.fd",      "/usr/share/OVMF/OVMF_VARS_4M.ms.fd",
    "/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd", "/usr/share/ovmf/OVMF.fd",
    "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd", "/usr/share/OVMF/OVMF32_VARS_4M.fd",
    "/usr/share/AAVMF/AAVMF_CODE.fd",       "/usr/share/AAVMF/AAVMF_VARS.ms.fd",
    "/usr/share/AAVMF/AAVMF_VARS.snakeoil.fd", "/usr/share/qemu-efi-aarch64/QEMU_EFI.fd",
};

class DebianImage : public ::testing::TestWithParam<std::string> {
 protected:
  ScratchDirectory Scratch_;
};

TEST_P(DebianImage, ReadsAsUefiToolReadsIt) {
  ASSERT_TRUE(fs::exists(GetParam())) << GetParam() << " is missing: run scripts/setup";
  ExpectSameTree(GetParam(), Scratch_ / "");
}

std::string ImageName(const ::testing::TestParamInfo<std::string> &Info) {
  std::string Name = fs::path(Info.param).parent_path().filename().string() + "_" +
                     fs::path(Info.param).stem().string();
  std::replace_if(Name.begin(), Name.end(), [](char C) { return !std::isalnum(static_cast<unsigned char>(C)); }, '_');
  return Name;
}

INSTANTIATE_TEST_SUITE_P(Packages, DebianImage, ::testing::ValuesIn(DebianImages), ImageName);

// AArch64's variable store ships as 64 MiB of zeros: no volume for either.
TEST(DebianImageWithoutVolumes, IsNoImageToEither) {
  ScratchDirectory Scratch;
  const fs::path Empty = "/usr/share/AAVMF/AAVMF_VARS.fd";
  ASSERT_TRUE(fs::exists(Empty)) << Empty << " is missing: run scripts/setup";
  EXPECT_THROW(fv::FlashImage(ReadBytes(Empty)), fv::FormatError);
  const auto Rows = UefiExtractReport(Empty, Scratch / "");
  ASSERT_EQ(Rows.size(), 1u);
  EXPECT_EQ(Rows[0].Type, "Image");
}

// ---- The images fvbuild and fwimage write ----

struct ToolRun {
  int Status;
  std::string Err;
};

ToolRun Fvbuild(const std::vector<std::string> &Arguments) {
  std::ostringstream Out;
  std::ostringstream Err;
  return {fv::RunFvbuild(Arguments, Out, Err), Err.str()};
}

ToolRun Fwimage(const std::vector<std::string> &Arguments) {
  std::ostringstream Out;
  std::ostringstream Err;
  return {fv::RunFwimage(Arguments, Out, Err), Err.str()};
}

const std::string TableA = "B7C66F25-C564-49CC-2189-487423D54566";
const std::string TableB = "226845F2-48D4-4E1F-558D-004A53412FC9";
const std::string DriverFile = "83119911-FE2D-49EB-82BB-92B6A6F13A83";
const std::string Before = "5CF5F2D1-7E7A-4D5B-9C64-2E186F0B9D31";

// The inputs of the images: the driver's release when this build made one,
// else a minimal PE image; two tables.
class ImageInputs {
 public:
  explicit ImageInputs(const ScratchDirectory &Scratch) {
#ifdef DPD_FIRMWARE_IMAGE_PATH
    Driver = DPD_FIRMWARE_IMAGE_PATH;
    Release = DPD_RELEASE_FILES_DIR;
#else
    Driver = Scratch.Write("driver.efi", MinimalPeImage(0x800));
#endif
    TableAPath = Scratch.Write("table-a.bin", Pattern(4096, 1));
    TableBPath = Scratch.Write("table-b.bin", Noise(3072, 2));
  }
  std::string Driver;
  std::string Release;
  std::string TableAPath;
  std::string TableBPath;

  // The release's firmware file of that form, or one made as the release
  // makes it.
  std::string Ffs(const ScratchDirectory &Scratch, const std::string &Form) const {
    if (!Release.empty()) {
      return Release + "/" + Form;
    }
    const std::string Out = Scratch / Form;
    const bool Combined = Form.find("SmmDxe") != std::string::npos;
    std::vector<std::string> Arguments = {"ffs", "--output", Out, "--name", DriverFile, "--type",
                                          Combined ? "COMBINED_MM_DXE" : "DRIVER", "--depex",
                                          "13A3F0F6-264A-3EF0-F2E0-DEC512342F34"};
    if (Combined) {
      Arguments.insert(Arguments.end(), {"--mm-depex", "TRUE"});
    }
    Arguments.insert(Arguments.end(), {"--pe32", Driver, "--ui", "DisplayPolicyDxe", "--version", "0.1.0"});
    EXPECT_EQ(Fwimage(Arguments).Status, 0);
    return Out;
  }
};

struct FvbuildCase {
  const char *Name;
  std::vector<std::string> Options;
  bool ErasePolarityZero = false;
  size_t LargeFileBytes = 0;  // a RAW file of this size too: 16 MiB and more make an FFS3 volume
};

void PrintTo(const FvbuildCase &Case, std::ostream *Out) { *Out << Case.Name; }

// Each volume the tests have fvbuild write: the defaults, as the emulator's
// boards and the volume run take them; erase polarity 0 with 512-byte blocks
// and a name (realfw.volume-named); large blocks; one file of each kind.
class FvbuildImage : public ::testing::TestWithParam<FvbuildCase> {
 protected:
  ScratchDirectory Scratch_;
};

TEST_P(FvbuildImage, ReadsAsUefiToolReadsItAndGivesEachFileBack) {
  const ImageInputs Inputs(Scratch_);
  const std::string Output = Scratch_ / "built.fv";
  std::vector<std::string> Arguments = {"--output", Output};
  Arguments.insert(Arguments.end(), GetParam().Options.begin(), GetParam().Options.end());
  Arguments.insert(Arguments.end(), {"--raw", TableA + "=" + Inputs.TableAPath, "--freeform",
                                     TableB + "=" + Inputs.TableBPath, "--driver", DriverFile + "=" + Inputs.Driver});
  if (GetParam().LargeFileBytes != 0) {
    Arguments.insert(Arguments.end(), {"--raw", "5CF5F2D1-0000-4D5B-9C64-2E186F0B9D31=" +
                                                    Scratch_.Write("large.bin", Pattern(GetParam().LargeFileBytes, 5))});
  }
  const auto Built = Fvbuild(Arguments);
  ASSERT_EQ(Built.Status, 0) << Built.Err;
  const auto Check = ExpectSameTree(Output, Scratch_ / "");
  EXPECT_EQ(Check.KnownDifferencesUsed.count(PolarityZeroFreeSpace.What), GetParam().ErasePolarityZero ? 1u : 0u)
      << PolarityZeroFreeSpace.Why;

  // A RAW file's body is its bytes; a FREEFORM file's, its RAW section's;
  // the driver's PE32 section's, the image.
  for (const auto &[Name, Input, Type] : {std::tuple{TableA, Inputs.TableAPath, std::optional<std::string>{}},
                                          std::tuple{TableB, Inputs.TableBPath, std::optional<std::string>{"19"}},
                                          std::tuple{DriverFile, Inputs.Driver, std::optional<std::string>{"10"}}}) {
    const auto Bodies = UefiExtractFile(Output, Name, "body", Type, Scratch_ / "");
    ASSERT_EQ(Bodies.size(), 1u) << Name;
    EXPECT_TRUE(ReadBytes(Bodies[0]) == ReadBytes(Input)) << Name << ": UEFIExtract's body differs from " << Input;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, FvbuildImage,
    ::testing::Values(FvbuildCase{"Defaults", {}},
                      FvbuildCase{"NamedPolarityZeroSmallBlocks",
                                  {"--erase-polarity", "0", "--block-size", "512", "--fv-name",
                                   "5244063C-4411-495A-9252-5B468BE80A53"},
                                  true},
                      FvbuildCase{"LargeBlocks", {"--block-size", "0x10000"}},
                      FvbuildCase{"NamedPolarityOne", {"--fv-name", "5244063C-4411-495A-9252-5B468BE80A53"}},
                      FvbuildCase{"LargeFileInAnFfs3Volume", {}, false, size_t{16} << 20}),
    [](const auto &Info) { return std::string(Info.param.Name); });

struct InsertCase {
  const char *Name;
  std::string Image;   // a Debian image, or "" for the fixture
  std::string Volume;  // --volume
  std::vector<std::string> Forms;  // the release's firmware files to insert
  int Fixture = 0;     // 1: SampleFlash, 2: EfiCompressedFlash
};

void PrintTo(const InsertCase &Case, std::ostream *Out) { *Out << Case.Name; }

// fwimage insert as the tests run it: the release's files and both tables
// into the volume of OVMF's images that holds the DXE core (inside its LZMA
// section), as the built-in real-firmware runs and the guides do; and a
// file into each volume of the fixtures' layered images (EFI-compressed,
// LZMA, used size, a gap before the first volume).
class InsertedImage : public ::testing::TestWithParam<InsertCase> {
 protected:
  ScratchDirectory Scratch_;
};

TEST_P(InsertedImage, ReadsAsUefiToolReadsItAndGivesTheInsertedFilesBack) {
  const ImageInputs Inputs(Scratch_);
  std::string Input = GetParam().Image;
  if (GetParam().Fixture != 0) {
    Input = Scratch_.Write("fixture.fd", GetParam().Fixture == 1 ? SampleFlash() : EfiCompressedFlash());
  }
  ASSERT_TRUE(fs::exists(Input)) << Input << " is missing: run scripts/setup";
  const std::string Output = Scratch_ / "inserted.fd";
  std::vector<std::string> Arguments = {"insert", Input, "--volume", GetParam().Volume, "--output", Output,
                                        "--lzma-preset", "1"};
  for (const auto &Form : GetParam().Forms) {
    Arguments.insert(Arguments.end(), {"--ffs", Inputs.Ffs(Scratch_, Form)});
  }
  // The fixtures' volumes have a few hundred bytes to spare.
  const std::string Table = GetParam().Fixture == 0 ? Inputs.TableAPath : Scratch_.Write("small.bin", Pattern(200, 6));
  Arguments.insert(Arguments.end(), {"--raw", TableA + "=" + Table});
  if (GetParam().Fixture == 0) {
    // A file that runs before the driver, as the real-firmware runs build
    // their PCD double in.
    const std::string Double = Scratch_ / "double.ffs";
    ASSERT_EQ(Fwimage({"ffs", "--output", Double, "--name", Before, "--type", "DRIVER", "--depex",
                       "BEFORE " + DriverFile, "--pe32", Inputs.Driver})
                  .Status,
              0);
    // And one whose data asks for 4 KiB alignment: a pad file goes before it.
    const std::string Aligned = Scratch_ / "aligned.ffs";
    ASSERT_EQ(Fwimage({"ffs", "--output", Aligned, "--name", "0E3A8C41-55B7-4F0D-A2D6-7C19B8E4F213", "--type",
                       "FREEFORM", "--section-raw", Inputs.TableBPath, "--align", "4096"})
                  .Status,
              0);
    // And an SMM driver file, as the real-firmware runs build their SMM probe in.
    const std::string Mm = Scratch_ / "mm.ffs";
    ASSERT_EQ(Fwimage({"ffs", "--output", Mm, "--name", "9B4C2E71-3D85-4F6A-B0E9-51A7C3D8E246", "--type", "MM",
                       "--mm-depex", "TRUE", "--pe32", Inputs.Driver, "--ui", "SmmStateProbe"})
                  .Status,
              0);
    Arguments.insert(Arguments.end(),
                     {"--raw", TableB + "=" + Inputs.TableBPath, "--ffs", Double, "--ffs", Aligned, "--ffs", Mm});
  }
  const auto Inserted = Fwimage(Arguments);
  ASSERT_EQ(Inserted.Status, 0) << Inserted.Err;
  ExpectSameTree(Output, Scratch_ / "");

  const auto TableBody = UefiExtractFile(Output, TableA, "body", std::nullopt, Scratch_ / "");
  ASSERT_EQ(TableBody.size(), 1u);
  EXPECT_TRUE(ReadBytes(TableBody[0]) == ReadBytes(Table)) << "table A";
  if (!GetParam().Forms.empty()) {
    const auto Body = UefiExtractFile(Output, DriverFile, "body", "10", Scratch_ / "");
    ASSERT_EQ(Body.size(), 1u);
    EXPECT_TRUE(ReadBytes(Body[0]) == ReadBytes(Inputs.Driver)) << "the driver's PE32 body";
    const auto Whole = UefiExtractFile(Output, DriverFile, "file", std::nullopt, Scratch_ / "");
    ASSERT_EQ(Whole.size(), 1u);
    EXPECT_TRUE(ReadBytes(Whole[0]) == ReadBytes(Inputs.Ffs(Scratch_, GetParam().Forms[0])))
        << "the driver's firmware file";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Images, InsertedImage,
    ::testing::Values(
        InsertCase{"OvmfDxeVolumeDriver", "/usr/share/OVMF/OVMF_CODE_4M.fd", "3", {"DisplayPolicyDxe.ffs"}},
        InsertCase{"OvmfSmmBuildCombined", "/usr/share/OVMF/OVMF_CODE_4M.secboot.fd", "3",
                   {"DisplayPolicyDxe-SmmDxe.ffs"}},
        InsertCase{"SampleTopVolume", "", "1", {}, 1}, InsertCase{"SampleLzmaVolume", "", "2", {}, 1},
        InsertCase{"SampleSecondTopVolume", "", "3", {}, 1},
        InsertCase{"EfiCompressedUsedSizeVolume", "", "3", {}, 2}),
    [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace fvtest
