// Drivers that quietly do less: the driver built with one deliberate fault
// each (judge/tests/CMakeLists.txt), booted on the board that promises what
// the fault leaves out. Each must break exactly the rules that name the
// promise, on the board alone, with no change made after the boot.
#include "BootScriptBuilder.h"
#include "Judge.h"
#include "fv/VolumeBuilder.h"
#include "loader/DriverImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#ifdef JUDGE_FAULT_IMAGE_DIR

namespace {

using judge::Rule;

struct FaultImage {
  const char *Name;  // DisplayPolicyDxe.<Name>.host.so
  std::vector<Rule> Breaks;
  const char *Says;  // a piece of the finding that names the promise
};

// The default board, as the tools boot it: the entry, the graphics output
// driver's calls, a table built, the lock in its two steps, ExitBootServices.
std::vector<judge::Broken> Judged(emu::DriverImage &Image) {
  emu::EmulatedBoot Platform;
  Platform.AddFirmwareVolume(fv::BuildVolume({fv::RawFile(judge::VideoTableFileA, std::vector<uint8_t>(64, 0xA5)),
                                              fv::RawFile(judge::VideoTableFileB, std::vector<uint8_t>(48, 0xB6))}));
  judge::Observer Watch(Platform);
  Watch.StartImage(Platform.LoadImage(Image));
  if (auto *Policy = Platform.Locate<DISPLAY_POLICY_PROTOCOL>(DISPLAY_POLICY_PROTOCOL_GUID)) {
    Watch.GetVideoTable(*Policy);
  }
  if (emu::BootScriptBuilder(Platform).Record() != nullptr) {
    Watch.Step(judge::StepKind::FillBootScript, [&] {
      emu::BootScriptBuilder(Platform).FillTable(emu::BootScriptBuilder::SampleContents(0x100), 1);
    });
  }
  Watch.Step(judge::StepKind::DxeReadyToLock, [&] { Platform.InstallDxeSmmReadyToLock(); });
  Watch.Step(judge::StepKind::SmmReadyToLock, [&] { Platform.InstallSmmReadyToLock(); });
  Watch.Step(judge::StepKind::ExitBootServices, [&] { Platform.ExitBootServices(); });
  return judge::Judge(Watch.Finish()).Broken;
}

void PrintTo(const FaultImage &Each, std::ostream *Out) { *Out << Each.Name; }

class FaultImages : public ::testing::TestWithParam<FaultImage> {};

TEST_P(FaultImages, FailTheBoardThatPromisesWhatTheyLeaveOut) {
  const FaultImage &Fault = GetParam();
  emu::DriverImage &Image =
      emu::OpenDriverImage(std::string(JUDGE_FAULT_IMAGE_DIR) + "/DisplayPolicyDxe." + Fault.Name + ".host.so");
  const auto Broken = Judged(Image);
  std::vector<Rule> Rules;
  std::string Said;
  for (const auto &Each : Broken) {
    if (std::find(Rules.begin(), Rules.end(), Each.Which) == Rules.end()) {
      Rules.push_back(Each.Which);
    }
    Said += "\n  " + std::string(judge::RuleName(Each.Which)) + ": " + Each.What;
  }
  EXPECT_EQ(Rules, Fault.Breaks) << Said;
  EXPECT_NE(Said.find(Fault.Says), std::string::npos) << Said;
}

// The same board passes the driver as it is.
TEST(FaultImages, TheDriverAsItIsPassesTheSameBoard) {
  const auto Broken = Judged(emu::SelectedDriverImage());
  EXPECT_TRUE(Broken.empty()) << (Broken.empty() ? "" : Broken.front().What);
}

INSTANTIATE_TEST_SUITE_P(
    Judge, FaultImages,
    ::testing::Values(
        FaultImage{"NoRecord", {Rule::BootScript}, "created no boot-script record, where one was due"},
        FaultImage{"NothingSaved", {Rule::BootScript, Rule::Lock}, "was left unlocked, where the lock was due"},
        FaultImage{"StatusOutsideTheSpace", {Rule::VideoTable}, "answered EFI_STATUS 0x100, where EFI_SUCCESS was due"},
        FaultImage{"AnotherEventGroup", {Rule::Events}, "where EFI_EVENT_GROUP_EXIT_BOOT_SERVICES"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace

#endif
