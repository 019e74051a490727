#include "machine/Clock.h"

#include <time.h>
#include <x86intrin.h>

namespace emu {
namespace {

uint64_t HostNanoseconds() {
  timespec Now{};
  clock_gettime(CLOCK_MONOTONIC_RAW, &Now);
  return static_cast<uint64_t>(Now.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(Now.tv_nsec);
}

}  // namespace

Clock::Clock(const ClockConfig &Config) : Config_(Config) {
  if (Config_.RealTime) {
    HostStartNanoseconds_ = HostNanoseconds();
    HostStartTsc_ = __rdtsc();
  }
}

Femtoseconds Clock::HostNow() const { return (HostNanoseconds() - HostStartNanoseconds_) * 1'000'000; }

uint64_t Clock::TimeStampCounter() const {
  // The host's counter itself, so the driver measures the host's frequency.
  return Config_.RealTime ? __rdtsc() : TicksAt(Now_, Config_.TscHz);
}

uint64_t Clock::TicksAt(Femtoseconds Time, uint64_t Hz) {
  // floor(Time x Hz / 10^15) in 64-bit steps (a 128-bit division is a slow
  // library call, and this runs at every timer read). With Time = A x 10^9 + B
  // and Hz = H x 10^6 + L, every partial product fits while A x Hz does (an
  // hour at 5 GHz, a hundred seconds at 65 GHz); the remainders are carried
  // exactly.
  constexpr uint64_t Mega = 1'000'000ull;
  constexpr uint64_t Giga = 1'000'000'000ull;
  constexpr uint64_t Peta = Mega * Giga;
  const uint64_t A = Time / Giga;
  const uint64_t B = Time % Giga;
  const uint64_t H = Hz / Mega;
  const uint64_t L = Hz % Mega;
  const uint64_t Whole = A * Hz;  // units of 10^-6
  const uint64_t High = B * H;    // units of 10^-9
  const uint64_t Rest = (Whole % Mega) * Giga + (High % Giga) * Mega + B * L;  // units of 10^-15
  return Whole / Mega + High / Giga + Rest / Peta;
}

}  // namespace emu
