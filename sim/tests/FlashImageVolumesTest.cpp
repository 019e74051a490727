// A board's volume image that is a whole flash image: the simulator
// publishes every volume a DXE core would find in it (those at the top, and
// those inside files, through LZMA and EFI-compressed sections), and warns
// of what it leaves out: bytes in no volume, layers it cannot open.
#include "ImageFixtures.h"
#include "ScratchDirectory.h"
#include "Session.h"

#include "Pi/PiFirmwareFile.h"
#include "fv/FileIo.h"
#include "fv/Guid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace fvtest;

class FlashImageVolumes : public ::testing::Test {
 protected:
  // A board whose one volume entry is the image at Path.
  dpdsim::Session Boot(const std::vector<uint8_t> &Image, const std::string &Name = "flash.fd") {
    const std::string Path = Scratch_.Write(Name, Image);
    return dpdsim::Session(dpdsim::ParseBoardText("[[volumes]]\nimage = \"" + Path + "\"\n", Scratch_ / "board.toml"));
  }
  std::vector<std::string> Labels(const dpdsim::Session &Session) const {
    std::vector<std::string> Found;
    for (const auto &Volume : Session.Volumes) {
      Found.push_back(Volume.Spec.Label.substr(Volume.Spec.Label.rfind('/') + 1));
    }
    return Found;
  }

  ScratchDirectory Scratch_;
};

TEST_F(FlashImageVolumes, PublishesTheNestedAndCompressedVolumesOfAFlashImage) {
  const auto Session = Boot(EfiCompressedFlash());
  EXPECT_THAT(Labels(Session), ElementsAre("flash.fd volume 1 at 0x1000", "flash.fd volume 2 in volume 1",
                                           "flash.fd volume 3 in volume 1", "flash.fd volume 4 at 0x2000"));
  // Volume 2 lies in an LZMA section, volume 3 in an EFI-compressed one.
  EXPECT_NE(Session.Volumes[1].Protocol->Volume().Find(FirstGuid), nullptr);
  EXPECT_NE(Session.Volumes[2].Protocol->Volume().Find(ThirdGuid), nullptr);
  // The erased block in front holds a stray "_FVH": not all erased.
  ASSERT_EQ(Session.Warnings.size(), 1u);
  EXPECT_THAT(Session.Warnings[0], HasSubstr("flash.fd: 4096 bytes at 0x0 belong to no volume (not erased"));
}

TEST_F(FlashImageVolumes, AVolumeStaysOneVolumeAndBytesAfterItAreNamed) {
  const auto Volume = fv::BuildVolume({fv::RawFile(FirstGuid, Pattern(64))});
  const auto Plain = Boot(Volume, "plain.fv");
  EXPECT_THAT(Labels(Plain), ElementsAre("plain.fv"));
  EXPECT_TRUE(Plain.Warnings.empty());

  auto Junk = Volume;
  AppendBytes(Junk, Pattern(24));
  const auto WithJunk = Boot(Junk, "junk.fv");
  EXPECT_THAT(Labels(WithJunk), ElementsAre("junk.fv volume 1 at 0x0"));
  EXPECT_THAT(WithJunk.Warnings,
              ElementsAre(HasSubstr("junk.fv: 24 bytes at 0x1000 belong to no volume (not erased")));

  auto Erased = Volume;
  Erased.resize(Volume.size() + 0x1000, 0xFF);
  EXPECT_THAT(Boot(Erased, "erased.fv").Warnings,
              ElementsAre(HasSubstr("erased.fv: 4096 bytes at 0x1000 belong to no volume (erased)")));
}

