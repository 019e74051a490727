// The judge holds a boot's summary against the boot without faults: each
// case breaks one rule in an otherwise faithful copy and must fail, and the
// copies that keep the rules must pass.
#include "FaultSweep.h"
#include "Isolated.h"

#include <gtest/gtest.h>

#include <csignal>

#include <unistd.h>
#include <functional>

namespace {

using dpdsweep::CallPoint;
using dpdsweep::CallRole;
using dpdsweep::Json;

class Judge : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Board_ = new dpdsim::BoardFile(dpdsim::ResolveBoard("default"));
    Baseline_ = new Json(dpdsweep::RunBoard(*Board_, std::nullopt).Summary);
  }
  static void TearDownTestSuite() {
    delete Board_;
    delete Baseline_;
  }

  static CallPoint Point(CallRole Role) {
    CallPoint Point;
    Point.ImageIndex = 1;
    Point.Role = Role;
    return Point;
  }

  static dpdsweep::Verdict Check(const CallPoint &Point, EFI_STATUS Status, const std::function<void(Json &)> &Change) {
    Json Run = *Baseline_;
    Change(Run);
    return dpdsweep::Judge(Point, Status, *Baseline_, dpdsweep::Outcome{Run, ""}, *Board_);
  }

  static dpdsim::BoardFile *Board_;
  static Json *Baseline_;
};

dpdsim::BoardFile *Judge::Board_ = nullptr;
Json *Judge::Baseline_ = nullptr;

void FailEntry(Json &Run, const char *Status) {
  Run["entry"]["images"][0]["status"] = Status;
  Run["record"]["installed"] = false;
  Run["signal"]["signals"] = Json::array();
  Run["video_table"]["calls"] = Json::array();
}

struct Case {
  const char *Name;
  CallRole Role;
  EFI_STATUS Status;
  std::function<void(Json &)> Change;
  bool Passes;
};

