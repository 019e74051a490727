// A fault met while a fuzz target judges its boot carries the line that
// says it is the judge's; one met outside the judging does not.
#include "JudgeFault.h"

#include <gtest/gtest.h>

#include <exception>

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the sanitizer runtime's own name
extern "C" void __sanitizer_report_error_summary(const char *Summary);

namespace {

constexpr const char *Blame = "this fault is the judge's";

TEST(JudgeFault, ASanitizerReportWhileJudgingIsTheJudges) {
  testing::internal::CaptureStderr();
  {
    const dpdfuzz::JudgingScope Judging;
    __sanitizer_report_error_summary("SUMMARY: AddressSanitizer: SEGV");
  }
  __sanitizer_report_error_summary("SUMMARY: AddressSanitizer: SEGV");
  const std::string Said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Said.find(Blame), Said.rfind(Blame)) << Said;  // once, for the first
  EXPECT_NE(Said.find(Blame), std::string::npos) << Said;
  EXPECT_LT(Said.find(Blame), Said.rfind("SUMMARY")) << Said;
}

// An exception that leaves a fuzz target finds no handler, and the runtime
// calls std::terminate before any unwinding: the scope is still there.
void JudgeEndedByTerminate() {
  const dpdfuzz::JudgingScope Judging;
  std::terminate();
}

TEST(JudgeFaultDeathTest, AnExceptionOutOfTheJudgeIsTheJudges) { EXPECT_DEATH(JudgeEndedByTerminate(), Blame); }

}  // namespace
