// Ctrl-C and SIGTERM to dpd-sweep and dpd-sim, sent to the whole process
// group (as a terminal sends Ctrl-C) and to the parent alone: each tool ends
// every boot under way, says what was done, exits with 128 and the signal's
// number, and leaves no process of its group and nothing in TMPDIR.
//
// The boots of the spinning image never end on their own (its entry is a
// jump to itself): a tool that left them would leave them for a minute.
#include "PeImage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// The file's text; what could be read of it when it goes away meanwhile (a
// process's /proc entry).
std::string ReadFile(const fs::path &Path) {
  std::string Text;
  const int File = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (File < 0) {
    return Text;
  }
  char Chunk[4096];
  ssize_t Got = 0;
  while ((Got = ::read(File, Chunk, sizeof Chunk)) > 0) {
    Text.append(Chunk, static_cast<size_t>(Got));
  }
  ::close(File);
  return Text;
}

// The live processes of a process group, by /proc, with the processor time
// each has used, in clock ticks (an exited process, reaped or not, is none).
std::map<pid_t, unsigned long> GroupMembers(pid_t Group) {
  std::map<pid_t, unsigned long> Found;
  for (const auto &Entry : fs::directory_iterator("/proc")) {
    const std::string Name = Entry.path().filename().string();
    if (Name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const std::string Stat = ReadFile(Entry.path() / "stat");
    const auto End = Stat.rfind(')');
    if (End == std::string::npos) {
      continue;
    }
    char State = 0;
    int ItsGroup = 0;
    unsigned long User = 0;
    unsigned long System = 0;
    if (std::sscanf(Stat.c_str() + End + 1, " %c %*d %d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &State,
                    &ItsGroup, &User, &System) == 4 &&
        ItsGroup == Group && State != 'Z' && State != 'X') {
      Found[std::stoi(Name)] = User + System;
    }
  }
  return Found;
}

struct Scratch {
  fs::path Path;
  explicit Scratch(const std::string &Name) {
    Path = fs::temp_directory_path() / ("interrupt-test-" + Name + "-" + std::to_string(::getpid()));
    fs::remove_all(Path);
    fs::create_directories(Path / "tmp");
  }
  ~Scratch() {
    std::error_code Ignored;
    fs::remove_all(Path, Ignored);
  }
};

// The firmware image with its entry point a jump to itself.
fs::path SpinningImage(const fs::path &Folder) {
  const dpdtest::PeImage Image(DPD_FIRMWARE_IMAGE_PATH);
  const dpdtest::PeSection *Code = Image.SectionAt(Image.AddressOfEntryPoint);
  if (Code == nullptr) {
    throw std::runtime_error("the firmware image's entry point lies in no section");
  }
  std::string Bytes = ReadFile(DPD_FIRMWARE_IMAGE_PATH);
  const size_t At = Code->RawOffset + (Image.AddressOfEntryPoint - Code->VirtualAddress);
  Bytes[At] = '\xEB';
  Bytes[At + 1] = '\xFE';
  const fs::path Path = Folder / "spinning.efi";
  std::ofstream(Path, std::ios::binary) << Bytes;
  return Path;
}

enum class Target { Group, ParentAlone };

struct Case {
  const char *Name;
  const char *Tool;  // DPD_SWEEP_PATH or DPD_SIM_PATH
  bool Spinning;     // --image of the spinning image; else the host image
  int Signal;
  Target To;
  // Boots that must have started before the signal, the tool and the
  // launcher besides.
  size_t Started;
  std::vector<std::string> Said;  // patterns each of which a line of its output or errors matches
  const char *LastLine;           // of standard output; none for dpd-sim
};

class Interrupt : public testing::TestWithParam<Case> {};

TEST_P(Interrupt, EndsEveryBootSaysWhatWasDoneAndLeavesNothing) {
  const Case &Given = GetParam();
  Scratch Folder(Given.Name);
  std::vector<std::string> Arguments = {Given.Tool};
  if (std::string(Given.Tool) == DPD_SWEEP_PATH) {
    Arguments.insert(Arguments.end(), {"--jobs", "2"});
  }
  if (Given.Spinning) {
    Arguments.insert(Arguments.end(), {"--image", SpinningImage(Folder.Path).string()});
  }
  const fs::path Output = Folder.Path / "stdout";
  const fs::path Errors = Folder.Path / "stderr";

  const pid_t Tool = ::fork();
  ASSERT_GE(Tool, 0);
  if (Tool == 0) {
    // A group of its own, as a shell's job, with the signals' default actions.
    ::setpgid(0, 0);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::setenv("TMPDIR", (Folder.Path / "tmp").c_str(), 1);
    const int Out = ::open(Output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int Err = ::open(Errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(Out, STDOUT_FILENO);
    ::dup2(Err, STDERR_FILENO);
    std::vector<char *> Argv;
    for (auto &Each : Arguments) {
      Argv.push_back(Each.data());
    }
    Argv.push_back(nullptr);
    ::execv(Argv[0], Argv.data());
    std::_Exit(127);
  }
  ::setpgid(Tool, Tool);

  // Waits (at most two minutes) for the boots to be under way: as many as
  // asked seen, and a spinning one well into its spin.
  std::set<pid_t> Seen;
  const unsigned long Spun = Given.Spinning ? static_cast<unsigned long>(::sysconf(_SC_CLK_TCK)) / 4 : 0;
  unsigned long MostSpun = 0;
  for (int Round = 0; Round < 120000 && (Seen.size() < Given.Started + 1 || MostSpun < Spun); Round++) {
    for (const auto &[Member, Ticks] : GroupMembers(Tool)) {
      if (Member != Tool) {
        Seen.insert(Member);
        MostSpun = std::max(MostSpun, Ticks);
      }
    }
    if (::waitpid(Tool, nullptr, WNOHANG) == Tool) {
      FAIL() << "the tool ended before the signal:\n" << ReadFile(Output) << ReadFile(Errors);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The launcher, and the boots.
  ASSERT_GE(Seen.size(), Given.Started + 1) << ReadFile(Errors);
  ASSERT_EQ(::kill(Given.To == Target::Group ? -Tool : Tool, Given.Signal), 0);

  int Status = 0;
  bool Ended = false;
  for (int Round = 0; Round < 12000 && !Ended; Round++) {
    Ended = ::waitpid(Tool, &Status, WNOHANG) == Tool;
    if (!Ended) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (!Ended) {
    ::kill(-Tool, SIGKILL);
    ::waitpid(Tool, &Status, 0);
    FAIL() << "no end within two minutes of the signal";
  }
  const std::string Out = ReadFile(Output);
  const std::string Err = ReadFile(Errors);
  ASSERT_TRUE(WIFEXITED(Status)) << "ended by signal " << WTERMSIG(Status) << "\n" << Out << Err;
  EXPECT_EQ(WEXITSTATUS(Status), 128 + Given.Signal) << Out << Err;
  EXPECT_TRUE(GroupMembers(Tool).empty()) << "processes of the tool's group are left";
  EXPECT_TRUE(fs::is_empty(Folder.Path / "tmp")) << "the tool left files in TMPDIR";
  for (const auto &Pattern : Given.Said) {
    std::istringstream Lines(Out + Err);
    std::string Line;
    bool Found = false;
    while (!Found && std::getline(Lines, Line)) {
      Found = std::regex_search(Line, std::regex(Pattern));
    }
    EXPECT_TRUE(Found) << "no line matches " << Pattern << ":\n" << Out << Err;
  }
  if (Given.LastLine != nullptr) {
    std::string Last = Out.substr(0, Out.size() - 1);
    Last = Last.substr(Last.rfind('\n') + 1);
    EXPECT_TRUE(std::regex_match(Last, std::regex(Given.LastLine))) << Last;
  }
}

const Case Cases[] = {
    {"SweepGroupSigint", DPD_SWEEP_PATH, true, SIGINT, Target::Group, 2,
     {R"(^Verdict +interrupted by SIGINT \(exit status 130\): 0 of [0-9]+ boots)"},
     "0 passed, 0 failed, interrupted by SIGINT"},
    {"SweepParentSigterm", DPD_SWEEP_PATH, true, SIGTERM, Target::ParentAlone, 2,
     {R"(^Verdict +interrupted by SIGTERM \(exit status 143\))"}, "0 passed, 0 failed, interrupted by SIGTERM"},
    // Far into the sweep of the host image: the boots without faults have
    // ended and have their rows.
    {"SweepParentSigintWithRows", DPD_SWEEP_PATH, false, SIGINT, Target::ParentAlone, 40,
     // Each scenario's rows under its name, the boot without faults first.
     {R"(^scenario outside-smm$)", R"(^scenario inside-smm$)", R"(^ *[0-9]+ +pass +- +\(none\))"},
     "[1-9][0-9]+ passed, 0 failed, interrupted by SIGINT"},
    {"SimGroupSigint", DPD_SIM_PATH, true, SIGINT, Target::Group, 1,
     {R"(^dpd-sim: interrupted by SIGINT in phase entry:1 \(phases ended: load:1\); the boot was ended, no verdict$)"},
     nullptr},
    {"SimParentSigterm", DPD_SIM_PATH, true, SIGTERM, Target::ParentAlone, 1,
     {R"(^dpd-sim: interrupted by SIGTERM in phase entry:1 )"}, nullptr},
};

void PrintTo(const Case &Given, std::ostream *Out) { *Out << Given.Name; }

INSTANTIATE_TEST_SUITE_P(Tools, Interrupt, testing::ValuesIn(Cases),
                         [](const testing::TestParamInfo<Case> &Info) { return std::string(Info.param.Name); });

}  // namespace
