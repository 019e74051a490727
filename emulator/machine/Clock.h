// The board's one clock. Simulated time moves only by the cost of what the
// processor does (a port read, a PAUSE); every counter on the board reads
// it, so a wait loop ends in simulated time exactly as on hardware. In
// real-time mode the clock is the host's monotonic clock.
#pragma once

#include <cstdint>

namespace emu {

using Femtoseconds = uint64_t;

inline constexpr Femtoseconds Nanoseconds(uint64_t Value) { return Value * 1'000'000; }
inline constexpr Femtoseconds Microseconds(uint64_t Value) { return Value * 1'000'000'000; }

struct ClockConfig {
  bool RealTime = false;
  uint64_t TscHz = 2'400'000'000;
  // What a read of a PCH I/O register costs (the PM timer's above all), and a
  // PAUSE between two reads.
  Femtoseconds PortReadCost = Nanoseconds(700);
  Femtoseconds PauseCost = Nanoseconds(40);
  // What one firmware service call costs before what it runs (a notify
  // function, a nested call): none here, so that the tests' boots keep
  // their times; the simulator's boards give calls their length.
  Femtoseconds ServiceCallCost = 0;
};

class Clock {
 public:
  explicit Clock(const ClockConfig &Config);

  const ClockConfig &Config() const { return Config_; }
  // Simulated time since the board was powered on; real time since then in
  // real-time mode.
  Femtoseconds Now() const { return Config_.RealTime ? HostNow() : Now_; }
  void Advance(Femtoseconds Duration) {
    if (!Config_.RealTime) {
      Now_ += Duration;
    }
  }
  uint64_t TimeStampCounter() const;

  // Whole ticks of a counter of Hz hertz after Time, rounded down.
  static uint64_t TicksAt(Femtoseconds Time, uint64_t Hz);

 private:
  // Inline above: every traced access reads the clock.
  Femtoseconds HostNow() const;

  ClockConfig Config_;
  Femtoseconds Now_ = 0;
  uint64_t HostStartNanoseconds_ = 0;
  uint64_t HostStartTsc_ = 0;
};

}  // namespace emu
