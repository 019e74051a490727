// Each rule case: its boot breaks no rule until the change, and then
// exactly the rules the case names, each one a verdict rests on.
#include "JudgeFixture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace judgetest {

void PrintTo(const Case &Each, std::ostream *Out) { *Out << Each.Name; }

class Rules : public ::testing::TestWithParam<Case> {};

TEST_P(Rules, EachChangeBreaksExactlyItsRule) {
  const Case &Each = GetParam();
  Boot Run(Each.With);
  ASSERT_EQ(Run.Broken(), std::vector<Rule>{}) << "before the change:" << Run.Why();
  Each.Change(Run);
  EXPECT_EQ(Run.Broken(), Each.Breaks) << Run.Why();
}

// A verdict lists the rules it rests on: each rule a boot can break is one.
TEST(Verdict, EachRuleACaseBreaksIsOneItRestsOn) {
  for (const Case &Each : Cases()) {
    for (const Rule Which : Each.Breaks) {
      EXPECT_NE(std::find(std::begin(judge::AllRules), std::end(judge::AllRules), Which), std::end(judge::AllRules))
          << Each.Name << " breaks " << judge::RuleName(Which);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Judge, Rules, ::testing::ValuesIn(Cases()),
                         [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace judgetest
