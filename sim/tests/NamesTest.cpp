// The durations and names a board file and the command line take: the whole
// text or nothing, within range, and durations exact to the femtosecond.
#include "Names.h"

#include <gtest/gtest.h>

namespace {

TEST(BootModes, AreNamesOrThirtyTwoBitNumbers) {
  EXPECT_EQ(dpdsim::ParseBootMode("BOOT_IN_RECOVERY_MODE"), BOOT_IN_RECOVERY_MODE);
  EXPECT_EQ(dpdsim::ParseBootMode("BOOT_ON_S3_RESUME"), BOOT_ON_S3_RESUME);
  EXPECT_EQ(dpdsim::ParseBootMode("0x20"), 0x20u);
  EXPECT_EQ(dpdsim::ParseBootMode("4294967295"), 0xFFFFFFFFu);
  EXPECT_EQ(dpdsim::ParseBootMode("boot_in_recovery_mode"), std::nullopt);
  EXPECT_EQ(dpdsim::ParseBootMode("0x100000000"), std::nullopt);
  EXPECT_EQ(dpdsim::DescribeBootMode(0x20), "0x20 BOOT_IN_RECOVERY_MODE");
  EXPECT_EQ(dpdsim::DescribeBootMode(0x99), "0x99 (no PI name)");
}

TEST(Statuses, AreReadByTheirNames) {
  EXPECT_EQ(dpdsim::ParseStatus("EFI_SUCCESS"), EFI_SUCCESS);
  EXPECT_EQ(dpdsim::ParseStatus("EFI_OUT_OF_RESOURCES"), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(dpdsim::ParseStatus("EFI_WARN_STALE_DATA"), EFI_WARN_STALE_DATA);
  EXPECT_EQ(dpdsim::ParseStatus("EFI_COMPROMISED_DATA"), EFI_COMPROMISED_DATA);
  EXPECT_EQ(dpdsim::ParseStatus("EFI_NOT_A_STATUS"), std::nullopt);
  EXPECT_EQ(dpdsim::ParseStatus("9"), std::nullopt);
}

TEST(Durations, AreExactWithAUnit) {
  struct Case {
    const char *Text;
    std::optional<emu::Femtoseconds> Value;
  };
  const Case Cases[] = {
      {"0", 0},
      {"700 ns", emu::Nanoseconds(700)},
      {"1.0005 us", 1'000'500'000},
      {"40 ns", emu::Nanoseconds(40)},
      {"2 ms", emu::Microseconds(2000)},
      {"1 s", 1'000'000'000'000'000},
      {"10 s", 10'000'000'000'000'000},
      {"11 s", std::nullopt},  // beyond ten seconds
      {"3 fs", 3},
      {"0.5 fs", std::nullopt},  // not a whole femtosecond
      {"700ns", std::nullopt},
      {"700 nsec", std::nullopt},
      {"7e2 ns", std::nullopt},
      {"1. us", std::nullopt},
      {".5 us", std::nullopt},
      {"-1 ns", std::nullopt},
      {"700", std::nullopt},
  };
  for (const auto &Case : Cases) {
    EXPECT_EQ(dpdsim::ParseDuration(Case.Text), Case.Value) << '"' << Case.Text << '"';
  }
  for (emu::Femtoseconds Time : {emu::Femtoseconds{1}, emu::Nanoseconds(700), emu::Femtoseconds{1'000'500'000},
                                 emu::Microseconds(250), emu::Femtoseconds{1'234'567}}) {
    EXPECT_EQ(dpdsim::ParseDuration(dpdsim::FormatDuration(Time)), Time) << dpdsim::FormatDuration(Time);
  }
  EXPECT_EQ(dpdsim::FormatDuration(1'000'500'000), "1.0005 us");
}

TEST(Figures, GroupThousands) {
  EXPECT_EQ(dpdsim::Thousands(0), "0");
  EXPECT_EQ(dpdsim::Thousands(999), "999");
  EXPECT_EQ(dpdsim::Thousands(1342), "1,342");
  EXPECT_EQ(dpdsim::Thousands(262145), "262,145");
  EXPECT_EQ(dpdsim::Thousands(2400000000), "2,400,000,000");
}

}  // namespace
