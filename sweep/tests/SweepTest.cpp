// The sweep's own parts: the calls a boot lists for the faults to come, the
// answers each call is failed with, and each boot in a process of its own.
#include "FaultSweep.h"
#include "ChildProcess.h"
#include "Isolated.h"
#include "Guids.h"
#include "firmware/ServiceStatuses.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include <unistd.h>

namespace {

using dpdsweep::CallPoint;
using dpdsweep::CallRole;
using dpdsweep::Json;

// The boot without faults lists the driver's calls with their roles, and the
// boot with one lists the clean-up calls that follow it in its phase.
TEST(Sweep, TheBootsListTheCallsToFailNext) {
  const dpdsim::BoardFile Board = dpdsim::ResolveBoard("default");
  const Json Baseline = dpdsweep::RunBoard(Board, {});
  ASSERT_TRUE(Baseline["passed"].get<bool>()) << Baseline["why"].dump();
  const auto Calls = dpdsweep::CallsOf(Baseline);
  auto Count = [&](CallRole Role) {
    return std::count_if(Calls.begin(), Calls.end(), [Role](const CallPoint &Each) { return Each.Role == Role; });
  };
  EXPECT_EQ(Count(CallRole::RecordPool), 1);
  EXPECT_EQ(Count(CallRole::RecordInstall), 1);
  EXPECT_EQ(Count(CallRole::SignalInstall), 1);
  EXPECT_GT(Count(CallRole::Later), 0);
  const auto Signal = std::find_if(Calls.begin(), Calls.end(),
                                   [](const CallPoint &Each) { return Each.Role == CallRole::SignalInstall; });
  ASSERT_NE(Signal, Calls.end());

  // The refused signal: the record is uninstalled and freed, the shared
  // record's token cleared, the notifications closed, the record's page
  // given back.
  const Json Failed =
      dpdsweep::RunBoard(Board, {{Signal->Id, Signal->Occurrence, EFI_OUT_OF_RESOURCES, Signal->Image}});
  EXPECT_TRUE(Failed["passed"].get<bool>()) << Failed["why"].dump();
  std::vector<emu::Service> CleanUps;
  for (const auto &Each : dpdsweep::CallsOf(Failed)) {
    EXPECT_TRUE(Each.CleanUp);
    EXPECT_EQ(Each.Phase, "entry:1");
    CleanUps.push_back(Each.Id);
  }
  EXPECT_EQ(CleanUps, (std::vector<emu::Service>{emu::Service::UninstallProtocolInterface, emu::Service::FreePool,
                                                  emu::Service::PcdSet64, emu::Service::CloseEvent,
                                                  emu::Service::FreePages,
                                                  emu::Service::CloseEvent, emu::Service::CloseEvent}));
}

// A refusal in a start-up routine is paired with each failure after it that
// sends the entry to its tear-down (the record's pool, the boot signal),
// counted as they come in that boot; a later call's failure with none. The
// pair's boot tears the entry down on the path the first refusal left.
TEST(Sweep, AStartUpRefusalIsPairedWithEachFailureThatTearsTheEntryDown) {
  const dpdsim::BoardFile Board = dpdsim::ResolveBoard("default");
  const auto Calls = dpdsweep::CallsOf(dpdsweep::RunBoard(Board, {}));
  auto FirstOf = [&](CallRole Role) {
    return *std::find_if(Calls.begin(), Calls.end(), [Role](const CallPoint &Each) {
      return Each.Role == Role && !dpdsweep::Answers(Each.Id).empty();
    });
  };
  const CallPoint StartUp = FirstOf(CallRole::StartUp);
  const EFI_STATUS Refusal = dpdsweep::Answers(StartUp.Id).front();
  ASSERT_TRUE(EFI_ERROR(Refusal));
  const Json Alone = dpdsweep::RunBoard(Board, {{StartUp.Id, StartUp.Occurrence, Refusal, StartUp.Image}});
  std::vector<dpdsweep::SecondFault> TearDowns;
  for (const auto &Each : dpdsweep::SecondFaults(StartUp, Alone)) {
    if (Each.TearDown) {
      TearDowns.push_back(Each);
    }
  }
  ASSERT_EQ(TearDowns.size(), 2u);
  EXPECT_EQ(TearDowns[0].Point.Role, CallRole::RecordPool);
  EXPECT_EQ(TearDowns[1].Point.Role, CallRole::SignalInstall);
  for (const auto &Each : TearDowns) {
    EXPECT_TRUE(EFI_ERROR(Each.Status)) << emu::StatusName(Each.Status);
    EXPECT_EQ(Each.Point.Image, StartUp.Image);
  }

  const auto &Signal = TearDowns[1];
  const Json Pair = dpdsweep::RunBoard(Board, {{StartUp.Id, StartUp.Occurrence, Refusal, StartUp.Image},
                                               {Signal.Point.Id, Signal.Point.Occurrence, Signal.Status, Signal.Point.Image}});
  EXPECT_TRUE(Pair["passed"].get<bool>()) << Pair["why"].dump();
  EXPECT_EQ(dpdsweep::EntryStatusOf(Pair, 1), Signal.Status);
  EXPECT_NE(Pair["result"].get<std::string>().find(", no record"), std::string::npos) << Pair["result"];

  const CallPoint Later = FirstOf(CallRole::Later);
  const Json LaterAlone =
      dpdsweep::RunBoard(Board, {{Later.Id, Later.Occurrence, dpdsweep::Answers(Later.Id).front(), Later.Image}});
  for (const auto &Each : dpdsweep::SecondFaults(Later, LaterAlone)) {
    EXPECT_FALSE(Each.TearDown) << emu::NameOf(Each.Point.Id);
  }
}

// Each listed status, a warning where none is listed, and a success without
// the work done; nothing for a service that answers no status.
TEST(Sweep, EachCallIsFailedWithEveryAnswerItMayGet) {
  EXPECT_EQ(dpdsweep::Answers(emu::Service::FreePool),
            (std::vector<EFI_STATUS>{EFI_INVALID_PARAMETER, EFI_WARN_STALE_DATA, EFI_SUCCESS}));
  EXPECT_EQ(dpdsweep::Answers(emu::Service::CloseEvent), (std::vector<EFI_STATUS>{EFI_WARN_STALE_DATA, EFI_SUCCESS}));
  EXPECT_EQ(dpdsweep::Answers(emu::Service::FvReadFile).front(), EFI_WARN_BUFFER_TOO_SMALL);
  EXPECT_EQ(dpdsweep::Answers(emu::Service::FvReadFile).back(), EFI_SUCCESS);
  EXPECT_TRUE(dpdsweep::Answers(emu::Service::PcdGet64).empty());
}

// Each boot runs in a process of its own: one that crashes, hangs or throws
// is reported so, and the others still end, a summary larger than a pipe
// holds among them. A crash while the boot's child judges is the judge's.
TEST(Isolated, ABootThatCrashesHangsOrThrowsIsReportedSo) {
  std::vector<dpdsweep::Outcome> Runs(7);
  std::vector<std::string> Requests = {"0", "1", "2", "3", "4", "5", "6"};
  dpdsweep::IsolatedBoots Boots(
      [](const std::string &Request) -> Json {
        switch (std::stoi(Request)) {
          case 1: std::raise(SIGSEGV); break;
          case 2: for (;;) { ::pause(); } break;
          case 3: throw std::runtime_error("no such board");
          case 4: return Json{{"index", 4}, {"large", std::string(1 << 20, 'x')}};
          // A crash while judging is the judge's; once the child has judged,
          // a crash is the boot's again.
          case 5: dpdsim::MarkJudging(true); std::raise(SIGSEGV); break;
          case 6: dpdsim::MarkJudging(true); dpdsim::MarkJudging(false); std::raise(SIGSEGV); break;
          default: break;
        }
        return Json{{"index", std::stoi(Request)}};
      },
      7, 1);
  EXPECT_TRUE(Boots.Run(Requests, [&Runs](size_t Index, dpdsweep::Outcome Run) { Runs[Index] = std::move(Run); }));
  ASSERT_TRUE(Runs[0].Summary);
  EXPECT_EQ((*Runs[0].Summary)["index"], 0);
  // The plain build dies of the signal; in the sanitizer build the sanitizer
  // reports it first and exits, and its line is what the row says.
  EXPECT_TRUE(Runs[1].Stopped.starts_with("crashed: Segmentation fault") ||
              (Runs[1].Stopped.starts_with("crashed: sanitizer report: ") &&
               Runs[1].Stopped.find("AddressSanitizer: SEGV") != std::string::npos))
      << Runs[1].Stopped;
  EXPECT_EQ(Runs[2].Stopped, "hung: no end within 1 s");
  EXPECT_EQ(Runs[3].Stopped, "error: exit status 3: the boot could not be run: no such board");
  ASSERT_TRUE(Runs[4].Summary) << Runs[4].Stopped;
  EXPECT_EQ((*Runs[4].Summary)["large"].get<std::string>().size(), size_t{1} << 20);
  EXPECT_TRUE(Runs[5].Stopped.starts_with("judge crashed: ")) << Runs[5].Stopped;
  EXPECT_TRUE(Runs[6].Stopped.starts_with("crashed: ")) << Runs[6].Stopped;
}

}  // namespace
