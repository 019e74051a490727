#include "TimeLimit.h"

#include "ChildProcess.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <mutex>
#include <optional>
#include <thread>

namespace dpdsim {

// Service calls that return at once, made in a loop, are the driver's loop;
// a service that takes the whole time, or a few that take most of it, are
// the simulator's.
constexpr uint64_t LoopingChanges = 100;
constexpr auto SampleGap = std::chrono::milliseconds(200);

namespace {

// The watched platform; the lock keeps it alive while a sample is taken.
std::mutex Lock;
const emu::Firmware *Running = nullptr;

std::optional<emu::Firmware::CodeSample> Sample() {
  const std::lock_guard Held(Lock);
  return Running != nullptr ? std::optional(Running->SampleRunningCode()) : std::nullopt;
}

}  // namespace

bool DriverToBlame(const emu::Firmware::CodeSample &First, const emu::Firmware::CodeSample &Second) {
  const bool Looping = Second.Changes - First.Changes >= LoopingChanges;
  return First.InImageCall && Second.InImageCall && ((First.ImageCode && Second.ImageCode) || Looping);
}

TimeLimit::TimeLimit(unsigned Seconds, ChildChannel &Channel) {
  ::alarm(0);  // the limit is this thread's, not the alarm's
  std::thread([Seconds, &Channel] { Expire(Seconds, Channel); }).detach();
}

void TimeLimit::Watch(const emu::Firmware *Firmware) {
  const std::lock_guard Held(Lock);
  Running = Firmware;
}

void TimeLimit::Expire(unsigned Seconds, ChildChannel &Channel) {
  std::this_thread::sleep_for(std::chrono::seconds(Seconds));
  bool Driver = false;
  if (const auto First = Sample()) {
    std::this_thread::sleep_for(SampleGap);
    // A platform gone meanwhile blames nothing on the driver.
    if (const auto Second = Sample()) {
      Driver = DriverToBlame(*First, *Second);
    }
  }
  (void)Channel.Send("hung", Driver ? "driver" : "simulator");
  (void)::signal(SIGALRM, SIG_DFL);
  (void)::raise(SIGALRM);
}

bool DriverHung(const ChildEnd &End) {
  const auto Said = End.Sent.find("hung");
  return Said != End.Sent.end() && Said->second == "driver";
}

}  // namespace dpdsim
