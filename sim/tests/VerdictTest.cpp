// The verdict on a boot that did not end: the driver's crash, or the judge's.
#include "Summary.h"

#include <gtest/gtest.h>

namespace {

TEST(StoppedVerdict, ACrashInAPhaseIsTheDrivers) {
  const auto Verdict = dpdsim::BuildVerdict(dpdsim::Json(), {"entry:1", "crashed: Segmentation fault"});
  EXPECT_EQ(Verdict["exit_status"], 1);
  EXPECT_TRUE(Verdict["line"].get<std::string>().starts_with("DRIVER CRASHED in phase entry:1 (Segmentation fault)"))
      << Verdict["line"];
}

// Judging what the boot left is dpd-sim's: its crash or hang blames nothing
// on the driver and gives no verdict on it.
TEST(StoppedVerdict, ACrashOrHangWhileJudgingIsTheJudges) {
  for (const char *Stopped : {"judge crashed: Segmentation fault", "judge hung: no end within 120 s"}) {
    const auto Verdict = dpdsim::BuildVerdict(dpdsim::Json(), {"entry:1", Stopped});
    const std::string Line = Verdict["line"].get<std::string>();
    EXPECT_EQ(Verdict["exit_status"], 3) << Stopped;
    EXPECT_TRUE(Line.starts_with("JUDGE CRASHED after phase entry:1 (")) << Line;
    EXPECT_EQ(Line.find("DRIVER"), std::string::npos) << Line;
    EXPECT_NE(Line.find("not of the driver"), std::string::npos) << Line;
  }
}

}  // namespace
