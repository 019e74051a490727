// The PE32+ loader and the trap layer of native images: files it refuses
// (and how it names what is wrong), copies mapped as firmware maps them, and
// each form of instruction a native image cannot execute itself, carried out
// on the emulated machine. Small images are built here byte by byte.
#include "EmulatedBoot.h"
#include "TinyImage.h"
#include "loader/pe/NativeImageFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <fstream>
#include <iterator>

namespace dpdtest {
namespace {

// A driver image: .text at 0x1000 holding Code (the entry), .data at 0x2000
// whose first word points at its second (with a base relocation for it).
std::vector<uint8_t> SmallImage(const std::vector<uint8_t> &Code, uint16_t Subsystem = 11) {
  TinyImage Image(Code);
  Image.Subsystem = Subsystem;
  Image.Pointer(0, TinyData + 8);
  Image.Data.resize(16);
  return Image.Bytes();
}

emu::NativeImageFile &Keep(std::vector<uint8_t> Bytes) { return KeepNative(std::move(Bytes), {}, "small.efi"); }

struct Refusal {
  const char *Name;
  void (*Damage)(std::vector<uint8_t> &Bytes);
  const char *Says;
};

class Refused : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refused, NamesTheFileAndWhatIsWrong) {
  std::vector<uint8_t> Bytes = SmallImage({0x31, 0xC0, 0xC3});
  GetParam().Damage(Bytes);
  try {
    emu::PeFile File(std::move(Bytes), "board/DisplayPolicyDxe.efi");
    FAIL() << "the loader took it";
  } catch (const emu::ImageFileError &Error) {
    const std::string Text = Error.what();
    EXPECT_EQ(Text.rfind("board/DisplayPolicyDxe.efi: ", 0), 0u) << Text;
    EXPECT_NE(Text.find(GetParam().Says), std::string::npos) << Text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, Refused,
    ::testing::Values(
        Refusal{"NotPe", [](auto &B) { B[0] = 'X'; }, "not a PE image"},
        Refusal{"Empty", [](auto &B) { B.clear(); }, "truncated"},
        Refusal{"TruncatedHeaders", [](auto &B) { B.resize(0x90); }, "truncated"},
        Refusal{"TruncatedSection", [](auto &B) { B.resize(0x500); }, "truncated: section 2 (.data)"},
        Refusal{"WrongMachine", [](auto &B) { Put<uint16_t>(B, 0x44, 0x014C); }, "machine 0x014C, not x86-64"},
        Refusal{"Application", [](auto &B) { Put<uint16_t>(B, 0x44 + 20 + 68, 10); }, "subsystem 10"},
        Refusal{"Pe32", [](auto &B) { Put<uint16_t>(B, 0x44 + 20, 0x10B); }, "not PE32+"},
        Refusal{"SectionOutside", [](auto &B) { Put<uint32_t>(B, 0x44 + 20 + 240 + 40 + 12, 0x8000); },
                "outside the image"},
        Refusal{"WritableCode", [](auto &B) { Put<uint32_t>(B, 0x44 + 20 + 240 + 36, 0xE0000020); },
                "both writable and executable"},
        Refusal{"RelocationKind", [](auto &B) { Put<uint16_t>(B, 0x608, (3 << 12)); }, "base relocation type 3"},
        Refusal{"EntryInData", [](auto &B) { Put<uint32_t>(B, 0x44 + 20 + 16, 0x2000); }, "entry point"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// The maps of the process, for a page's protection.
std::string Protection(const void *Address) {
  std::ifstream Maps("/proc/self/maps");
  std::string Line;
  const auto At = reinterpret_cast<uint64_t>(Address);
  while (std::getline(Maps, Line)) {
    unsigned long long Start = 0, End = 0;
    char Permissions[5] = {};
    if (std::sscanf(Line.c_str(), "%llx-%llx %4s", &Start, &End, Permissions) == 3 && At >= Start && At < End) {
      return std::string(Permissions, 3);
    }
  }
  return "unmapped";
}

TEST(NativeLoader, MapsSectionsWithTheirProtectionsAndAppliesTheRelocations) {
  emu::NativeImageFile &File = Keep(SmallImage({0x31, 0xC0, 0xC3}));
  emu::EmulatedBoot Platform;
  emu::LoadedImage &Image = Platform.LoadImage(File);
  const auto *Base = reinterpret_cast<const uint8_t *>(Image.Base());
  EXPECT_EQ(Image.Protocol().ImageBase, Base);
  EXPECT_EQ(Image.Protocol().ImageSize, 0x4000u);
  EXPECT_EQ(Image.Protocol().ImageCodeType, EfiBootServicesCode);
  EXPECT_EQ(Image.Protocol().ImageDataType, EfiBootServicesData);
  EXPECT_EQ(Protection(Base), "r--");
  EXPECT_EQ(Protection(Base + 0x1000), "r-x");
  EXPECT_EQ(Protection(Base + 0x2000), "rw-");
  uint64_t Word;
  std::memcpy(&Word, Base + 0x2000, 8);
  EXPECT_EQ(Word, Image.Base() + 0x2008);
  EXPECT_EQ(Platform.StartImage(Image), EFI_SUCCESS);
}

TEST(NativeLoader, ARuntimeDriverGetsRuntimeTypesAndEachLoadFreshState) {
  emu::NativeImageFile &File = Keep(SmallImage({0x31, 0xC0, 0xC3}, 12));
  emu::EmulatedBoot Platform;
  emu::LoadedImage &Image = Platform.LoadImage(File);
  EXPECT_EQ(Image.Protocol().ImageCodeType, EfiRuntimeServicesCode);
  EXPECT_EQ(Image.Protocol().ImageDataType, EfiRuntimeServicesData);
  auto *Data = reinterpret_cast<uint64_t *>(Image.Base() + 0x2008);
  *Data = 42;
  const uint64_t Base = Image.Base();
  emu::EmulatedBoot Next;
  emu::LoadedImage &Again = Next.LoadImage(File);
  EXPECT_NE(Again.Base(), Base);  // the first is still loaded
  EXPECT_EQ(*reinterpret_cast<uint64_t *>(Again.Base() + 0x2008), 0u);
}

TEST(NativeLoader, TheFirmwareImagesAreRecognisedWithTheirSymbols) {
  for (const char *Path : {DPD_FIRMWARE_IMAGE_PATH, DPD_FIRMWARE_RUNTIME_IMAGE_PATH}) {
    emu::DriverImage &File = emu::OpenDriverImage(Path);
    EXPECT_TRUE(File.Native());
    EXPECT_TRUE(File.FindSymbol("ImageEntryPoint").has_value()) << Path;
    EXPECT_EQ(File.FindSymbol("ImageEntryPoint")->Value, File.EntryPoint());
    EXPECT_TRUE(File.FindSymbol("BootServices").has_value()) << Path;
    EXPECT_FALSE(File.FindSymbol("BootServices")->Function);
  }
}

// The decode finds exactly the privileged instructions of the code, and none
// in the read-only data merged into the same section: every one of them lies
// in one of the link map's code contributions, and the map's instruction
// layer holds every rewritten one.
TEST(NativeLoader, TheDecodeFindsTheInstructionLayerAndNothingInTheData) {
  auto &File = dynamic_cast<emu::NativeImageFile &>(emu::OpenDriverImage(DPD_FIRMWARE_IMAGE_PATH));
  ASSERT_FALSE(File.Map().CodeRanges().empty());
  std::map<std::string, int> Kinds;
  for (const auto &Site : File.Code().Scan.Sites) {
    bool InCode = false;
    for (const auto &[Start, End] : File.Map().CodeRanges()) {
      InCode = InCode || (Site.Rva >= Start && Site.Rva < End);
    }
    EXPECT_TRUE(InCode) << "RVA " << Site.Rva;
    EXPECT_NE(Site.Kind, emu::traps::TrapKind::NotCarriedOut) << "RVA " << Site.Rva;
    Kinds[File.Map().At(Site.Rva)->Name]++;
  }
  for (const char *Routine : {"CpuIn8", "CpuIn16", "CpuIn32", "CpuOut8", "CpuOut16", "CpuOut32", "CpuReadFlags",
                              "CpuDisableInterrupts", "CpuEnableInterrupts", "CpuReadTimeStampCounter", "CpuPause"}) {
    EXPECT_EQ(Kinds[Routine], 1) << Routine;
  }
  // Each instruction-layer routine that is called directly has its copy.
  EXPECT_GE(File.Code().Scan.Routines.size(), 9u);
}

// Without the link map (an integrator's copy of the image) the decode finds
// the same instructions by recursive descent, and takes none of the data
// merged into the code section for code: on both compilers' images.
class WithoutTheMap : public ::testing::TestWithParam<const char *> {};

TEST_P(WithoutTheMap, TheDescentFindsTheSameSites) {
  if (std::string(GetParam()).empty()) {
    GTEST_SKIP() << "this build has no GCC image (DPD_GCC_FIRMWARE_IMAGE=OFF)";
  }
  auto &WithMap = dynamic_cast<emu::NativeImageFile &>(emu::OpenDriverImage(GetParam()));
  ASSERT_FALSE(WithMap.Map().Empty()) << "no map beside " << GetParam();
  emu::NativeImageFile &Bare = Keep(std::vector<uint8_t>(WithMap.FileBytes().begin(), WithMap.FileBytes().end()));
  std::vector<uint32_t> Expected, Found;
  for (const auto &Site : WithMap.Code().Scan.Sites) {
    Expected.push_back(Site.Rva);
  }
  for (const auto &Site : Bare.Code().Scan.Sites) {
    Found.push_back(Site.Rva);
  }
  EXPECT_FALSE(Expected.empty());
  EXPECT_EQ(Found, Expected);
}

INSTANTIATE_TEST_SUITE_P(Images, WithoutTheMap, ::testing::Values(DPD_FIRMWARE_IMAGE_PATH, DPD_GCC_FIRMWARE_IMAGE_PATH),
                         [](const auto &Info) { return std::string(Info.index == 0 ? "Clang" : "Gcc"); });

struct Form {
  const char *Name;
  std::vector<uint8_t> Code;  // the entry: ends with RET, EAX its status
  emu::AccessKind Kind;
  uint8_t Width;
  uint64_t Address;
  bool ReturnsValue;  // the entry returns what the access read
};

class TrappedForm : public ::testing::TestWithParam<Form> {};

TEST_P(TrappedForm, IsCarriedOutOnTheMachineWithItsWidth) {
  emu::NativeImageFile &File = Keep(SmallImage(GetParam().Code));
  emu::BoardConfig Board;
  // The entry must hand the interrupt flag back as it found it: a CLI finds it clear.
  Board.InterruptsEnabled = GetParam().Kind != emu::AccessKind::DisableInterrupts;
  emu::EmulatedBoot Platform(Board);
  emu::LoadedImage &Image = Platform.LoadImage(File);
  const EFI_STATUS Status = Platform.StartImage(Image);
  const auto &Accesses = Platform.Machine().Trace().Accesses();
  ASSERT_FALSE(Accesses.empty());
  const emu::Access &Last = Accesses.back();
  EXPECT_EQ(Last.Kind, GetParam().Kind);
  EXPECT_EQ(Last.Width, GetParam().Width);
  EXPECT_EQ(Last.Address, GetParam().Address);
  if (GetParam().ReturnsValue) {
    EXPECT_EQ(Status & 0xFFFFFFFF, Last.Value & 0xFFFFFFFF);
  }
  EXPECT_TRUE(Platform.Report().Defects.empty());
}

using K = emu::AccessKind;
INSTANTIATE_TEST_SUITE_P(
    Forms, TrappedForm,
    ::testing::Values(
        Form{"InImmediate8", {0x31, 0xC0, 0xE4, 0x66, 0xC3}, K::PortRead, 1, 0x66, true},
        Form{"InDx16", {0x31, 0xC0, 0x66, 0xBA, 0x08, 0x18, 0x66, 0xED, 0xC3}, K::PortRead, 2, 0x1808, true},
        Form{"InDx32", {0x66, 0xBA, 0x08, 0x18, 0xED, 0xC3}, K::PortRead, 4, 0x1808, true},
        Form{"OutImmediate8", {0xB0, 0x5A, 0xE6, 0x80, 0x31, 0xC0, 0xC3}, K::PortWrite, 1, 0x80, false},
        // A port outside the PCI configuration mechanism, which only a
        // configuration cycle with interrupts held off may use.
        Form{"OutDx32", {0xB8, 0x44, 0xFA, 0x00, 0x80, 0x66, 0xBA, 0x80, 0x00, 0xEF, 0x31, 0xC0, 0xC3}, K::PortWrite, 4,
             0x80, false},
        Form{"Cli", {0xFA, 0x31, 0xC0, 0xC3}, K::DisableInterrupts, 0, 0, false},
        Form{"Sti", {0xFB, 0x31, 0xC0, 0xC3}, K::EnableInterrupts, 0, 0, false},
        // The flags pushed hold the code's arithmetic flags besides what the
        // machine read (NativeAnswers checks them).
        Form{"Pushfq", {0x9C, 0x58, 0xC3}, K::ReadFlags, 8, 0, false},
        // Through a routine called directly: the copy without a signal.
        Form{"PushfqInARoutine", {0xE8, 0x01, 0x00, 0x00, 0x00, 0xC3, 0x9C, 0x58, 0xC3}, K::ReadFlags, 8, 0, false},
        Form{"PauseInARoutine", {0xE8, 0x01, 0x00, 0x00, 0x00, 0xC3, 0xF3, 0x90, 0x31, 0xC0, 0xC3}, K::Pause, 0, 0,
             false},
        Form{"Rdtsc", {0x0F, 0x31, 0xC3}, K::ReadTsc, 8, 0, true},
        Form{"RdtscInARoutine", {0xE8, 0x01, 0x00, 0x00, 0x00, 0xC3, 0x0F, 0x31, 0xC3}, K::ReadTsc, 8, 0, true},
        Form{"Load16", {0xB9, 0x02, 0x80, 0x0F, 0xE0, 0x31, 0xC0, 0x66, 0x8B, 0x01, 0xC3}, K::MemoryRead, 2,
             0xE00F8002, true},
        Form{"Load32", {0xB9, 0x30, 0x05, 0xAE, 0xFD, 0x8B, 0x01, 0xC3}, K::MemoryRead, 4, 0xFDAE0530, true},
        Form{"LoadByteZeroExtended", {0xB9, 0x00, 0x80, 0x0F, 0xE0, 0x0F, 0xB6, 0x41, 0x02, 0xC3}, K::MemoryRead, 1,
             0xE00F8002, true},
        Form{"Store32", {0xB9, 0x04, 0x80, 0x0F, 0xE0, 0x31, 0xC0, 0x89, 0x01, 0xC3}, K::MemoryWrite, 4, 0xE00F8004,
             false}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST(TrappedForm, TheInterruptFlagIsTheMachines) {
  emu::NativeImageFile &File = Keep(SmallImage({0x9C, 0x58, 0xC3}));
  emu::BoardConfig Board;
  Board.InterruptsEnabled = false;
  emu::EmulatedBoot Platform(Board);
  EXPECT_EQ(Platform.StartImage(Platform.LoadImage(File)) & 0x3202, 0x2u);
}

struct Unhandled {
  const char *Name;
  std::vector<uint8_t> Code;
  const char *Named;
  const char *Rva;
};

class NotCarriedOut : public ::testing::TestWithParam<Unhandled> {};

TEST_P(NotCarriedOut, IsAFindingNamingItAndTheBootGoesOn) {
  emu::NativeImageFile &File = Keep(SmallImage(GetParam().Code));
  emu::EmulatedBoot Platform;
  EXPECT_EQ(Platform.StartImage(Platform.LoadImage(File)), EFI_SUCCESS);
  const auto Defects = Platform.Report().Defects;
  ASSERT_EQ(Defects.size(), 1u);
  EXPECT_NE(Defects[0].What.find(std::string("`") + GetParam().Named), std::string::npos) << Defects[0].What;
  EXPECT_NE(Defects[0].What.find(std::string("(RVA ") + GetParam().Rva + ")"), std::string::npos) << Defects[0].What;
  EXPECT_EQ(Defects[0].Caller, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Instructions, NotCarriedOut,
    ::testing::Values(Unhandled{"Cpuid", {0x0F, 0xA2, 0x31, 0xC0, 0xC3}, "cpuid", "0x1000"},
                      Unhandled{"Xgetbv", {0x31, 0xC9, 0x0F, 0x01, 0xD0, 0x31, 0xC0, 0xC3}, "xgetbv", "0x1002"},
                      Unhandled{"Hlt", {0xF4, 0x31, 0xC0, 0xC3}, "hlt", "0x1000"},
                      Unhandled{"Rdmsr", {0x0F, 0x32, 0x31, 0xC0, 0xC3}, "rdmsr", "0x1000"},
                      Unhandled{"LoadOutsideTheWindows", {0x31, 0xC9, 0x8B, 0x01, 0x31, 0xC0, 0xC3}, "mov eax", "0x1002"},
                      Unhandled{"Breakpoint", {0xCC, 0x31, 0xC0, 0xC3}, "int3", "0x1000"},
                      Unhandled{"Ud2", {0x0F, 0x0B, 0x31, 0xC0, 0xC3}, "ud2", "0x1000"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace dpdtest
