// The board clock's counters: whole ticks of a counter of any frequency after
// any simulated time, as exact as 128-bit arithmetic gives them; the PM
// timer's count between reads.
#include "EmulatedBoot.h"
#include "machine/Clock.h"

#include <gtest/gtest.h>

namespace dpdtest {
namespace {

uint64_t Reference(emu::Femtoseconds Time, uint64_t Hz) {
  return static_cast<uint64_t>(static_cast<unsigned __int128>(Time) * Hz / 1'000'000'000'000'000ull);
}

TEST(Clock, TicksAreTheFloorOfTimeTimesFrequency) {
  // Up to the fastest counter a fuzzed board has.
  const uint64_t Frequencies[] = {3'579'545,     1'000'000,      2'400'000'000,  2'999'999'999,
                                  5'000'000'000, 18'446'744'074, 29'289'000'000, 65'535'000'000};
  const emu::Femtoseconds Times[] = {0,
                                     1,
                                     emu::Nanoseconds(700),
                                     999'999'999,
                                     1'000'000'000,
                                     emu::Microseconds(1000) + 123'456'789,
                                     emu::Microseconds(1'000'000) - 1,
                                     emu::Microseconds(100'000'000) - 1};
  for (uint64_t Hz : Frequencies) {
    for (emu::Femtoseconds Time : Times) {
      EXPECT_EQ(emu::Clock::TicksAt(Time, Hz), Reference(Time, Hz)) << Time << " fs at " << Hz << " Hz";
    }
  }
}

// The PM timer counts from its last read: read after steps small and large,
// it still gives the floor of the time times its frequency.
TEST(PmTimer, EachReadCountsAsIfFromPowerOn) {
  emu::EmulatedBoot Board;
  emu::PmTimer &Timer = Board.PmTimer();
  const emu::Femtoseconds Steps[] = {emu::Nanoseconds(740), emu::Nanoseconds(740), 1, emu::Nanoseconds(279),
                                     emu::Microseconds(1000), emu::Microseconds(1000) + 1, emu::Microseconds(3'000'000),
                                     emu::Nanoseconds(740)};
  for (emu::Femtoseconds Step : Steps) {
    Board.Machine().Clock().Advance(Step);
    const emu::Femtoseconds Now = Board.Machine().Clock().Now();
    EXPECT_EQ(Timer.Count(), Reference(Now, emu::PmTimerConfig::Hz) & 0xFFFFFF) << Now << " fs";
  }
}

}  // namespace
}  // namespace dpdtest
