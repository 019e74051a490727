// The native run of images other than ours: tiny images built byte by byte,
// one per way an image can trip the trap layer. Each gives the hardware's
// answer (the value a processor at CPL 0 on the board would give, the access
// the board sees) or a finding naming the instruction and its RVA, or is
// refused before it runs, or ends the boot with its image and address: never
// the host's value, never a silent change of its bytes.
#include "EmulatedBoot.h"
#include "TinyImage.h"
#include "loader/pe/LinkMap.h"
#include "Sha256.h"

#include <gtest/gtest.h>

#include <optional>

namespace dpdtest {
namespace {

using K = emu::AccessKind;

TinyImage WithPointerTo(std::vector<uint8_t> Code, uint32_t Target) {
  TinyImage Image(std::move(Code));
  Image.Pointer(0, Target);
  return Image;
}

struct Answer {
  const char *Name;
  TinyImage Image;
  bool InterruptsEnabled = true;
  // The entry's status under Mask: what the processor gives.
  std::optional<uint64_t> Returns;
  uint64_t Mask = 0xFFFFFFFF;
  // An access the board must have seen; with ReturnsIt, the entry returns
  // what it read.
  std::optional<K> Access;
  bool ReturnsIt = false;
  // The one finding the run makes, and the RVA it names; none when NULL.
  const char *Finding = nullptr;
  const char *Rva = nullptr;
};

class NativeAnswers : public ::testing::TestWithParam<Answer> {};

TEST_P(NativeAnswers, AreTheHardwaresOrAFindingWithItsAddress) {
  const Answer &Case = GetParam();
  emu::NativeImageFile &File = KeepNative(Case.Image.Bytes());
  emu::BoardConfig Board;
  Board.InterruptsEnabled = Case.InterruptsEnabled;
  emu::EmulatedBoot Platform(Board);
  const EFI_STATUS Status = Platform.StartImage(Platform.LoadImage(File));
  if (Case.Returns) {
    EXPECT_EQ(Status & Case.Mask, *Case.Returns) << std::hex << Status;
  }
  if (Case.Access) {
    const auto &Accesses = Platform.Machine().Trace().Accesses();
    const emu::Access *Seen = nullptr;
    for (const auto &Each : Accesses) {
      if (Each.Kind == *Case.Access) {
        Seen = &Each;
      }
    }
    ASSERT_NE(Seen, nullptr) << "the board saw no such access";
    if (Case.ReturnsIt) {
      EXPECT_EQ(Status & 0xFFFFFFFF, Seen->Value & 0xFFFFFFFF);
    }
  }
  const auto Defects = Platform.Report().Defects;
  if (Case.Finding == nullptr) {
    for (const auto &Defect : Defects) {
      ADD_FAILURE() << Defect.What;
    }
    return;
  }
  ASSERT_EQ(Defects.size(), 1u);
  EXPECT_NE(Defects[0].What.find(Case.Finding), std::string::npos) << Defects[0].What;
  EXPECT_NE(Defects[0].What.find(std::string("(RVA ") + Case.Rva + ")"), std::string::npos) << Defects[0].What;
  EXPECT_EQ(Defects[0].Caller, 1u) << "charged to another than the image";
}

constexpr uint64_t FlagsBesidesAf = 0xFFFFFFEF;  // AF is undefined after XOR

INSTANTIATE_TEST_SUITE_P(
    Images, NativeAnswers,
    ::testing::Values(
        // lea rax, [konst]; movzx eax, word [rax]; ret; int3; konst: 9C C3 --
        // bytes that decode as pushfq; ret, read through the address taken.
        Answer{.Name = "DataReadThroughATakenAddressKeepsItsBytes",
               .Image = TinyImage({0x48, 0x8D, 0x05, 0x05, 0x00, 0x00, 0x00, 0x0F, 0xB7, 0x00, 0xC3, 0xCC, 0x9C, 0xC3}),
               .Returns = 0xC39C},
        // call [pointer in .data]; ret; ... 0x1010: rdtsc; ret
        Answer{.Name = "RdtscReachedThroughAPointerInData",
               .Image = WithPointerTo({0xFF, 0x15, 0xFA, 0x0F, 0x00, 0x00, 0xC3, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC,
                                       0xCC, 0xCC, 0x0F, 0x31, 0xC3},
                                      0x1010),
               .Access = K::ReadTsc,
               .ReturnsIt = true},
        // lea rdx, [table]; movsxd rax, [rdx]; add rax, rdx; jmp rax; int3;
        // table: dd target - table; target: rdtsc; ret
        Answer{.Name = "RdtscReachedThroughAJumpTable",
               .Image = TinyImage({0x48, 0x8D, 0x15, 0x09, 0x00, 0x00, 0x00, 0x48, 0x63, 0x02, 0x48, 0x01, 0xD0, 0xFF, 0xE0, 0xCC,
                          0x04, 0x00, 0x00, 0x00, 0x0F, 0x31, 0xC3}),
               .Access = K::ReadTsc,
               .ReturnsIt = true},
        // call [pointer]; ... 0x1010: cli; pushfq; pop rax; sti; ret
        Answer{.Name = "PushfqAfterCliThroughAPointerInData",
               .Image = WithPointerTo({0xFF, 0x15, 0xFA, 0x0F, 0x00, 0x00, 0xC3, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC,
                                       0xCC, 0xCC, 0xFA, 0x9C, 0x58, 0xFB, 0xC3},
                                      0x1010),
               .Returns = 0x2,
               .Mask = 0x3202,
               .Access = K::ReadFlags},
        // pushfw; pop ax; movzx eax, ax; ret
        Answer{.Name = "PushfwPushesTheMachinesFlagsInAWord",
               .Image = TinyImage({0x66, 0x9C, 0x66, 0x58, 0x0F, 0xB7, 0xC0, 0xC3}),
               .InterruptsEnabled = false,
               .Returns = 0x2,
               .Mask = 0xFFFF3202,
               .Access = K::ReadFlags},
        // xor eax, eax; stc; std; pushfq; pop rax; cld; ret
        Answer{.Name = "PushfqPushesTheArithmeticFlagsAndDf",
               .Image = TinyImage({0x31, 0xC0, 0xF9, 0xFD, 0x9C, 0x58, 0xFC, 0xC3}),
               .Returns = 0x647,  // CF, bit 1, PF, ZF, IF, DF
               .Mask = FlagsBesidesAf},
        // push 0x3083; popfq; pushfq; pop rax; ret -- IOPL 3, IF clear, SF, CF
        Answer{.Name = "PopfqWritesEveryFlagIfAndIoplToTheMachine",
               .Image = TinyImage({0x68, 0x83, 0x30, 0x00, 0x00, 0x9D, 0x9C, 0x58, 0xC3}),
               .InterruptsEnabled = false,
               .Returns = 0x3083,
               .Access = K::DisableInterrupts},
        // push 0x202; popfq; pushfq; pop rax; cli; ret
        Answer{.Name = "PopfqSetsTheMachinesInterruptFlag",
               .Image = TinyImage({0x68, 0x02, 0x02, 0x00, 0x00, 0x9D, 0x9C, 0x58, 0xFA, 0xC3}),
               .InterruptsEnabled = false,
               .Returns = 0x202,
               .Access = K::EnableInterrupts},
        // push word 1; popfw; pushfq; pop rax; ret
        Answer{.Name = "PopfwWritesTheLowWord",
               .Image = TinyImage({0x66, 0x6A, 0x01, 0x66, 0x9D, 0x9C, 0x58, 0xC3}),
               .InterruptsEnabled = false,
               .Returns = 0x3,
               .Mask = 0xFFFF},
        // mov eax, 39 (getpid); syscall; ret
        Answer{.Name = "Syscall",
               .Image = TinyImage({0xB8, 0x27, 0x00, 0x00, 0x00, 0x0F, 0x05, 0xC3}),
               .Returns = 39,
               .Finding = "`syscall`",
               .Rva = "0x1005"},
        // mov eax, 20 (getpid of the 32-bit interface); int 0x80; ret
        Answer{.Name = "Int80",
               .Image = TinyImage({0xB8, 0x14, 0x00, 0x00, 0x00, 0xCD, 0x80, 0xC3}),
               .Returns = 20,
               .Finding = "`int 0x80`",
               .Rva = "0x1005"},
        Answer{.Name = "Sysenter", .Image = TinyImage({0x31, 0xC0, 0x0F, 0x34, 0xC3}), .Returns = 0, .Finding = "`sysenter`", .Rva = "0x1002"},
        // lea rax, [begin]; add rax, 0x20; call rax; ret; ... 0x1020: mov eax, 39; syscall; ret
        // -- code no decode finds: the kernel's filter catches the call.
        Answer{.Name = "SyscallTheDecodeCannotSee",
               .Image = TinyImage({0x48, 0x8D, 0x05, 0xF9, 0xFF, 0xFF, 0xFF, 0x48, 0x83, 0xC0, 0x20, 0xFF, 0xD0, 0xC3, 0xCC, 0xCC,
                          0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC,
                          0xB8, 0x27, 0x00, 0x00, 0x00, 0x0F, 0x05, 0xC3}),
               .Returns = 39,
               .Finding = "system call 39",
               .Rva = "0x1025"},
        Answer{.Name = "Int80TheDecodeCannotSee",
               .Image = TinyImage({0x48, 0x8D, 0x05, 0xF9, 0xFF, 0xFF, 0xFF, 0x48, 0x83, 0xC0, 0x20, 0xFF, 0xD0, 0xC3, 0xCC, 0xCC,
                          0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC,
                          0xB8, 0x14, 0x00, 0x00, 0x00, 0xCD, 0x80, 0xC3}),
               .Returns = 20,
               .Finding = "of the 32-bit interface",
               .Rva = "0x1025"},
        // xor eax, eax; rdfsbase rax; ret -- and its kin
        Answer{.Name = "Rdfsbase", .Image = TinyImage({0x31, 0xC0, 0xF3, 0x48, 0x0F, 0xAE, 0xC0, 0xC3}), .Returns = 0,
               .Finding = "`rdfsbase rax`", .Rva = "0x1002"},
        Answer{.Name = "Wrgsbase", .Image = TinyImage({0x31, 0xC0, 0xF3, 0x48, 0x0F, 0xAE, 0xD8, 0xC3}), .Returns = 0,
               .Finding = "`wrgsbase rax`", .Rva = "0x1002"},
        Answer{.Name = "FsOperand", .Image = TinyImage({0x31, 0xC0, 0x64, 0x48, 0x8B, 0x04, 0x25, 0x00, 0x00, 0x00, 0x00, 0xC3}),
               .Returns = 0, .Finding = "fs:", .Rva = "0x1002"},
        Answer{.Name = "SegmentRegisterRead", .Image = TinyImage({0x31, 0xC0, 0x8C, 0xE0, 0xC3}), .Returns = 0,
               .Finding = "fs`", .Rva = "0x1002"},
        Answer{.Name = "Rdpid", .Image = TinyImage({0x31, 0xC0, 0xF3, 0x0F, 0xC7, 0xF8, 0xC3}), .Returns = 0,
               .Finding = "`rdpid rax`", .Rva = "0x1002"},
        // xor ecx, ecx; call routine; xor eax, eax; ret; int3;
        // routine: pushfq; pop rax; mov eax, [rcx]; ret -- the load faults in
        // the routine's fast copy after the image.
        Answer{.Name = "AFaultInAFastCopyIsTheImagesAtItsRva",
               .Image = TinyImage({0x31, 0xC9, 0xE8, 0x04, 0x00, 0x00, 0x00, 0x31, 0xC0, 0xC3, 0xCC, 0x9C, 0x58, 0x8B, 0x01, 0xC3}),
               .Returns = 0,
               .Finding = "`mov eax, [rcx]`",
               .Rva = "0x100D"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

struct Refusal {
  const char *Name;
  std::vector<uint8_t> Code;
  const char *Says;
};

class NativeRefusals : public ::testing::TestWithParam<Refusal> {};

// Code whose bytes cannot all be what the decode would rewrite them for.
TEST_P(NativeRefusals, NameTheAddressBeforeAnythingRuns) {
  try {
    KeepNative(TinyImage(GetParam().Code).Bytes());
    FAIL() << "the loader took it";
  } catch (const emu::ImageFileError &Error) {
    const std::string Text = Error.what();
    EXPECT_EQ(Text.rfind("tiny.efi: its code cannot be run soundly: ", 0), 0u) << Text;
    EXPECT_NE(Text.find(GetParam().Says), std::string::npos) << Text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Images, NativeRefusals,
    ::testing::Values(
        // mov eax, 0x90C39C00; jmp begin+2 -- into the immediate's 9C C3
        Refusal{"AJumpIntoAnImmediate", {0xB8, 0x00, 0x9C, 0xC3, 0x90, 0xEB, 0xFB},
                "RVA 0x1002, which the code reaches, lies inside the instruction at RVA 0x1000"},
        // mov ecx, [rip-6]: reads its own bytes
        Refusal{"CodeReadAsData", {0x8B, 0x0D, 0xFA, 0xFF, 0xFF, 0xFF, 0x31, 0xC0, 0xC3},
                "RVA 0x1000 is both code (the instruction at RVA 0x1000) and data the code reads"},
        // lea rcx, [begin+1]
        Refusal{"AnAddressTakenInsideAnInstruction", {0x48, 0x8D, 0x0D, 0xFA, 0xFF, 0xFF, 0xFF, 0x31, 0xC0, 0xC3},
                "RVA 0x1001, an address the code takes, lies inside the instruction at RVA 0x1000"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

struct Failure {
  const char *Name;
  std::vector<uint8_t> Code;
  const char *Says;  // a regular expression over standard error
};

class NativeFailures : public ::testing::TestWithParam<Failure> {};

// What cannot be passed over ends the boot, its last words naming the image
// and the address, after the findings made before it.
TEST_P(NativeFailures, EndTheBootNamingTheImageAndTheAddress) {
  emu::NativeImageFile &File = KeepNative(TinyImage(GetParam().Code).Bytes());
  EXPECT_EXIT(
      {
        emu::EmulatedBoot Platform;
        Platform.StartImage(Platform.LoadImage(File));
      },
      ::testing::KilledBySignal(SIGABRT), GetParam().Says);
}

INSTANTIATE_TEST_SUITE_P(
    Images, NativeFailures,
    ::testing::Values(
        // xor eax, eax; (06: no instruction in 64-bit mode); ret
        Failure{"UndecodableBytes", {0x31, 0xC0, 0x06, 0xC3},
                "tiny.efi: the bytes at its code \\(RVA 0x1002\\) \\(06 C3[ 0-9A-F]*\\) decode as no instruction"},
        // rdmsr (passed over); xor eax, eax; call rax
        Failure{"ACrashAfterASkippedInstructionKeepsTheFinding", {0x0F, 0x32, 0x31, 0xC0, 0xFF, 0xD0, 0xC3},
                "before the crash, tiny.efi: the image executed `rdmsr` at its code \\(RVA 0x1000\\).*\n"
                "tiny.efi: its code reached 0x0, where nothing is mapped, from the call before its code \\(RVA 0x1006\\)"},
        // lea rax, [begin]; add rax, 1; jmp rax -- into the LEA itself
        Failure{"AJumpIntoAnInstructionWhileItRuns",
                {0x48, 0x8D, 0x05, 0xF9, 0xFF, 0xFF, 0xFF, 0x48, 0x83, 0xC0, 0x01, 0xFF, 0xE0},
                "tiny.efi: the jump at its code \\(RVA 0x100B\\) reaches RVA 0x1001, which cannot be run soundly: "
                "RVA 0x1001, which the code reaches, lies inside the instruction at RVA 0x1000"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// movabs rax, [0x500000002000]; ret -- an absolute address no relocation
// mends.
TinyImage Stripped() {
  TinyImage Image({0x48, 0xA1, 0x00, 0x20, 0x00, 0x00, 0x00, 0x50, 0x00, 0x00, 0xC3});
  Image.Base = 0x500000000000;
  Image.RelocationsStripped = true;
  Image.Data = {0x34, 0x12};
  return Image;
}

TEST(NativeRelocations, AnImageWithoutRelocationsRunsAtItsBaseAndASecondCopyIsRefused) {
  emu::NativeImageFile &File = KeepNative(Stripped().Bytes());
  emu::EmulatedBoot Platform;
  emu::LoadedImage &Image = Platform.LoadImage(File);
  EXPECT_EQ(Image.Base(), 0x500000000000u);
  EXPECT_EQ(Platform.StartImage(Image), 0x1234u);
  try {
    Platform.LoadImage(File);
    FAIL() << "a second copy was loaded away from the base";
  } catch (const emu::ImageFileError &Error) {
    EXPECT_NE(std::string(Error.what()).find("tiny.efi: its relocations are stripped, so it runs only at its base "
                                             "0x500000000000"),
              std::string::npos)
        << Error.what();
  }
}

// The map beside an image: tied to its bytes, its contributions inside its
// sections, in either linker's form.
struct MapCase {
  const char *Name;
  std::string Text;  // "DIGEST" stands for the image's SHA-256
  const char *Says;  // the refusal; NULL when the map is taken
};

const std::string LldHead =
    " tiny\n\n Timestamp is 00000000\n\n Preferred load address is 0000000140000000\n\n"
    " Start         Length     Name                   Class\n";
const std::string LldPublics =
    "\n  Address         Publics by Value              Rva+Base               Lib:Object\n\n"
    " 0001:00000000       ImageEntryPoint            0000000140001000     a.obj\n"
    " 0001:00000010       Routine                    0000000140001010     a.obj\n";
const std::string GnuHead = "Archive member included\n\nLinker script and memory map\n\n";

class LinkMaps : public ::testing::TestWithParam<MapCase> {};

TEST_P(LinkMaps, AreTakenOnlyForTheirImage) {
  const std::vector<uint8_t> Bytes = TinyImage({0x31, 0xC0, 0xC3}).Bytes();
  const emu::PeFile File(Bytes, "tiny.efi");
  std::string Text = GetParam().Text;
  const size_t At = Text.find("DIGEST");
  if (At != std::string::npos) {
    Text.replace(At, 6, emu::Sha256Hex(Bytes));
  }
  if (GetParam().Says == nullptr) {
    const emu::LinkMap Map = emu::LinkMap::Parse(Text, "tiny.map", File);
    ASSERT_TRUE(Map.Find("Routine").has_value());
    EXPECT_EQ(Map.Find("Routine")->Value, 0x1010u);
    EXPECT_TRUE(Map.Find("Routine")->Function);
    ASSERT_EQ(Map.CodeRanges().size(), 1u);
    EXPECT_EQ(Map.CodeRanges()[0], (std::pair<uint64_t, uint64_t>{0x1000, 0x1020}));
    return;
  }
  try {
    emu::LinkMap::Parse(Text, "tiny.map", File);
    FAIL() << "the map was taken";
  } catch (const emu::ImageFileError &Error) {
    const std::string What = Error.what();
    EXPECT_EQ(What.rfind("tiny.map: ", 0), 0u) << What;
    EXPECT_NE(What.find(GetParam().Says), std::string::npos) << What;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Maps, LinkMaps,
    ::testing::Values(
        MapCase{"Lld", LldHead + " 0001:00000000 00000020H .text                   CODE\n" + LldPublics +
                           "\n Image SHA-256 is DIGEST\n",
                nullptr},
        MapCase{"Gnu",
                GnuHead + ".text           0x0000000140001000      0x200\n .text$ImageEntryPoint\n"
                          "                0x0000000140001000       0x20 a.o\n"
                          "                0x0000000140001000                ImageEntryPoint\n"
                          "                0x0000000140001010                Routine\n"
                          "\n Image SHA-256 is DIGEST\n",
                nullptr},
        MapCase{"Untied", LldHead + " 0001:00000000 00000020H .text CODE\n" + LldPublics, "ties this link map"},
        MapCase{"OfAnotherImage",
                LldHead + " 0001:00000000 00000020H .text CODE\n" + LldPublics + "\n Image SHA-256 is " +
                    std::string(64, '0') + "\n",
                "the link map of another image"},
        MapCase{"ContributionPastItsSection",
                LldHead + " 0001:00000000 00002000H .text CODE\n" + LldPublics + "\n Image SHA-256 is DIGEST\n",
                "its contribution .text at RVA 0x1000 of 0x2000 bytes lies outside the image's sections"},
        MapCase{"CodeInAWritableSection",
                GnuHead + ".text           0x0000000140002000      0x200\n .text$Routine  0x0000000140002000"
                          "       0x20 a.o\n                0x0000000140001010                Routine\n"
                          "\n Image SHA-256 is DIGEST\n",
                "lies outside the image's executable sections"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// Offsets after a symbol or an image are hexadecimal, as "+0x" says.
TEST(NativeNames, OffsetsAreHexadecimal) {
  const std::vector<uint8_t> Bytes = TinyImage({0x31, 0xC0, 0xC3}).Bytes();
  const emu::PeFile Pe(Bytes, "tiny.efi");
  const std::string Text = LldHead + " 0001:00000000 00000020H .text CODE\n" + LldPublics + "\n Image SHA-256 is " +
                           emu::Sha256Hex(Bytes) + "\n";
  emu::NativeImageFile &File = KeepNative(Bytes, emu::LinkMap::Parse(Text, "tiny.map", Pe));
  emu::EmulatedBoot Platform;
  emu::LoadedImage &Image = Platform.LoadImage(File);
  EXPECT_EQ(Image.Symbolize(reinterpret_cast<const void *>(Image.Base() + 0x101A)), Image.Name() + "!Routine+0xA");
  EXPECT_EQ(File.Code().Where(0x101A), "Routine+0xA");
}

}  // namespace
}  // namespace dpdtest
