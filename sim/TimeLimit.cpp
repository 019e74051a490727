#include "TimeLimit.h"

#include "ChildProcess.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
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

TimeLimit::TimeLimit(unsigned Seconds, const std::filesystem::path &Folder) {
  ::alarm(0);  // the limit is this thread's, not the alarm's
  std::thread([Seconds, Folder] { Expire(Seconds, Folder); }).detach();
}

void TimeLimit::Watch(const emu::Firmware *Firmware) {
  const std::lock_guard Held(Lock);
  Running = Firmware;
}

void TimeLimit::Expire(unsigned Seconds, const std::filesystem::path &Folder) {
  std::this_thread::sleep_for(std::chrono::seconds(Seconds));
  bool Driver = false;
  if (const auto First = Sample()) {
    std::this_thread::sleep_for(SampleGap);
    // A platform gone meanwhile blames nothing on the driver.
    if (const auto Second = Sample()) {
      Driver = DriverToBlame(*First, *Second);
    }
  }
  std::ofstream(Folder / "hung", std::ios::trunc) << (Driver ? "driver" : "simulator");
  (void)::signal(SIGALRM, SIG_DFL);
  (void)::raise(SIGALRM);
}

bool DriverHung(const std::filesystem::path &Folder) { return ReadText(Folder / "hung") == "driver"; }

}  // namespace dpdsim
