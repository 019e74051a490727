// The image tool on a firmware image made elsewhere: Debian's OVMF code
// images (installed by scripts/setup), read as an integrator gets them. The
// tests rely only on what every OVMF build has: a boot volume with the SEC
// core ending in the volume top file, and a main volume whose LZMA section
// holds the PEI volume and the DXE volume (DXE core, apriori file, drivers).
#include "ImageFixtures.h"
#include "fv/Ffs.h"
#include "fv/FirmwareFile.h"
#include "fv/FlashImage.h"
#include "fv/Guid.h"
#include "fv/ImageEdit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace fvtest {
namespace {

using ::testing::HasSubstr;

std::vector<uint8_t> ReadOvmf(const std::string &Path) {
  std::ifstream Stream(Path, std::ios::binary);
  EXPECT_TRUE(Stream.is_open()) << Path << " is missing: scripts/setup installs Debian's ovmf";
  return {std::istreambuf_iterator<char>(Stream), std::istreambuf_iterator<char>()};
}

bool Holds(const fv::ImageVolume &Volume, EFI_FV_FILETYPE Type) {
  for (const auto &File : Volume.Files) {
    if (File.Entry.Type == Type) {
      return true;
    }
  }
  return false;
}

const fv::ImageVolume *OnlyVolumeWith(const fv::FlashImage &Image, EFI_FV_FILETYPE Type) {
  const fv::ImageVolume *Found = nullptr;
  for (const auto *Volume : Image.AllVolumes()) {
    if (Holds(*Volume, Type)) {
      EXPECT_EQ(Found, nullptr) << "two volumes hold a " << fv::FileTypeName(Type);
      Found = Volume;
    }
  }
  return Found;
}

bool IsTopLevel(const fv::FlashImage &Image, const fv::ImageVolume *Volume) {
  for (const auto &Top : Image.Volumes()) {
    if (&Top == Volume) {
      return true;
    }
  }
  return false;
}

struct OvmfCase {
  const char *Path;
  // The 2 MiB image's main volume has little room: only LZMA's strongest
  // settings keep the recompressed DXE volume within it.
  uint32_t LzmaPreset;
};

void PrintTo(const OvmfCase &Case, std::ostream *Out) { *Out << Case.Path; }

class OvmfImage : public ::testing::TestWithParam<OvmfCase> {};

TEST_P(OvmfImage, ListsItsVolumesThroughTheLzmaSection) {
  const fv::FlashImage Image(ReadOvmf(GetParam().Path));
  ASSERT_GE(Image.Volumes().size(), 2u);
  const auto *Sec = OnlyVolumeWith(Image, EFI_FV_FILETYPE_SECURITY_CORE);
  const auto *Pei = OnlyVolumeWith(Image, EFI_FV_FILETYPE_PEI_CORE);
  const auto *Dxe = OnlyVolumeWith(Image, EFI_FV_FILETYPE_DXE_CORE);
  ASSERT_NE(Sec, nullptr);
  ASSERT_NE(Pei, nullptr);
  ASSERT_NE(Dxe, nullptr);
  EXPECT_TRUE(IsTopLevel(Image, Sec));
  EXPECT_FALSE(IsTopLevel(Image, Pei));
  EXPECT_FALSE(IsTopLevel(Image, Dxe));
  // The boot volume ends with the volume top file, to its last byte.
  const auto &Top = Sec->Files.back().Entry;
  EXPECT_TRUE(SameName(Top.Name, EFI_FFS_VOLUME_TOP_FILE_GUID));
  EXPECT_EQ(Top.Offset + Top.HeaderSize + Top.Data.size(), Sec->Volume->Length());
  // The DXE volume lists the drivers to run first and holds drivers.
  bool Apriori = false;
  size_t Drivers = 0;
  for (const auto &File : Dxe->Files) {
    Apriori = Apriori || SameName(File.Entry.Name, EFI_APRIORI_GUID);
    Drivers += File.Entry.Type == EFI_FV_FILETYPE_DRIVER ? 1 : 0;
  }
  EXPECT_TRUE(Apriori);
  EXPECT_GT(Drivers, 20u);
  const std::string Listing = Image.Listing();
  EXPECT_THAT(Listing, HasSubstr("EE4E5898-3914-4259-9D6E-DC7BD79403CF LZMA"));
  EXPECT_THAT(Listing, HasSubstr("\"DxeCore\""));
  EXPECT_THAT(Listing, HasSubstr("section DXE_DEPEX at "));
  EXPECT_THAT(Listing, HasSubstr("section PE32 at "));
}

TEST_P(OvmfImage, TakesFilesIntoTheDxeVolumeAndGivesThemBackExactly) {
  const fv::FlashImage Image(ReadOvmf(GetParam().Path));
  const auto *Dxe = OnlyVolumeWith(Image, EFI_FV_FILETYPE_DXE_CORE);
  ASSERT_NE(Dxe, nullptr);
  const auto Driver = fv::EncodeFile(NewFileGuid, EFI_FV_FILETYPE_DRIVER, FFS_ATTRIB_CHECKSUM,
                                     SectionStream({SectionBytes(EFI_SECTION_DXE_DEPEX,
                                                                 std::vector<uint8_t>{EFI_DEP_TRUE, EFI_DEP_END}),
                                                    SectionBytes(EFI_SECTION_PE32, MinimalPeImage(0x1000))}),
                                     1, false);
  const auto Table = RawFfs(FirstGuid, 4096);
  const fv::FlashImage After(fv::InsertFiles(Image, Dxe->Number, {Driver, Table}, {GetParam().LzmaPreset}));
  EXPECT_EQ(After.Bytes().size(), Image.Bytes().size());
  EXPECT_EQ(fv::ExtractFile(After, NewFileGuid, Dxe->Number), Driver);
  EXPECT_EQ(fv::ExtractFile(After, FirstGuid, Dxe->Number), Table);
  // The DXE volume's own files are where and what they were.
  const auto *NewDxe = After.FindVolume(Dxe->Number);
  ASSERT_EQ(NewDxe->Files.size(), Dxe->Files.size() + 2);
  for (size_t Index = 0; Index < Dxe->Files.size(); Index++) {
    EXPECT_EQ(NewDxe->Files[Index].Entry.Offset, Dxe->Files[Index].Entry.Offset);
    EXPECT_TRUE(std::equal(NewDxe->Files[Index].Entry.Data.begin(), NewDxe->Files[Index].Entry.Data.end(),
                           Dxe->Files[Index].Entry.Data.begin(), Dxe->Files[Index].Entry.Data.end()));
  }
  // The boot volume is not touched.
  const auto *Sec = OnlyVolumeWith(Image, EFI_FV_FILETYPE_SECURITY_CORE);
  EXPECT_TRUE(std::equal(Sec->Bytes.begin(), Sec->Bytes.end(),
                         After.Bytes().begin() + static_cast<std::ptrdiff_t>(Sec->Offset)));
}

// The boot volume's room is the pad file before its volume top file: a file
// that fills it goes in, the top file staying where it is; one byte more
// does not fit.
TEST_P(OvmfImage, FillsTheBootVolumeUpToItsTopFileAndNoFurther) {
  const fv::FlashImage Image(ReadOvmf(GetParam().Path));
  const auto *Sec = OnlyVolumeWith(Image, EFI_FV_FILETYPE_SECURITY_CORE);
  ASSERT_NE(Sec, nullptr);
  const size_t Room = fv::FreeBytes(*Sec);
  ASSERT_GT(Room, 0x1000u);
  const auto Fits = RawFfs(NewFileGuid, Room - sizeof(EFI_FFS_FILE_HEADER));
  const fv::FlashImage After(fv::InsertFiles(Image, Sec->Number, {Fits}, {0}));
  const auto *NewSec = After.FindVolume(Sec->Number);
  EXPECT_EQ(fv::FreeBytes(*NewSec), 0u);
  EXPECT_EQ(NewSec->Files.back().Entry.Offset, Sec->Files.back().Entry.Offset);
  EXPECT_EQ(fv::ExtractFile(After, EFI_FFS_VOLUME_TOP_FILE_GUID), fv::ExtractFile(Image, EFI_FFS_VOLUME_TOP_FILE_GUID));
  try {
    fv::InsertFiles(Image, Sec->Number, {RawFfs(NewFileGuid, Room - sizeof(EFI_FFS_FILE_HEADER) + 1)}, {0});
    FAIL() << "inserted";
  } catch (const fv::EditError &Error) {
    EXPECT_THAT(Error.what(), HasSubstr("does not fit in volume " + std::to_string(Sec->Number)));
  }
}

INSTANTIATE_TEST_SUITE_P(Debian, OvmfImage,
                         ::testing::Values(OvmfCase{"/usr/share/OVMF/OVMF_CODE_4M.fd", 0},
                                           OvmfCase{"/usr/share/OVMF/OVMF_CODE.fd", 6}),
                         [](const auto &Info) {
                           return std::string(std::filesystem::path(Info.param.Path).stem()) == "OVMF_CODE_4M"
                                      ? "Code4M"
                                      : "Code2M";
                         });

}  // namespace
}  // namespace fvtest
