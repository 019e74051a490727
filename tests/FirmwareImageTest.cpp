// The firmware image as UEFI firmware will load it: machine, subsystem,
// entry point, relocations, and nothing that needs a loader of another kind.
#include "PeImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <set>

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

// Firmware loads the image wherever it allocates it. Every 8 bytes anywhere
// in a section that hold an address inside the image as linked must be fixed
// up by a DIR64 relocation; an image with nothing to fix carries none.
TEST_F(FirmwareImage, CanBeLoadedAnywhere) {
  EXPECT_EQ(Image->Characteristics & RelocationsStripped, 0);
  EXPECT_NE(Image->DllCharacteristics & DynamicBase, 0);
  std::set<uint32_t> Fixed;
  for (const auto &Relocation : Image->Relocations) {
    if (Relocation.Type == RelocationAbsolute) {
      continue;
    }
    EXPECT_EQ(Relocation.Type, RelocationDir64) << "at RVA " << Relocation.Rva;
    EXPECT_NE(Image->SectionAt(Relocation.Rva), nullptr) << "relocation at RVA " << Relocation.Rva
                                                          << " outside every section";
    Fixed.insert(Relocation.Rva);
  }
  const bool HasDirectory = Image->Directories.size() > static_cast<size_t>(BaseRelocation) &&
                            Image->Directories[BaseRelocation].Size != 0;
  EXPECT_EQ(HasDirectory, !Fixed.empty());
  EXPECT_EQ(Image->Section(".reloc") != nullptr, !Fixed.empty());
  for (const auto &Section : Image->Sections) {
    const uint32_t Stored = std::min(Section.VirtualSize, Section.RawSize);
    const std::vector<uint8_t> Bytes = Image->Read(Section.VirtualAddress, Stored);
    for (uint32_t Offset = 0; Offset + 8 <= Bytes.size(); Offset++) {
      uint64_t Value;
      std::memcpy(&Value, Bytes.data() + Offset, sizeof(Value));
      const uint32_t Rva = Section.VirtualAddress + Offset;
      if (Value >= Image->ImageBase && Value < Image->ImageBase + Image->SizeOfImage) {
        EXPECT_TRUE(Fixed.count(Rva)) << "an address of the image as linked, 0x" << std::hex << Value
                                      << ", at RVA 0x" << Rva << " in " << Section.Name << " with no relocation";
      }
    }
  }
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