TEST_F(FlashImageVolumes, WarnsOfLayersWhoseVolumesItCannotPublish) {
  // A volume image file whose stream lies in a GUID-defined section no
  // decoder here knows, and a volume image section with bytes after its volume.
  auto Trailing = SectionBytes(EFI_SECTION_FIRMWARE_VOLUME_IMAGE, [] {
    auto Bytes = InnerVolume();
    AppendBytes(Bytes, Pattern(12));
    return Bytes;
  }());
  const auto Image = FlashWith(OuterVolume(
      InnerVolume(),
      {StoredFile(NewFileGuid, EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE,
                  SectionStream({GuidDefinedSection(UnknownCodecGuid, EFI_GUIDED_SECTION_PROCESSING_REQUIRED, {},
                                                    Pattern(64))})),
       StoredFile(HolderGuid, EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, SectionStream({Trailing}))}));
  const auto Session = Boot(Image);
  EXPECT_EQ(Session.Volumes.size(), 4u);
  EXPECT_THAT(Session.Warnings,
              ::testing::Contains(HasSubstr("flash.fd volume 1, file 0E110E11-0E11-0E11-0E11-0E110E110E11: a section "
                                            "holds GUID-defined section C0DEC0DE-AAAA-BBBB-CCCC-DDDDEEEEFFFF, for "
                                            "which this tool has no decoder; a volume inside it is not published")));
  EXPECT_THAT(Session.Warnings,
              ::testing::Contains(HasSubstr("flash.fd volume 3: 12 bytes after it in its section belong to no volume")));
}

TEST_F(FlashImageVolumes, RefusesAnImageWithNoVolumeNamingTheFile) {
  try {
    Boot(Pattern(0x2000), "none.fd");
    FAIL() << "booted";
  } catch (const dpdsim::InputError &Error) {
    EXPECT_THAT(Error.what(), HasSubstr("none.fd: not a firmware volume or flash image the platform accepts: "
                                        "malformed flash image: no firmware volume in its 8192 bytes"));
  }
}

// The driver's own file runs the image in its PE32 section, found as the DXE
// core finds it: here inside an uncompressed compression section.
std::vector<uint8_t> DriverVolume(const std::vector<uint8_t> &Stream) {
  fv::FileInput File;
  File.Name = *fv::ParseGuid(DPD_DRIVER_FILE_GUID);
  File.Type = EFI_FV_FILETYPE_DRIVER;
  File.Data = Stream;
  return fv::BuildVolume({File, fv::RawFile(FirstGuid, Pattern(64))});
}

TEST_F(FlashImageVolumes, TheDriversOwnFileRunsTheImageItsPe32SectionHolds) {
  const std::vector<uint8_t> Pe = fv::ReadInputFile(DPD_FIRMWARE_IMAGE_PATH, fv::DriverImageInput);
  const std::vector<uint8_t> Depex = {EFI_DEP_TRUE, EFI_DEP_END};
  const auto Session = Boot(DriverVolume(SectionStream(
                                {SectionBytes(EFI_SECTION_DXE_DEPEX, Depex),
                                 Uncompressed(SectionStream({SectionBytes(EFI_SECTION_PE32, Pe)}))})),
                            "driver.fv");
  EXPECT_EQ(Session.Source(), dpdsim::DriverSource::Volume);
  EXPECT_TRUE(Session.Driver().Native());
  EXPECT_EQ(std::vector<uint8_t>(Session.Driver().FileBytes().begin(), Session.Driver().FileBytes().end()), Pe);
  EXPECT_THAT(Session.DriverWhy(), HasSubstr("driver file " DPD_DRIVER_FILE_GUID " of volume 1"));
}

TEST_F(FlashImageVolumes, ADriverFileWithoutAPe32SectionIsRefused) {
  const std::vector<uint8_t> Depex = {EFI_DEP_TRUE, EFI_DEP_END};
  const auto Volume =
      DriverVolume(SectionStream({SectionBytes(EFI_SECTION_DXE_DEPEX, Depex), SectionBytes(EFI_SECTION_RAW, Pattern(32))}));
  try {
    Boot(Volume, "driver.fv");
    FAIL() << "a driver file without an image was booted";
  } catch (const dpdsim::InputError &Error) {
    EXPECT_THAT(Error.what(), HasSubstr("driver file " DPD_DRIVER_FILE_GUID " of volume 1"));
    EXPECT_THAT(Error.what(), HasSubstr("holds no PE32 section the DXE core could start"));
  }
}

}  // namespace
