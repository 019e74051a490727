#include "ChildProcess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace dpdsim {
namespace {

namespace fs = std::filesystem;

// The scratch folder of the child this process is, if it is one.
fs::path &ChildFolder() {
  static fs::path Folder;
  return Folder;
}

bool SanitizerLine(const std::string &Line) {
  return (Line.find("ERROR: ") != std::string::npos && Line.find("Sanitizer") != std::string::npos) ||
         Line.find("runtime error:") != std::string::npos;
}

// The line of a child's standard error that says what went wrong: a
// sanitizer's report, else the last line written.
std::string Reason(const std::string &Errors) {
  std::istringstream Lines(Errors);
  std::string Line;
  std::string Last;
  while (std::getline(Lines, Line)) {
    if (SanitizerLine(Line)) {
      return Line;
    }
    if (!Line.empty()) {
      Last = Line;
    }
  }
  return Last;
}

void Redirect(int Descriptor, const fs::path &Path) {
  const int File = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (File >= 0) {
    ::dup2(File, Descriptor);
    ::close(File);
  }
}

[[noreturn]] void RunChild(size_t Index, const std::function<int(size_t, const fs::path &)> &Work, unsigned Seconds,
                           const fs::path &Folder) {
  Redirect(STDOUT_FILENO, Folder / "stdout");
  Redirect(STDERR_FILENO, Folder / "stderr");
  ChildFolder() = Folder;
  ::alarm(Seconds);
  int Status = 3;
  try {
    Status = Work(Index, Folder);
  } catch (const std::exception &Error) {
    std::cerr << "the boot could not be run: " << Error.what() << '\n';
  }
  std::cout.flush();
  std::cerr.flush();
  (void)std::fflush(nullptr);
  std::_Exit(!std::cout ? 3 : Status);
}

ChildEnd Collect(int Status, unsigned Seconds, const fs::path &Folder) {
  ChildEnd End;
  End.Errors = ReadText(Folder / "stderr");
  const std::string Said = Reason(End.Errors);
  const bool Sanitizer = SanitizerLine(Said);
  if (WIFEXITED(Status) && !Sanitizer) {
    End.Finished = true;
    End.ExitStatus = WEXITSTATUS(Status);
  } else if (WIFSIGNALED(Status) && WTERMSIG(Status) == SIGALRM) {
    End.Stopped = "hung: no end within " + std::to_string(Seconds) + " s";
  } else if (WIFSIGNALED(Status) && WTERMSIG(Status) == SIGXFSZ) {
    End.FileSizeLimit = true;
    End.Stopped = "stopped: " + std::string(::strsignal(SIGXFSZ));
  } else {
    // A sanitizer that found something may end the child by abort_on_error's
    // SIGABRT: its report, not the signal, is what happened.
    const std::string Signal =
        Sanitizer || !WIFSIGNALED(Status) ? std::string("sanitizer report") : std::string(::strsignal(WTERMSIG(Status)));
    End.Stopped = "crashed: " + Signal + (Said.empty() ? "" : ": " + Said);
  }
  if (!End.Finished && !End.FileSizeLimit && fs::exists(Folder / "judging")) {
    End.Judging = true;
    End.Stopped = (End.Stopped.starts_with("crashed: ") ? "judge crashed: " + End.Stopped.substr(9)
                                                        : "judge " + End.Stopped);
  }
  return End;
}

}  // namespace

void MarkJudging(bool Judging) {
  if (ChildFolder().empty()) {
    return;
  }
  std::error_code Ignored;
  if (Judging) {
    std::ofstream(ChildFolder() / "judging", std::ios::trunc).close();
  } else {
    fs::remove(ChildFolder() / "judging", Ignored);
  }
}

std::string ReadText(const fs::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  std::stringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

void RunIsolated(size_t Count, const std::function<int(size_t, const fs::path &)> &Work, unsigned Parallel,
                 unsigned Seconds, const std::function<void(size_t, const ChildEnd &, const fs::path &)> &Done) {
  const fs::path Scratch = fs::temp_directory_path() / ("dpd-isolated-" + std::to_string(::getpid()));
  fs::create_directories(Scratch);
  auto FolderOf = [&Scratch](size_t Index) { return Scratch / std::to_string(Index); };
  std::map<pid_t, size_t> Running;
  size_t Next = 0;
  // What the parent has buffered must not be written twice, once by a child.
  std::cout.flush();
  std::cerr.flush();
  (void)std::fflush(nullptr);
  while (Next < Count || !Running.empty()) {
    while (Next < Count && Running.size() < std::max(1u, Parallel)) {
      fs::create_directories(FolderOf(Next));
      const pid_t Child = ::fork();
      if (Child < 0) {
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
      }
      if (Child == 0) {
        RunChild(Next, Work, Seconds, FolderOf(Next));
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
    Done(Index, Collect(Status, Seconds, FolderOf(Index)), FolderOf(Index));
    std::error_code Ignored;
    fs::remove_all(FolderOf(Index), Ignored);
  }
  std::error_code Ignored;
  fs::remove_all(Scratch, Ignored);
}

}  // namespace dpdsim
