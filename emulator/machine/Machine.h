// The emulated x86-64 board the driver's instruction layer talks to: the
// processor's interrupt flag, the I/O port space and memory-mapped registers,
// with a trace of every access.
#pragma once

#include "machine/AccessTrace.h"
#include "machine/Clock.h"
#include "machine/IoSpace.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace emu {

struct MemoryDevice {
  std::string_view Name;  // a literal: what a trace calls the device
  uint64_t Base = 0;
  uint64_t Size = 0;
  std::function<uint64_t(uint64_t Offset, uint8_t Width)> Read;
  std::function<void(uint64_t Offset, uint8_t Width, uint64_t Value)> Write = nullptr;  // none: writes are ignored
};

class Machine;

namespace detail {
// The machine the running code's instructions reach, per thread.
extern constinit thread_local Machine *CurrentMachine;
}  // namespace detail

class Machine {
 public:
  explicit Machine(const ClockConfig &Time = {});
  ~Machine();
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;

  // Inline: every port read and PAUSE of a wait loop goes through it.
  [[gnu::always_inline]] static Machine &Current() {
    if (detail::CurrentMachine == nullptr) {
      NoMachine();
    }
    return *detail::CurrentMachine;
  }
  static Machine *Active();  // NULL when none is
  static Machine *Activate(Machine *Next);

  IoSpace &Ports() { return Ports_; }
  AccessTrace &Trace() { return Trace_; }
  emu::Clock &Clock() { return Clock_; }

  // Memory-mapped register windows; an address no window covers reads all ones.
  void MapMemory(MemoryDevice Device);
  const std::vector<MemoryDevice> &Windows() const { return Memory_; }
  bool InWindow(uint64_t Address, uint8_t Width) const;

  bool InterruptsEnabled() const { return InterruptFlag_; }
  void SetInterruptsEnabled(bool Enabled) { InterruptFlag_ = Enabled; }

  // The instruction layer.
  static constexpr uint16_t ConfigurationPortsFirst = 0xCF8;  // the address latch, then the data window 0xCFC-0xCFF

  // In and Pause are what a wait loop runs thousands of times: inline.
  [[gnu::always_inline]] uint32_t In(uint16_t Port, uint8_t Width) {
    if (Port >= ConfigurationPortsFirst && Port <= ConfigurationPortsFirst + 7) {
      CheckConfigurationAccess(Port, Width, false);
    }
    // The device answers at the end of the read.
    Clock_.Advance(Clock_.Config().PortReadCost);
    const uint32_t Value = Ports_.Read(Port, Width);
    Trace_.Record(AccessKind::PortRead, Width, Port, Value, InterruptFlag_, Clock_);
    return Value;
  }
  void Out(uint16_t Port, uint8_t Width, uint32_t Value);
  uint64_t Load(uint64_t Address, uint8_t Width);
  // The driver's instruction layer has no store; a native image's store into
  // a window is recorded and goes to the window's device, if it takes writes.
  void Store(uint64_t Address, uint8_t Width, uint64_t Value);
  // The flags word as the processor holds it, less the arithmetic flags (the
  // code's own): IF, IOPL and the other system flags the code has set.
  uint64_t ReadFlags();
  // POPF at CPL 0: the flags of Writable take Flags' values; IF is recorded as
  // CLI or STI would be.
  static constexpr uint64_t HeldFlagsMask = 0x247100;  // TF, IOPL, NT, AC, ID
  void WriteFlags(uint64_t Flags, uint64_t Writable);
  void DisableInterrupts();
  void EnableInterrupts();
  uint64_t ReadTimeStampCounter();
  [[gnu::always_inline]] void Pause() {
    Trace_.Record(AccessKind::Pause, 0, 0, 0, InterruptFlag_, Clock_);
    Clock_.Advance(Clock_.Config().PauseCost);
  }

  // Memory-mapped register reads and port writes take no simulated time; a
  // port read and a PAUSE take what the clock's configuration says.

  // A hardware rule broken by the code that runs: an access to the PCI
  // configuration ports (0xCF8-0xCFF) with interrupts on. Those ports are
  // one address latch and its data window, shared by every agent on the
  // processor: an interrupt between the address write and the data access
  // lets its handler move the latch under the interrupted cycle.
  std::function<void(const std::string &What)> OnRuleBroken;

 private:
  [[noreturn]] static void NoMachine();

  emu::Clock Clock_;
  IoSpace Ports_;
  AccessTrace Trace_;
  void CheckConfigurationAccess(uint16_t Port, uint8_t Width, bool Write);

  std::vector<MemoryDevice> Memory_;
  bool InterruptFlag_ = true;
  uint64_t HeldFlags_ = 0;  // of HeldFlagsMask
};

}  // namespace emu
