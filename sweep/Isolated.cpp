#include "Isolated.h"

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace dpdsweep {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  std::stringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

// The line of a child's standard error that says what went wrong: a
// sanitizer's report, else the last line written.
std::string Reason(const std::string &Errors) {
  std::istringstream Lines(Errors);
  std::string Line;
  std::string Last;
  while (std::getline(Lines, Line)) {
    if (Line.find("ERROR: ") != std::string::npos || Line.find("runtime error:") != std::string::npos) {
      return Line;
    }
    if (!Line.empty()) {
      Last = Line;
    }
  }
  return Last;
}

[[noreturn]] void RunChild(size_t Index, const std::function<Json(size_t)> &Work, unsigned Seconds,
                           const fs::path &Result, const fs::path &Errors) {
  const int Err = ::open(Errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (Err >= 0) {
    ::dup2(Err, STDERR_FILENO);
    ::close(Err);
  }
  ::alarm(Seconds);
  try {
    const std::string Text = Work(Index).dump();
    std::ofstream Out(Result, std::ios::binary | std::ios::trunc);
    Out << Text;
    Out.close();
    std::_Exit(Out ? 0 : 3);
  } catch (const std::exception &Error) {
    const std::string Said = std::string("the boot could not be run: ") + Error.what() + "\n";
    [[maybe_unused]] auto Written = ::write(STDERR_FILENO, Said.data(), Said.size());
    std::_Exit(3);
  }
}

Outcome Collect(int Status, unsigned Seconds, const fs::path &Result, const fs::path &Errors) {
  Outcome Run;
  if (WIFEXITED(Status) && WEXITSTATUS(Status) == 0) {
    try {
      Run.Summary = Json::parse(ReadText(Result));
    } catch (const std::exception &Error) {
      Run.Stopped = std::string("error: the boot's summary does not read back: ") + Error.what();
    }
  } else if (WIFSIGNALED(Status) && WTERMSIG(Status) == SIGALRM) {
    Run.Stopped = "hung: no end within " + std::to_string(Seconds) + " s";
  } else if (WIFSIGNALED(Status)) {
    const std::string Said = Reason(ReadText(Errors));
    Run.Stopped = "crashed: " + std::string(::strsignal(WTERMSIG(Status))) + (Said.empty() ? "" : ": " + Said);
  } else {
    const std::string Said = Reason(ReadText(Errors));
    Run.Stopped = "error: exit status " + std::to_string(WEXITSTATUS(Status)) + (Said.empty() ? "" : ": " + Said);
  }
  std::error_code Ignored;
  fs::remove(Result, Ignored);
  fs::remove(Errors, Ignored);
  return Run;
}

}  // namespace

void RunIsolated(size_t Count, const std::function<Json(size_t)> &Work, unsigned Parallel, unsigned Seconds,
                 const std::function<void(size_t, Outcome)> &Done) {
  const fs::path Scratch = fs::temp_directory_path() / ("dpd-sweep-" + std::to_string(::getpid()));
  fs::create_directories(Scratch);
  auto ResultOf = [&Scratch](size_t Index) { return Scratch / (std::to_string(Index) + ".json"); };
  auto ErrorsOf = [&Scratch](size_t Index) { return Scratch / (std::to_string(Index) + ".err"); };
  std::map<pid_t, size_t> Running;
  size_t Next = 0;
  while (Next < Count || !Running.empty()) {
    while (Next < Count && Running.size() < std::max(1u, Parallel)) {
      const pid_t Child = ::fork();
      if (Child < 0) {
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
      }
      if (Child == 0) {
        RunChild(Next, Work, Seconds, ResultOf(Next), ErrorsOf(Next));
      }
      Running[Child] = Next++;
    }
    int Status = 0;
    const pid_t Ended = ::waitpid(-1, &Status, 0);
    if (Ended < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
    }
    auto Job = Running.find(Ended);
    if (Job == Running.end()) {
      continue;
    }
    const size_t Index = Job->second;
    Running.erase(Job);
    Done(Index, Collect(Status, Seconds, ResultOf(Index), ErrorsOf(Index)));
  }
  std::error_code Ignored;
  fs::remove_all(Scratch, Ignored);
}

}  // namespace dpdsweep
