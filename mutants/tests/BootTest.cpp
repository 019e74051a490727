// Mutants of the shipped image booted on an example board and compared
// with the unmutated image's boot.
#include "MutantBoot.h"
#include "MutantReport.h"

#include <gtest/gtest.h>

#include <sys/time.h>

#include <algorithm>
#include <csignal>

namespace dpdmutants {
namespace {

emu::NativeImageFile &Shipped() {
  return dynamic_cast<emu::NativeImageFile &>(emu::OpenDriverImage(DPD_FIRMWARE_IMAGE_PATH));
}

struct Fixture {
  std::vector<dpdsim::BoardFile> Boards{dpdsim::ResolveBoard("default")};
  std::vector<std::string> Baseline;
  std::vector<CodeByte> Code = CodeBytes(Shipped());
  Fixture() { Baseline.push_back(BootBoard(Boards[0], Shipped()).Shown); }

  MutantOutcome Run(const Mutation &Change) {
    return Classify(Change, BootMutant(Shipped(), Change, Boards, Baseline, {}));
  }
  uint32_t Symbol(const char *Name) {
    const auto Found = Shipped().Map().Find(Name);
    EXPECT_TRUE(Found) << Name;
    return Found ? static_cast<uint32_t>(Found->Value) : 0;
  }
};

TEST(MutantBoot, TheUnmutatedImageShowsTheSameOnEveryBoot) {
  Fixture Boots;
  const BoardBoot Again = BootBoard(Boots.Boards[0], Shipped());
  EXPECT_TRUE(Again.Passed);
  EXPECT_EQ(Again.Shown, Boots.Baseline[0]);
  // The trace and the summary: what each call answered and what came of it.
  EXPECT_NE(Again.Shown.find("InstallProtocolInterface(Handle=other, Protocol=DISPLAY_POLICY_PROTOCOL_GUID"),
            std::string::npos);
  EXPECT_NE(Again.Shown.find("\"lid_state\""), std::string::npos);
}

TEST(MutantBoot, ABootBeyondItsProcessorTimeEndsTheProcess) {
  // A driver that spins in its entry, as a mutant that loops does.
  const auto Board = dpdsim::ResolveBoard("default");
  emu::DriverImage &Spinning = emu::OpenDriverImage(DPD_FIXTURE_HANGS_AT_ENTRY);
  EXPECT_EXIT(BootBoard(Board, Spinning, {}, 0.05), ::testing::KilledBySignal(SIGPROF), "");
  // Within the limit, the limit is taken back: nothing fires later.
  const BoardBoot Boot = BootBoard(dpdsim::ResolveBoard("pm-timer-stuck"), Shipped(), {}, 30);
  EXPECT_TRUE(Boot.Passed);
  EXPECT_GT(Boot.Processor, 0);
  itimerval Left{};
  ASSERT_EQ(getitimer(ITIMER_PROF, &Left), 0);
  EXPECT_EQ(Left.it_value.tv_sec, 0);
  EXPECT_EQ(Left.it_value.tv_usec, 0);
}

TEST(MutantBoot, ANopInThePaddingBetweenRoutinesChangesNothing) {
  Fixture Boots;
  const auto Padding = std::find_if(Boots.Code.begin() + 1, Boots.Code.end(), [&](const CodeByte &Byte) {
    return Byte.Original == 0xCC && Byte.Length == 1 && Shipped().Layout()[Byte.Rva - 1] == 0xC3;
  });
  ASSERT_NE(Padding, Boots.Code.end()) << "no INT3 after a RET";
  const MutantOutcome Got = Boots.Run({MutationKind::Byte, Padding->Rva, 0, 0x90});
  EXPECT_EQ(Got.Is, Fate::Unchanged) << FateName(Got.Is) << ": " << Got.Why << " " << Got.Was << " / " << Got.Now;
}

TEST(MutantBoot, GetLidStateReturningAtOnceIsCaughtOnTheBoard) {
  Fixture Boots;
  // RET as its first instruction: no lid state written, RAX whatever it was.
  const MutantOutcome Got = Boots.Run({MutationKind::Byte, Boots.Symbol("GetLidState"), 0, 0xC3});
  EXPECT_EQ(Got.Is, Fate::Caught) << FateName(Got.Is);
  EXPECT_EQ(Got.Board, "default");
  EXPECT_FALSE(Got.Why.empty());
}

TEST(MutantBoot, ACallLeavingTheImageEndsTheBootNamingTheCaller) {
  Fixture Boots;
  // The highest byte of a CALL rel32's displacement: the target lies far
  // outside the image. The decode ends that path alone and goes on with the
  // rest, so the mutant boots, and the call ends the boot with its place.
  const auto Call = std::find_if(Boots.Code.begin(), Boots.Code.end(), [&](const CodeByte &Byte) {
    return Byte.Rva == Byte.Instruction && Byte.Original == 0xE8 && Byte.Length == 5;
  });
  ASSERT_NE(Call, Boots.Code.end());
  EXPECT_EXIT(Boots.Run({MutationKind::Byte, Call->Rva + 4, 0, 0x40}), ::testing::KilledBySignal(SIGABRT),
              "DisplayPolicyDxe.efi: its code reached 0x[0-9A-F]+, where nothing is mapped, from the call before");
}

}  // namespace
}  // namespace dpdmutants
