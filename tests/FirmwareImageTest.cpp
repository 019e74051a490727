// The firmware image as UEFI firmware will load it: machine, subsystem,
// entry point, relocations, and nothing that needs a loader of another kind.
#include "PeImage.h"

#include <gtest/gtest.h>

#include <iostream>

namespace dpdtest {
namespace {

constexpr uint16_t MachineAmd64 = 0x8664;
constexpr uint16_t SubsystemEfiBootServiceDriver = 11;
constexpr uint16_t RelocationsStripped = 0x0001;
constexpr uint16_t DynamicBase = 0x0040;
constexpr uint16_t NxCompatible = 0x0100;
constexpr uint32_t SectionAlignment = 0x1000;
constexpr uint32_t FileAlignment = 0x200;
constexpr uint32_t Executable = 0x20000000;
constexpr uint32_t Writable = 0x80000000;
enum Directory { Export = 0, Import = 1, BaseRelocation = 5, Tls = 9, DelayImport = 13 };
constexpr uint16_t RelocationAbsolute = 0;  // padding
constexpr uint16_t RelocationDir64 = 10;

class FirmwareImage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Image = new PeImage(DPD_FIRMWARE_IMAGE_PATH); }
  static void TearDownTestSuite() { delete Image; }
  static PeImage *Image;
};
PeImage *FirmwareImage::Image = nullptr;

TEST_F(FirmwareImage, IsAnX64BootServiceDriver) {
  EXPECT_EQ(Image->Machine, MachineAmd64);
  EXPECT_EQ(Image->Magic, 0x20B);
  EXPECT_EQ(Image->Subsystem, SubsystemEfiBootServiceDriver);
  std::cout << "DisplayPolicyDxe.efi: " << Image->FileSize << " bytes in the file, " << Image->SizeOfImage
            << " bytes loaded\n";
  RecordProperty("FileSize", static_cast<int>(Image->FileSize));
  RecordProperty("SizeOfImage", static_cast<int>(Image->SizeOfImage));
}

TEST_F(FirmwareImage, EntersAtImageEntryPoint) {
  const auto Entry = MapSymbolRva(DPD_FIRMWARE_MAP_PATH, "ImageEntryPoint", Image->ImageBase);
  ASSERT_TRUE(Entry.has_value()) << "no ImageEntryPoint in the link map";
  EXPECT_EQ(Image->AddressOfEntryPoint, *Entry);
  const PeSection *Code = Image->SectionAt(Image->AddressOfEntryPoint);
  ASSERT_NE(Code, nullptr);
  EXPECT_NE(Code->Characteristics & Executable, 0u);
}

TEST_F(FirmwareImage, CanBeLoadedAnywhere) {
  EXPECT_EQ(Image->Characteristics & RelocationsStripped, 0);
  EXPECT_NE(Image->DllCharacteristics & DynamicBase, 0);
  ASSERT_GT(Image->Directories.size(), static_cast<size_t>(BaseRelocation));
  ASSERT_NE(Image->Directories[BaseRelocation].Size, 0u);
  ASSERT_NE(Image->Section(".reloc"), nullptr);
  size_t Fixups = 0;
  for (const auto &Relocation : Image->Relocations) {
    if (Relocation.Type == RelocationAbsolute) {
      continue;
    }
    EXPECT_EQ(Relocation.Type, RelocationDir64) << "at RVA " << Relocation.Rva;
    const PeSection *Target = Image->SectionAt(Relocation.Rva);
    EXPECT_NE(Target, nullptr) << "relocation at RVA " << Relocation.Rva << " outside every section";
    Fixups++;
  }
  EXPECT_GT(Fixups, 0u);
}

TEST_F(FirmwareImage, ImportsNothingAndHasNoInitialisers) {
  for (Directory Unwanted : {Export, Import, Tls, DelayImport}) {
    if (Image->Directories.size() > static_cast<size_t>(Unwanted)) {
      EXPECT_EQ(Image->Directories[Unwanted].Size, 0u) << "data directory " << Unwanted;
    }
  }
  for (const auto &Section : Image->Sections) {
    EXPECT_NE(Section.Name, ".idata");
    EXPECT_NE(Section.Name, ".tls");
    EXPECT_NE(Section.Name, ".CRT");  // where C++ initialiser tables land
    EXPECT_NE(Section.Name, ".ctors");
    EXPECT_NE(Section.Name, ".init_array");
  }
}

// Firmware that maps images with page protections (no page both writable and
// executable, data not executable) can do so only for an image that says it
// runs that way and whose sections each start on a page of their own.
TEST_F(FirmwareImage, RunsWithDataNotExecutableAndPageAlignedSections) {
  EXPECT_NE(Image->DllCharacteristics & NxCompatible, 0);
  EXPECT_EQ(Image->SectionAlignment, SectionAlignment);
  ASSERT_FALSE(Image->Sections.empty());
  uint32_t Previous = 0;
  for (const auto &Section : Image->Sections) {
    EXPECT_FALSE((Section.Characteristics & Executable) != 0 && (Section.Characteristics & Writable) != 0)
        << Section.Name;
    EXPECT_EQ(Section.VirtualAddress % SectionAlignment, 0u) << Section.Name;
    EXPECT_GE(Section.VirtualAddress, Previous) << Section.Name << " overlaps the section before it";
    Previous = Section.VirtualAddress + Section.VirtualSize;
  }
  EXPECT_EQ(Image->SizeOfImage % SectionAlignment, 0u);
}

// 512-byte blocks in the file: the headers and every section's raw data
// start on one and fill whole ones, and the sections lie in the file in order.
TEST_F(FirmwareImage, IsLaidOutInWholeFileBlocks) {
  EXPECT_EQ(Image->FileAlignment, FileAlignment);
  EXPECT_EQ(Image->SizeOfHeaders % FileAlignment, 0u);
  uint64_t End = Image->SizeOfHeaders;
  for (const auto &Section : Image->Sections) {
    EXPECT_EQ(Section.RawOffset % FileAlignment, 0u) << Section.Name;
    EXPECT_EQ(Section.RawSize % FileAlignment, 0u) << Section.Name;
    if (Section.RawSize != 0) {
      EXPECT_GE(Section.RawOffset, End) << Section.Name;
      End = uint64_t{Section.RawOffset} + Section.RawSize;
    }
  }
  EXPECT_EQ(Image->FileSize, End) << "bytes after the last section";
}

}  // namespace
}  // namespace dpdtest
