// What the firmware image executes for each hardware access: one IN or OUT
// of its width per port access, one load of its width per MMIO read, and no
// port instruction or interrupt-flag change anywhere else.
#include "Disassembly.h"

#include <gmock/gmock.h>

#include <algorithm>

namespace dpdtest {
namespace {

class InstructionLayer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Code = new Disassembly(DPD_LLVM_OBJDUMP, DPD_FIRMWARE_IMAGE_PATH, DPD_FIRMWARE_MAP_PATH);
  }
  static void TearDownTestSuite() { delete Code; }

  // The routine's instructions that are not the return or padding.
  static std::vector<Instruction> Body(const std::string &Name) {
    const Routine *Found = Code->Find(Name);
    EXPECT_NE(Found, nullptr) << Name << " is not in the image";
    std::vector<Instruction> Kept;
    if (Found != nullptr) {
      for (const auto &Decoded : Found->Code) {
        if (Decoded.Mnemonic != "retq" && Decoded.Mnemonic != "int3" && Decoded.Mnemonic != "nop" &&
            Decoded.Mnemonic.rfind("nop", 0) != 0) {
          Kept.push_back(Decoded);
        }
      }
    }
    return Kept;
  }
  static bool TouchesMemory(const Instruction &Decoded) { return Decoded.Operands.find('(') != std::string::npos; }

  static Disassembly *Code;
};
Disassembly *InstructionLayer::Code = nullptr;

struct PortCase {
  const char *Routine;
  const char *Mnemonic;
};

class PortInstruction : public InstructionLayer, public ::testing::WithParamInterface<PortCase> {};

TEST_P(PortInstruction, IsOneInOrOutOfItsWidthAndNothingElseReachesMemory) {
  const auto Instructions = Body(GetParam().Routine);
  int Ports = 0;
  for (const auto &Decoded : Instructions) {
    if (Decoded.Mnemonic.rfind("in", 0) == 0 || Decoded.Mnemonic.rfind("out", 0) == 0) {
      EXPECT_EQ(Decoded.Mnemonic, GetParam().Mnemonic);
      Ports++;
    }
    EXPECT_FALSE(TouchesMemory(Decoded)) << Decoded.Mnemonic << " " << Decoded.Operands;
  }
  EXPECT_EQ(Ports, 1);
}

INSTANTIATE_TEST_SUITE_P(Routines, PortInstruction,
                         ::testing::Values(PortCase{"CpuIn8", "inb"}, PortCase{"CpuIn16", "inw"},
                                           PortCase{"CpuIn32", "inl"}, PortCase{"CpuOut8", "outb"},
                                           PortCase{"CpuOut16", "outw"}, PortCase{"CpuOut32", "outl"}),
                         [](const auto &Info) { return std::string(Info.param.Routine); });

struct LoadCase {
  const char *Routine;
  std::vector<std::string> Loads;  // the instructions a single load of this width may be
};

class MemoryLoad : public InstructionLayer, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(MemoryLoad, IsOneLoadOfItsWidth) {
  const auto Instructions = Body(GetParam().Routine);
  int Loads = 0;
  for (const auto &Decoded : Instructions) {
    if (TouchesMemory(Decoded)) {
      EXPECT_THAT(GetParam().Loads, ::testing::Contains(Decoded.Mnemonic)) << Decoded.Operands;
      Loads++;
    }
  }
  EXPECT_EQ(Loads, 1);
}

INSTANTIATE_TEST_SUITE_P(Routines, MemoryLoad,
                         ::testing::Values(LoadCase{"CpuLoad16", {"movw", "movzwl"}},
                                           LoadCase{"CpuLoad32", {"movl"}}),
                         [](const auto &Info) { return std::string(Info.param.Routine); });

TEST_F(InstructionLayer, MmioReadsGoThroughTheirLoadAndReadNothingElse) {
  for (const auto &[Reader, Load] : {std::pair{"MmioRead16", "CpuLoad16"}, std::pair{"MmioRead32", "CpuLoad32"}}) {
    const Routine *Target = Code->Find(Load);
    ASSERT_NE(Target, nullptr);
    int Calls = 0;
    for (const auto &Decoded : Body(Reader)) {
      if (Decoded.Mnemonic == "callq" || Decoded.Mnemonic == "jmp") {
        EXPECT_EQ(std::stoull(Decoded.Operands, nullptr, 16), Target->Start) << Reader;
        Calls++;
      } else if (TouchesMemory(Decoded)) {
        // Only its own stack frame.
        EXPECT_NE(Decoded.Operands.find("%rsp"), std::string::npos) << Reader << ": " << Decoded.Operands;
      }
    }
    EXPECT_EQ(Calls, 1) << Reader;
  }
}

TEST_F(InstructionLayer, PortAndFlagInstructionsAppearOnlyInTheirRoutines) {
  struct Owned {
    std::vector<std::string> Mnemonics;
    std::vector<std::string> Routines;
  };
  const Owned Kinds[] = {
      {{"inb", "inw", "inl"}, {"CpuIn8", "CpuIn16", "CpuIn32"}},
      {{"outb", "outw", "outl"}, {"CpuOut8", "CpuOut16", "CpuOut32"}},
      {{"cli"}, {"CpuDisableInterrupts"}},
      {{"sti"}, {"CpuEnableInterrupts"}},
      {{"pushfq", "pushfw"}, {"CpuReadFlags"}},
      {{"rdtsc", "rdtscp"}, {"CpuReadTimeStampCounter"}},
      {{"pause"}, {"CpuPause"}},
  };
  for (const auto &Kind : Kinds) {
    size_t Seen = 0;
    for (const auto &Decoded : Code->All()) {
      if (std::find(Kind.Mnemonics.begin(), Kind.Mnemonics.end(), Decoded.Mnemonic) == Kind.Mnemonics.end()) {
        continue;
      }
      const Routine *Holder = Code->At(Decoded.Address);
      ASSERT_NE(Holder, nullptr) << Decoded.Mnemonic << " outside every routine";
      EXPECT_THAT(Kind.Routines, ::testing::Contains(Holder->Name)) << Decoded.Mnemonic << " in " << Holder->Name;
      Seen++;
    }
    EXPECT_EQ(Seen, Kind.Routines.size()) << Kind.Mnemonics.front();
  }
}

// Firmware may start the image with SSE and the x87 unit not enabled (U-Boot
// on x86-64 does): the image uses neither their registers nor their
// instructions.
TEST_F(InstructionLayer, UsesGeneralRegistersOnly) {
  size_t Checked = 0;
  for (const auto &Decoded : Code->All()) {
    for (const char *Register : {"%xmm", "%ymm", "%zmm", "%mm", "%st"}) {
      EXPECT_EQ(Decoded.Operands.find(Register), std::string::npos)
          << Decoded.Mnemonic << " " << Decoded.Operands << " at 0x" << std::hex << Decoded.Address;
    }
    const bool X87 = !Decoded.Mnemonic.empty() && Decoded.Mnemonic[0] == 'f';
    EXPECT_FALSE(X87 || Decoded.Mnemonic == "ldmxcsr" || Decoded.Mnemonic == "stmxcsr")
        << Decoded.Mnemonic << " at 0x" << std::hex << Decoded.Address;
    Checked++;
  }
  EXPECT_GT(Checked, 100u);
}

}  // namespace
}  // namespace dpdtest