TEST_F(Judge, EachRuleFailsTheBootThatBreaksIt) {
  const Case Cases[] = {
      {"AFaithfulCopy", CallRole::StartUp, EFI_OUT_OF_RESOURCES, [](Json &) {}, true},
      {"ADefect", CallRole::StartUp, EFI_OUT_OF_RESOURCES,
       [](Json &Run) {
         Run["findings"]["driver_defects"] = 1;
         Run["findings"]["lines"] = {"defect: FreePool from DisplayPolicyDxe#1: FreePool of NULL"};
       },
       false},
      {"AStartUpFailureFailsTheEntry", CallRole::StartUp, EFI_OUT_OF_RESOURCES,
       [](Json &Run) { FailEntry(Run, "EFI_OUT_OF_RESOURCES"); }, false},
      {"NoRecordPoolGivesOutOfResources", CallRole::RecordPool, EFI_INVALID_PARAMETER,
       [](Json &Run) { FailEntry(Run, "EFI_OUT_OF_RESOURCES"); }, true},
      {"NoRecordPoolPassedOnAsItCame", CallRole::RecordPool, EFI_INVALID_PARAMETER,
       [](Json &Run) { FailEntry(Run, "EFI_INVALID_PARAMETER"); }, false},
      {"ARefusedRecordLeavesTheSignalAndASuccess", CallRole::RecordInstall, EFI_INVALID_PARAMETER,
       [](Json &Run) { Run["record"]["installed"] = false; }, true},
      {"ARefusedRecordStillInstalled", CallRole::RecordInstall, EFI_INVALID_PARAMETER, [](Json &) {}, false},
      {"ARefusedRecordFailingTheEntry", CallRole::RecordInstall, EFI_INVALID_PARAMETER,
       [](Json &Run) { FailEntry(Run, "EFI_INVALID_PARAMETER"); }, false},
      {"ARefusedSignalFailsTheEntryWithItsStatus", CallRole::SignalInstall, EFI_INVALID_PARAMETER,
       [](Json &Run) { FailEntry(Run, "EFI_INVALID_PARAMETER"); }, true},
      {"ARefusedSignalReportedAsSuccess", CallRole::SignalInstall, EFI_OUT_OF_RESOURCES,
       [](Json &Run) { Run["signal"]["signals"] = Json::array(); }, false},
      {"ARecordLeftAfterAFailedEntry", CallRole::SignalInstall, EFI_OUT_OF_RESOURCES,
       [](Json &Run) {
         FailEntry(Run, "EFI_OUT_OF_RESOURCES");
         Run["record"]["installed"] = true;
       },
       false},
      {"ASecondSignal", CallRole::Later, EFI_NOT_FOUND,
       [](Json &Run) { Run["signal"]["signals"].push_back(Run["signal"]["signals"][0]); }, false},
      {"TheOtherSignal", CallRole::Later, EFI_NOT_FOUND,
       [](Json &Run) { Run["signal"]["signals"][0]["guid"] = "RECOVERY_BOOT_SIGNAL_GUID"; }, false},
      {"AnErrorWithoutATable", CallRole::Later, EFI_NOT_FOUND,
       [](Json &Run) {
         Run["video_table"]["calls"][0]["status"] = "EFI_NOT_FOUND";
         Run["video_table"]["calls"][0]["sha256"] = nullptr;
         Run["video_table"]["calls"][0]["size"] = 0;
       },
       true},
      {"AnErrorWithATable", CallRole::Later, EFI_NOT_FOUND,
       [](Json &Run) { Run["video_table"]["calls"][0]["status"] = "EFI_NOT_FOUND"; }, false},
      {"AWarningWithAnotherTable", CallRole::Later, EFI_WARN_BUFFER_TOO_SMALL,
       [](Json &Run) {
         Run["video_table"]["calls"][0]["status"] = "EFI_WARN_BUFFER_TOO_SMALL";
         Run["video_table"]["calls"][0]["sha256"] = std::string(64, '0');
       },
       false},
      {"AFrequencyFarFromTheClock", CallRole::StartUp, EFI_DEVICE_ERROR,
       [](Json &Run) { Run["tsc"]["published_hz"] = 3'000'000'000ull; }, false},
      {"NoFrequencyAfterAFailure", CallRole::StartUp, EFI_DEVICE_ERROR,
       [](Json &Run) { Run["tsc"]["source"] = "none"; }, true},
      {"ALockedTableLeftOpen", CallRole::Later, EFI_NOT_FOUND,
       [](Json &Run) { Run["boot_script"]["table"]["closed"] = false; }, false},
  };
  for (const auto &Each : Cases) {
    SCOPED_TRACE(Each.Name);
    const dpdsweep::Verdict Verdict = Check(Point(Each.Role), Each.Status, Each.Change);
    EXPECT_EQ(Verdict.Passed, Each.Passes) << (Verdict.Why.empty() ? "" : Verdict.Why[0]);
    EXPECT_EQ(Verdict.Why.empty(), Each.Passes);
  }
}

TEST_F(Judge, ABootThatDidNotEndFails) {
  const dpdsweep::Verdict Verdict =
      dpdsweep::Judge(Point(CallRole::StartUp), EFI_OUT_OF_RESOURCES, *Baseline_,
                      dpdsweep::Outcome{std::nullopt, "crashed: Segmentation fault"}, *Board_);
  EXPECT_FALSE(Verdict.Passed);
  ASSERT_EQ(Verdict.Why.size(), 1u);
  EXPECT_EQ(Verdict.Why[0], "crashed: Segmentation fault");
}

TEST_F(Judge, ATableFoundBeforeTheDriverMustStayTheOneFound) {
  dpdsim::BoardFile Published = dpdsim::ResolveBoard("tsc-published");
  const Json Baseline = dpdsweep::RunBoard(Published, std::nullopt).Summary;
  ASSERT_EQ(Baseline["tsc"]["source"], "board");
  Json Run = Baseline;
  Run["tsc"]["source"] = "measured";
  Run["tsc"]["published_hz"] = Published.Config.Clock.TscHz;
  EXPECT_FALSE(dpdsweep::Judge(Point(CallRole::StartUp), EFI_OUT_OF_RESOURCES, Baseline,
                               dpdsweep::Outcome{Run, ""}, Published)
                   .Passed);
}

// The boots without faults list the driver's calls with their roles.
TEST_F(Judge, TheBootWithoutFaultsListsTheEntrysRoles) {
  const dpdsweep::Boot Boot = dpdsweep::RunBoard(*Board_, std::nullopt);
  size_t Pool = 0, Record = 0, Signal = 0, Later = 0;
  for (const auto &Each : Boot.Calls) {
    Pool += Each.Role == CallRole::RecordPool;
    Record += Each.Role == CallRole::RecordInstall;
    Signal += Each.Role == CallRole::SignalInstall;
    Later += Each.Role == CallRole::Later;
    EXPECT_EQ(Each.ImageIndex, 1u);
  }
  EXPECT_EQ(Pool, 1u);
  EXPECT_EQ(Record, 1u);
  EXPECT_EQ(Signal, 1u);
  EXPECT_GT(Later, 0u);
}

// Each boot runs in a process of its own: one that crashes, hangs or throws
// is reported so, and the others still end.
TEST(Isolated, ABootThatCrashesHangsOrThrowsIsReportedSo) {
  std::vector<dpdsweep::Outcome> Runs(4);
  dpdsweep::RunIsolated(
      4,
      [](size_t Index) -> Json {
        switch (Index) {
          case 1: std::raise(SIGSEGV); break;
          case 2: for (;;) { ::pause(); } break;
          case 3: throw std::runtime_error("no such board");
          default: break;
        }
        return Json{{"index", Index}};
      },
      4, 1, [&Runs](size_t Index, dpdsweep::Outcome Run) { Runs[Index] = std::move(Run); });
  ASSERT_TRUE(Runs[0].Summary);
  EXPECT_EQ((*Runs[0].Summary)["index"], 0);
  // The plain build dies of the signal; in the sanitizer build the sanitizer
  // reports it first and aborts, and its line is what the row says.
  EXPECT_TRUE(Runs[1].Stopped.starts_with("crashed: Segmentation fault") ||
              (Runs[1].Stopped.starts_with("crashed: Aborted: ") &&
               Runs[1].Stopped.find("AddressSanitizer: SEGV") != std::string::npos))
      << Runs[1].Stopped;
  EXPECT_EQ(Runs[2].Stopped, "hung: no end within 1 s");
  EXPECT_EQ(Runs[3].Stopped, "error: exit status 3: the boot could not be run: no such board");
}

}  // namespace
