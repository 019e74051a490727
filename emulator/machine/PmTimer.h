// The ACPI power-management timer: a free-running count at 3.579545 MHz in
// the PMC's ACPI I/O block (block base + 8). It answers only while the PMC
// decodes the block, at whatever base the PMC was given.
#pragma once

#include "machine/Clock.h"
#include "machine/IoSpace.h"
#include "machine/Pch.h"

#include <cstdint>
#include <optional>

namespace emu {

struct PmTimerConfig {
  static constexpr uint64_t Hz = 3'579'545;

  enum class Fault {
    None,
    Stuck,   // every read gives the same count, as when the block is elsewhere
    Absent,  // nothing answers: the port floats high
    Jump,    // the count leaps forward once, at JumpAt
  };

  bool Wide32 = false;     // a 24-bit counter unless set; bits 31:24 then read 0
  uint32_t StartCount = 0;  // the count at power-on
  Fault Injected = Fault::None;
  Femtoseconds JumpAt = 0;
  uint32_t JumpBy = 0;
};

class PmTimer {
 public:
  static constexpr uint16_t OffsetInAcpiBlock = 8;

  PmTimer(IoSpace &Ports, Pch &Chipset, const Clock &Time, const PmTimerConfig &Config);

  // The value a read gives now. Inline, with Read: a wait loop reads the
  // timer thousands of times in a row.
  [[gnu::always_inline]] uint32_t Count() const {
    const Femtoseconds Now = Time_.Now();
    uint64_t Ticks = Config_.Injected == PmTimerConfig::Fault::Stuck ? 0 : TicksAt(Now);
    if (Config_.Injected == PmTimerConfig::Fault::Jump && Now >= Config_.JumpAt) {
      Ticks += Config_.JumpBy;
    }
    const uint64_t Value = Config_.StartCount + Ticks;
    return static_cast<uint32_t>(Config_.Wide32 ? Value : Value & 0xFFFFFF);
  }
  // A read of a port of the timer.
  [[gnu::always_inline]] uint32_t Read(uint16_t Port) {
    Reads_++;
    return Count() >> ((Port - *Port_) * 8);
  }
  std::optional<uint16_t> Port() const { return Port_; }  // where it answers, if anywhere
  uint32_t Reads() const { return Reads_; }

 private:
  void Decode(std::optional<uint16_t> AcpiBase);
  // Whole ticks since power-on, floor(Now x Hz / 10^15). A wait loop reads
  // the timer every few hundred nanoseconds: the ticks since the last read,
  // from the part of a tick that read left over, cost one division; a long
  // gap, or time going back, starts afresh.
  [[gnu::always_inline]] uint64_t TicksAt(Femtoseconds Now) const {
    if (Now >= Last_.Time && Now - Last_.Time <= MaxStep) {
      const uint64_t Carried = Last_.Fraction + (Now - Last_.Time) * PmTimerConfig::Hz;
      Last_ = {Now, Last_.Ticks + Carried / Peta, Carried % Peta};
      return Last_.Ticks;
    }
    return TicksAfresh(Now);
  }
  uint64_t TicksAfresh(Femtoseconds Now) const;
  static constexpr uint64_t Peta = 1'000'000'000'000'000ull;

  // The last count worked out, and the part of a tick beyond it (in units
  // of 10^-15 of a tick); the next comes from it when it is at most MaxStep
  // later.
  struct Counted {
    Femtoseconds Time = 0;
    uint64_t Ticks = 0;
    uint64_t Fraction = 0;
  };
  static constexpr Femtoseconds MaxStep = 1'000'000'000'000ull;  // 1 ms: MaxStep x Hz stays within 64 bits

  IoSpace &Ports_;
  const Clock &Time_;
  PmTimerConfig Config_;
  std::optional<uint16_t> Port_;
  size_t Claim_ = 0;
  uint32_t Reads_ = 0;
  mutable Counted Last_;
};

}  // namespace emu
