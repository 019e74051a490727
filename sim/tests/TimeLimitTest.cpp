// Whose code a boot that ran out of time was running, from two samples
// taken apart: the driver is blamed only while its code runs, whether it
// spins in itself or calls services that return at once again and again;
// the simulator's own code running on is not the driver's hang.
#include "TimeLimit.h"

#include <gtest/gtest.h>

namespace simtest {
namespace {

using Sample = emu::Firmware::CodeSample;

struct BlameCase {
  const char *Name;
  Sample First;
  Sample Second;
  bool Driver;
};

void PrintTo(const BlameCase &Case, std::ostream *Out) { *Out << Case.Name; }

class HangBlame : public ::testing::TestWithParam<BlameCase> {};

TEST_P(HangBlame, FallsOnTheDriverOnlyWhileItsCodeRuns) {
  EXPECT_EQ(dpdsim::DriverToBlame(GetParam().First, GetParam().Second), GetParam().Driver);
}

INSTANTIATE_TEST_SUITE_P(
    Samples, HangBlame,
    ::testing::Values(
        BlameCase{"SpinsInItsOwnCode", {true, true, 40}, {true, true, 40}, true},
        BlameCase{"CallsAServiceInALoop", {true, false, 1000}, {true, true, 90000}, true},
        BlameCase{"CallsAServiceInALoopSampledInIt", {true, false, 1000}, {true, false, 1100}, true},
        BlameCase{"StuckInOneService", {true, false, 40}, {true, false, 40}, false},
        BlameCase{"AFewSlowServices", {true, false, 40}, {true, false, 46}, false},
        BlameCase{"SimulatorsOwnPhase", {false, false, 40}, {false, false, 40}, false},
        BlameCase{"PlatformCallsOutsideAnyImage", {false, false, 40}, {false, false, 9000}, false},
        BlameCase{"ImageCallEndedBetweenSamples", {true, true, 40}, {false, false, 42}, false}),
    [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace simtest
