// The runner of isolated children (sim/ChildProcess.h): what a child hands
// back comes through whole, each child starts from the program as it was
// when the runner was made, and an interruption or the parent's death
// leaves no child behind.
#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using dpdsim::ChildChannel;
using dpdsim::ChildEnd;
using dpdsim::IsolatedRunner;

struct Scratch {
  fs::path Path;
  Scratch() {
    Path = fs::temp_directory_path() / ("child-process-test-" + std::to_string(::getpid()));
    fs::remove_all(Path);
    fs::create_directories(Path);
  }
  ~Scratch() {
    std::error_code Ignored;
    fs::remove_all(Path, Ignored);
  }
};

// A process that has exited counts as gone, reaped or not.
bool Alive(pid_t Process) {
  // Read with read(2): an entry whose process goes meanwhile answers ESRCH.
  std::string Text(4096, '\0');
  const int Stat = ::open(("/proc/" + std::to_string(Process) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  const ssize_t Got = Stat < 0 ? -1 : ::read(Stat, Text.data(), Text.size());
  if (Stat >= 0) {
    ::close(Stat);
  }
  Text.resize(Got > 0 ? static_cast<size_t>(Got) : 0);
  const auto Name = Text.rfind(')');
  return Name != std::string::npos && Name + 2 < Text.size() && Text[Name + 2] != 'Z' && Text[Name + 2] != 'X';
}

// Waits (at most a minute) for the process to end: it ends on its own
// after something else did.
bool GoneWithin(pid_t Process) {
  for (int Round = 0; Round < 6000; Round++) {
    if (!Alive(Process)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string ReadText(const fs::path &Path) {
  std::ifstream In(Path);
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

// Waits (at most a minute) for Count files in Folder, each naming a process.
std::vector<pid_t> WaitForPids(const fs::path &Folder, size_t Count) {
  std::vector<pid_t> Found;
  for (int Round = 0; Round < 6000; Round++) {
    Found.clear();
    for (const auto &Entry : fs::directory_iterator(Folder)) {
      if (Entry.path().extension() == ".pid") {
        Found.push_back(std::stoi(Entry.path().stem().string()));
      }
    }
    if (Found.size() >= Count) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Found;
}

// A child that says who it and its parent are, then waits to be ended.
[[noreturn]] void Lingers(const fs::path &Folder, ChildChannel &Channel) {
  Channel.Send("pid", std::to_string(::getpid()));
  const fs::path Name = Folder / std::to_string(::getpid());
  std::ofstream(fs::path(Name).replace_extension(".part")) << ::getppid();
  fs::rename(fs::path(Name).replace_extension(".part"), fs::path(Name).replace_extension(".pid"));
  for (;;) {
    ::pause();
  }
}

TEST(ChildProcess, OutputErrorsAndTheLastTextOfEachKeyComeBackWhole) {
  // More than a pipe holds on each stream, so that a parent that read them
  // one after the other would wait for ever.
  const std::string Large(3 << 20, 'o');
  IsolatedRunner Runner(
      [&Large](const std::string &Request, ChildChannel &Channel) {
        std::cout << Large << Request;
        std::cerr << Large << "said on standard error\n";
        Channel.Send("phase", "first");
        Channel.Send("report", Large);
        Channel.Send("phase", "second");
        Channel.Send("", "");
        return 7;
      },
      2, 60);
  std::vector<ChildEnd> Ends(2);
  EXPECT_TRUE(Runner.Run({"one", "two"}, [&Ends](size_t Index, ChildEnd End) { Ends[Index] = std::move(End); }));
  for (size_t Index = 0; Index < Ends.size(); Index++) {
    const ChildEnd &End = Ends[Index];
    ASSERT_TRUE(End.Finished) << End.Stopped;
    EXPECT_EQ(End.ExitStatus, 7);
    EXPECT_EQ(End.Output, Large + (Index == 0 ? "one" : "two"));
    EXPECT_EQ(End.Errors, Large + "said on standard error\n");
    EXPECT_EQ(End.Sent.at("phase"), "second");
    EXPECT_EQ(End.Sent.at("report"), Large);
    EXPECT_EQ(End.Sent.at(""), "");
    EXPECT_FALSE(End.Interrupted);
  }
}

TEST(ChildProcess, EachChildStartsFromTheProgramAsItWasWhenTheRunnerWasMade) {
  int Value = 1;
  IsolatedRunner Runner([&Value](const std::string &, ChildChannel &) { return Value; }, 1, 60);
  Value = 2;
  ChildEnd Seen;
  EXPECT_TRUE(Runner.Run({""}, [&Seen](size_t, ChildEnd End) { Seen = std::move(End); }));
  EXPECT_TRUE(Seen.Finished);
  EXPECT_EQ(Seen.ExitStatus, 1);
}

TEST(ChildProcess, NeverMoreChildrenAtOnceThanAsked) {
  Scratch Folder;
  IsolatedRunner Runner(
      [&Folder](const std::string &, ChildChannel &) {
        // Each child counts the others under way by their files.
        const fs::path Mine = Folder.Path / (std::to_string(::getpid()) + ".pid");
        std::ofstream(Mine) << "";
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        const auto Count = std::distance(fs::directory_iterator(Folder.Path), fs::directory_iterator());
        fs::remove(Mine);
        return static_cast<int>(Count);
      },
      3, 60);
  int Most = 0;
  EXPECT_TRUE(Runner.Run(std::vector<std::string>(12), [&Most](size_t, ChildEnd End) {
    Most = std::max(Most, End.ExitStatus);
  }));
  EXPECT_GE(Most, 1);
  EXPECT_LE(Most, 3);
}

// A child that holds off its alarm is ended all the same, a little later,
// by the process that started it, and counts as hung.
TEST(ChildProcess, AChildThatBlocksItsAlarmIsEndedAsHung) {
  IsolatedRunner Runner(
      [](const std::string &, ChildChannel &) {
        sigset_t Alarm;
        sigemptyset(&Alarm);
        sigaddset(&Alarm, SIGALRM);
        ::sigprocmask(SIG_BLOCK, &Alarm, nullptr);
        for (;;) {
          ::pause();
        }
        return 0;
      },
      1, 1);
  ChildEnd Seen;
  EXPECT_TRUE(Runner.Run({""}, [&Seen](size_t, ChildEnd End) { Seen = std::move(End); }));
  EXPECT_FALSE(Seen.Finished);
  EXPECT_EQ(Seen.Stopped, "hung: no end within 1 s");
}

TEST(ChildProcess, ARequestLongerThanOneMessageIsRefused) {
  IsolatedRunner Runner([](const std::string &, ChildChannel &) { return 0; }, 1, 60);
  EXPECT_THROW(Runner.Run({std::string(1 << 20, 'r')}, [](size_t, ChildEnd) {}), std::runtime_error);
}

// A program started with SIGINT ignored (a script's background job, nohup)
// goes on: neither it nor its children take the signal.
TEST(ChildProcess, ASignalIgnoredFromTheStartStaysIgnored) {
  Scratch Folder;
  struct sigaction Ignore {};
  Ignore.sa_handler = SIG_IGN;
  struct sigaction Before {};
  ::sigaction(SIGINT, &Ignore, &Before);
  {
    IsolatedRunner Runner(
        [&Folder](const std::string &, ChildChannel &Channel) -> int { Lingers(Folder.Path, Channel); }, 1, 1);
    std::thread Interrupter([&Folder] {
      WaitForPids(Folder.Path, 1);
      ::kill(::getpid(), SIGINT);
    });
    ChildEnd Seen;
    EXPECT_TRUE(Runner.Run({""}, [&Seen](size_t, ChildEnd End) { Seen = std::move(End); }));
    Interrupter.join();
    EXPECT_EQ(Runner.Interruption(), 0);
    EXPECT_FALSE(Seen.Interrupted);
    EXPECT_EQ(Seen.Stopped, "hung: no end within 1 s");
  }
  ::sigaction(SIGINT, &Before, nullptr);
}

class Interrupted : public testing::TestWithParam<int> {};

// The signal ends every child under way, whose Done says so with what it
// had sent, and no child is left; later runs start nothing.
TEST_P(Interrupted, EveryChildUnderWayIsEndedAndReported) {
  Scratch Folder;
  IsolatedRunner Runner(
      [&Folder](const std::string &Request, ChildChannel &Channel) {
        if (Request != "quick") {
          Lingers(Folder.Path, Channel);
        }
        return 0;
      },
      4, 600);
  // The quick one's place goes to the fourth lingering one; the last is never started.
  std::thread Interrupter([&Folder] {
    WaitForPids(Folder.Path, 4);
    ::kill(::getpid(), GetParam());
  });
  std::vector<ChildEnd> Ends(6);
  std::vector<bool> Seen(6, false);
  const bool Whole = Runner.Run({"quick", "a", "b", "c", "d", "never started"}, [&](size_t Index, ChildEnd End) {
    Ends[Index] = std::move(End);
    Seen[Index] = true;
  });
  Interrupter.join();
  EXPECT_FALSE(Whole);
  EXPECT_EQ(Runner.Interruption(), GetParam());
  EXPECT_TRUE(Seen[0] && Ends[0].Finished && !Ends[0].Interrupted);
  for (size_t Index = 1; Index <= 4; Index++) {
    ASSERT_TRUE(Seen[Index]);
    EXPECT_TRUE(Ends[Index].Interrupted);
    EXPECT_FALSE(Ends[Index].Finished);
    ASSERT_TRUE(Ends[Index].Sent.contains("pid"));
    EXPECT_FALSE(Alive(std::stoi(Ends[Index].Sent.at("pid")))) << "child " << Index << " is still there";
  }
  EXPECT_FALSE(Seen[5]) << "a request that had not started has no end";
  // The launcher is gone with them.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_FALSE(Runner.Run({"quick"}, [&](size_t, ChildEnd) { ADD_FAILURE() << "a run after the signal started"; }));
}

// The launcher killed outright: its children end with it, and the parent
// says the launcher ended rather than waiting for ever.
TEST(ChildProcess, ALauncherKilledOutrightLeavesNoChild) {
  Scratch Folder;
  IsolatedRunner Runner(
      [&Folder](const std::string &, ChildChannel &Channel) -> int { Lingers(Folder.Path, Channel); }, 2, 600);
  std::vector<pid_t> Children;
  std::thread Killer([&Folder, &Children] {
    Children = WaitForPids(Folder.Path, 2);
    const pid_t Launcher = std::stoi(ReadText(Folder.Path / (std::to_string(Children.at(0)) + ".pid")));
    ::kill(Launcher, SIGKILL);
  });
  EXPECT_THROW(Runner.Run({"a", "b"}, [](size_t, ChildEnd) {}), std::runtime_error);
  Killer.join();
  ASSERT_EQ(Children.size(), 2u);
  for (pid_t Child : Children) {
    EXPECT_TRUE(GoneWithin(Child)) << "child " << Child << " outlived its launcher";
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int> &Info) {
                           return Info.param == SIGINT ? std::string("SIGINT") : std::string("SIGTERM");
                         });

// A parent killed outright, with no chance to end anything, takes its
// launcher and every child with it.
TEST(ChildProcess, AParentKilledOutrightLeavesNoChild) {
  Scratch Folder;
  const pid_t Parent = ::fork();
  ASSERT_GE(Parent, 0);
  if (Parent == 0) {
    IsolatedRunner Runner(
        [&Folder](const std::string &, ChildChannel &Channel) -> int { Lingers(Folder.Path, Channel); }, 2, 600);
    (void)Runner.Run({"a", "b"}, [](size_t, ChildEnd) {});
    std::_Exit(1);
  }
  const auto Children = WaitForPids(Folder.Path, 2);
  ASSERT_EQ(Children.size(), 2u);
  ::kill(Parent, SIGKILL);
  ASSERT_EQ(::waitpid(Parent, nullptr, 0), Parent);
  for (pid_t Child : Children) {
    EXPECT_TRUE(GoneWithin(Child)) << "child " << Child << " outlived its parent";
  }
}

}  // namespace
