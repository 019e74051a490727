#include "ChildProcess.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/allocator_interface.h>
#endif
#endif

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace dpdsim {
namespace {

// A request's text, at most; it travels in one message to the launcher.
constexpr size_t RequestLimit = size_t{64} * 1024;
// The launcher kills a child this long after its own alarm should have.
constexpr int GraceSeconds = 5;

// Parent -> launcher: the request's index and text, with the child's three
// pipe ends (standard output, standard error, channel) as SCM_RIGHTS.
struct RequestHeader {
  uint64_t Index;
};
// Launcher -> parent: how a child ended.
struct EndMessage {
  uint64_t Index;
  int32_t WaitStatus;
  int32_t ForkError;  // errno of a fork that failed; 0 otherwise
  uint8_t Overtime;   // the launcher killed it at its time limit
};

volatile sig_atomic_t Caught = 0;
int WakeDescriptor = -1;
pid_t HandlerOwner = -1;

void OnInterrupt(int Signal) {
  if (::getpid() != HandlerOwner) {
    return;  // a child between its fork and its own set-up
  }
  const int Saved = errno;
  if (Caught == 0) {
    Caught = Signal;
  }
  const char Byte = 1;
  (void)!::write(WakeDescriptor, &Byte, 1);
  errno = Saved;
}

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int Descriptor) : Descriptor_(Descriptor) {}
  UniqueFd(UniqueFd &&Other) noexcept : Descriptor_(std::exchange(Other.Descriptor_, -1)) {}
  UniqueFd &operator=(UniqueFd &&Other) noexcept {
    if (this != &Other) {
      Reset();
      Descriptor_ = std::exchange(Other.Descriptor_, -1);
    }
    return *this;
  }
  ~UniqueFd() { Reset(); }
  int Get() const { return Descriptor_; }
  explicit operator bool() const { return Descriptor_ >= 0; }
  void Reset() {
    if (Descriptor_ >= 0) {
      ::close(Descriptor_);
      Descriptor_ = -1;
    }
  }

 private:
  int Descriptor_ = -1;
};

[[noreturn]] void Fatal(const std::string &What) {
  throw std::runtime_error(What + ": " + std::strerror(errno));
}

bool WriteAll(int Descriptor, const void *Data, size_t Size) {
  const auto *Bytes = static_cast<const char *>(Data);
  while (Size > 0) {
    const ssize_t Written = ::write(Descriptor, Bytes, Size);
    if (Written < 0 && errno == EINTR) {
      continue;
    }
    if (Written <= 0) {
      return false;
    }
    Bytes += Written;
    Size -= static_cast<size_t>(Written);
  }
  return true;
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

// The channel of the child this process is, if it is one.
ChildChannel *ThisChild = nullptr;

void Classify(ChildEnd &End, int Status, bool Overtime, unsigned Seconds) {
  const std::string Said = Reason(End.Errors);
  const bool Sanitizer = SanitizerLine(Said);
  if (Overtime || (WIFSIGNALED(Status) && WTERMSIG(Status) == SIGALRM)) {
    End.Stopped = "hung: no end within " + std::to_string(Seconds) + " s";
  } else if (WIFEXITED(Status) && !Sanitizer) {
    End.Finished = true;
    End.ExitStatus = WEXITSTATUS(Status);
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
  const auto Judging = End.Sent.find("judging");
  if (!End.Finished && !End.FileSizeLimit && Judging != End.Sent.end() && Judging->second == "1") {
    End.Judging = true;
    End.Stopped = End.Stopped.starts_with("crashed: ") ? "judge crashed: " + End.Stopped.substr(9)
                                                       : "judge " + End.Stopped;
  }
}

// The records of a channel as they arrive: a key's length and a text's
// (eight bytes each), the key, the text. The last text of each key is kept.
class ChannelReader {
 public:
  void Take(const char *Data, size_t Size, std::map<std::string, std::string, std::less<>> &Sent) {
    Pending_.append(Data, Size);
    size_t At = 0;
    for (;;) {
      uint64_t KeySize = 0;
      uint64_t TextSize = 0;
      if (Pending_.size() - At < sizeof KeySize + sizeof TextSize) {
        break;
      }
      std::memcpy(&KeySize, Pending_.data() + At, sizeof KeySize);
      std::memcpy(&TextSize, Pending_.data() + At + sizeof KeySize, sizeof TextSize);
      const size_t Body = At + sizeof KeySize + sizeof TextSize;
      if (Pending_.size() - Body < KeySize || Pending_.size() - Body - KeySize < TextSize) {
        break;
      }
      Sent.insert_or_assign(Pending_.substr(Body, KeySize), Pending_.substr(Body + KeySize, TextSize));
      At = Body + KeySize + TextSize;
    }
    Pending_.erase(0, At);
  }

 private:
  std::string Pending_;
};

// The request's text, received by the launcher with the child's pipe ends.
struct Received {
  uint64_t Index = 0;
  std::string Request;
  UniqueFd Ends[3];
};

// 0 at the end of the stream (the parent closed it), 1 for a request, -1 for
// a message that is none.
int ReceiveRequest(int Socket, std::vector<char> &Buffer, Received &Into) {
  alignas(cmsghdr) char Control[CMSG_SPACE(3 * sizeof(int))];
  iovec Vector{Buffer.data(), Buffer.size()};
  msghdr Message{};
  Message.msg_iov = &Vector;
  Message.msg_iovlen = 1;
  Message.msg_control = Control;
  Message.msg_controllen = sizeof Control;
  ssize_t Got = 0;
  do {
    Got = ::recvmsg(Socket, &Message, MSG_CMSG_CLOEXEC);
  } while (Got < 0 && errno == EINTR);
  if (Got <= 0) {
    return 0;
  }
  int Count = 0;
  for (cmsghdr *Each = CMSG_FIRSTHDR(&Message); Each != nullptr; Each = CMSG_NXTHDR(&Message, Each)) {
    if (Each->cmsg_level == SOL_SOCKET && Each->cmsg_type == SCM_RIGHTS) {
      const size_t Descriptors = (Each->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t Index = 0; Index < Descriptors; Index++) {
        int Descriptor = -1;
        std::memcpy(&Descriptor, CMSG_DATA(Each) + Index * sizeof(int), sizeof(int));
        if (Count < 3) {
          Into.Ends[Count++] = UniqueFd(Descriptor);
        } else {
          ::close(Descriptor);
        }
      }
    }
  }
  if (Count != 3 || static_cast<size_t>(Got) < sizeof(RequestHeader) || (Message.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
    return -1;
  }
  RequestHeader Header{};
  std::memcpy(&Header, Buffer.data(), sizeof Header);
  Into.Index = Header.Index;
  Into.Request.assign(Buffer.data() + sizeof Header, static_cast<size_t>(Got) - sizeof Header);
  return 1;
}

bool SendEnd(int Socket, const EndMessage &End) {
  ssize_t Sent = 0;
  do {
    Sent = ::send(Socket, &End, sizeof End, MSG_NOSIGNAL);
  } while (Sent < 0 && errno == EINTR);
  return Sent == static_cast<ssize_t>(sizeof End);
}

// The mask the program had before the runner blocked SIGINT and SIGTERM
// around its forks, and what the two signals did before the runner's
// handler; each child runs with them. The launcher keeps both blocked: it
// ends when the parent's stream does.
sigset_t ProgramMask;
struct sigaction ProgramInterrupt {};
struct sigaction ProgramTerminate {};

[[noreturn]] void RunChild(const Received &Job, const ChildWork &Work, unsigned Seconds) {
  ::dup2(Job.Ends[0].Get(), STDOUT_FILENO);
  ::dup2(Job.Ends[1].Get(), STDERR_FILENO);
  ::sigprocmask(SIG_SETMASK, &ProgramMask, nullptr);
  ::alarm(Seconds);
  int Status = 3;
  try {
    ChildChannel Channel(Job.Ends[2].Get());
    ThisChild = &Channel;
    Status = Work(Job.Request, Channel);
  } catch (const std::exception &Error) {
    std::cerr << "the boot could not be run: " << Error.what() << '\n';
  }
  std::cout.flush();
  std::cerr.flush();
  (void)std::fflush(nullptr);
  std::_Exit(!std::cout ? 3 : Status);
}

// The launcher: forks a child for each request, reports how each ended,
// and at the end of the parent's stream (the parent's end, too, however it
// came) kills those still running and waits for them.
[[noreturn]] void RunLauncher(UniqueFd Socket, const ChildWork &Work, unsigned Seconds) {
  ::sigaction(SIGINT, &ProgramInterrupt, nullptr);
  ::sigaction(SIGTERM, &ProgramTerminate, nullptr);
  sigset_t ChildEnded;
  sigemptyset(&ChildEnded);
  sigaddset(&ChildEnded, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &ChildEnded, nullptr);
  const UniqueFd Ended(::signalfd(-1, &ChildEnded, SFD_CLOEXEC | SFD_NONBLOCK));
  const pid_t Self = ::getpid();
  using Clock = std::chrono::steady_clock;
  struct Started {
    uint64_t Index;
    Clock::time_point Deadline;
    bool Overtime = false;
  };
  std::map<pid_t, Started> Running;
  auto Reap = [&](bool Wait) {
    for (;;) {
      int Status = 0;
      const pid_t Child = ::waitpid(-1, &Status, Wait ? 0 : WNOHANG);
      if (Child <= 0) {
        if (Child < 0 && errno == EINTR) {
          continue;
        }
        return;
      }
      auto Found = Running.find(Child);
      if (Found != Running.end()) {
        if (!Wait) {
          (void)SendEnd(Socket.Get(), {Found->second.Index, Status, 0, Found->second.Overtime});
        }
        Running.erase(Found);
      }
    }
  };
  // One buffer for every request: what the launcher allocates and frees stays
  // in its memory (a sanitizer's quarantine holds it), and each fork copies
  // the launcher's page tables whole.
  std::vector<char> Buffer(sizeof(RequestHeader) + RequestLimit);
  bool Open = Ended.Get() >= 0;
  while (Open) {
    int Timeout = -1;
    const auto Now = Clock::now();
    for (auto &[Child, Each] : Running) {
      if (!Each.Overtime && Each.Deadline <= Now) {
        Each.Overtime = true;
        ::kill(Child, SIGKILL);
      } else if (!Each.Overtime) {
        const auto Left = std::chrono::ceil<std::chrono::milliseconds>(Each.Deadline - Now).count();
        Timeout = Timeout < 0 ? static_cast<int>(Left) : std::min(Timeout, static_cast<int>(Left));
      }
    }
    pollfd Watched[2] = {{Socket.Get(), POLLIN, 0}, {Ended.Get(), POLLIN, 0}};
    if (::poll(Watched, 2, Timeout) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    if ((Watched[1].revents & POLLIN) != 0) {
      signalfd_siginfo Info{};
      while (::read(Ended.Get(), &Info, sizeof Info) == static_cast<ssize_t>(sizeof Info)) {
      }
      Reap(false);
    }
    if ((Watched[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
      continue;
    }
    Received Job;
    const int Got = ReceiveRequest(Socket.Get(), Buffer, Job);
    if (Got == 0) {
      break;
    }
    if (Got < 0) {
      continue;
    }
    const pid_t Child = ::fork();
    if (Child == 0) {
      // A launcher killed outright takes its children with it.
      (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != Self) {
        std::_Exit(3);
      }
      ::close(Socket.Get());
      ::close(Ended.Get());
      RunChild(Job, Work, Seconds);
    }
    if (Child < 0) {
      Open = SendEnd(Socket.Get(), {Job.Index, 0, errno, 0});
      continue;
    }
    Running[Child] = {Job.Index, Clock::now() + std::chrono::seconds(Seconds + GraceSeconds)};
  }
  for (const auto &[Child, Each] : Running) {
    ::kill(Child, SIGKILL);
  }
  Reap(true);
  std::_Exit(0);
}

}  // namespace

bool ChildChannel::Send(std::string_view Key, std::string_view Text) {
  const std::lock_guard Held(Lock_);
  const uint64_t Sizes[2] = {Key.size(), Text.size()};
  return WriteAll(Descriptor_, Sizes, sizeof Sizes) && WriteAll(Descriptor_, Key.data(), Key.size()) &&
         WriteAll(Descriptor_, Text.data(), Text.size());
}

void MarkJudging(bool Judging) {
  if (ThisChild != nullptr) {
    (void)ThisChild->Send("judging", Judging ? "1" : "0");
  }
}

int InterruptedStatus(int Signal) { return 128 + Signal; }

IsolatedRunner::IsolatedRunner(ChildWork Work, unsigned Parallel, unsigned Seconds)
    : Work_(std::move(Work)), Parallel_(std::max(1u, Parallel)), Seconds_(Seconds) {
  if (HandlerOwner != -1) {
    throw std::logic_error("one isolated runner at a time");
  }
  int Wake[2];
  if (::pipe2(Wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    Fatal("pipe");
  }
  int Pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, Pair) != 0) {
    ::close(Wake[0]);
    ::close(Wake[1]);
    Fatal("socketpair");
  }
  Caught = 0;
  WakeDescriptor = Wake[1];
  HandlerOwner = ::getpid();
  struct sigaction Action {};
  Action.sa_handler = OnInterrupt;
  sigemptyset(&Action.sa_mask);
  // A signal ignored from the start (a background job of a script, nohup)
  // stays ignored.
  ::sigaction(SIGINT, nullptr, &ProgramInterrupt);
  ::sigaction(SIGTERM, nullptr, &ProgramTerminate);
  if (ProgramInterrupt.sa_handler != SIG_IGN) {
    ::sigaction(SIGINT, &Action, nullptr);
  }
  if (ProgramTerminate.sa_handler != SIG_IGN) {
    ::sigaction(SIGTERM, &Action, nullptr);
  }
  Wake_ = Wake[0];

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  __sanitizer_purge_allocator();
#endif
#endif
  // Nothing buffered may be written twice, once by the launcher's children.
  std::cout.flush();
  std::cerr.flush();
  (void)std::fflush(nullptr);
  sigset_t Interrupts;
  sigemptyset(&Interrupts);
  sigaddset(&Interrupts, SIGINT);
  sigaddset(&Interrupts, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &Interrupts, &ProgramMask);
  const pid_t Launcher = ::fork();
  if (Launcher == 0) {
    ::close(Pair[0]);
    ::close(Wake[0]);
    ::close(Wake[1]);
    RunLauncher(UniqueFd(Pair[1]), Work_, Seconds_);
  }
  const int ForkError = errno;
  ::sigprocmask(SIG_SETMASK, &ProgramMask, nullptr);
  ::close(Pair[1]);
  if (Launcher < 0) {
    ::close(Pair[0]);
    Restore();
    errno = ForkError;
    Fatal("fork");
  }
  Launcher_ = Launcher;
  Socket_ = Pair[0];
}

IsolatedRunner::~IsolatedRunner() {
  Shutdown();
  Restore();
}

int IsolatedRunner::Interruption() const { return Caught; }

void IsolatedRunner::Restore() {
  if (HandlerOwner == -1) {
    return;
  }
  ::sigaction(SIGINT, &ProgramInterrupt, nullptr);
  ::sigaction(SIGTERM, &ProgramTerminate, nullptr);
  ::close(WakeDescriptor);
  ::close(Wake_);
  WakeDescriptor = -1;
  Wake_ = -1;
  HandlerOwner = -1;
}

// The end of the launcher's stream: it kills the children still running,
// waits for them and exits.
void IsolatedRunner::Shutdown() {
  if (Socket_ >= 0) {
    ::close(Socket_);
    Socket_ = -1;
  }
  if (Launcher_ > 0) {
    int Status = 0;
    while (::waitpid(Launcher_, &Status, 0) < 0 && errno == EINTR) {
    }
    Launcher_ = -1;
  }
}

bool IsolatedRunner::Run(const std::vector<std::string> &Requests,
                         const std::function<void(size_t Index, ChildEnd End)> &Done) {
  struct Job {
    UniqueFd Pipes[3];  // standard output, standard error, channel: the read ends
    ChildEnd End;
    ChannelReader Channel;
    bool Ended = false;
    int Status = 0;
    bool Overtime = false;
  };
  std::map<size_t, Job> Running;
  size_t Next = 0;

  auto Start = [&](size_t Index) {
    if (Requests[Index].size() > RequestLimit) {
      throw std::runtime_error("a child's request of " + std::to_string(Requests[Index].size()) +
                               " bytes is longer than " + std::to_string(RequestLimit));
    }
    Job Each;
    UniqueFd Ends[3];
    for (int Pipe = 0; Pipe < 3; Pipe++) {
      int Ends2[2];
      if (::pipe2(Ends2, O_CLOEXEC) != 0) {
        Fatal("pipe");
      }
      Each.Pipes[Pipe] = UniqueFd(Ends2[0]);
      Ends[Pipe] = UniqueFd(Ends2[1]);
    }
    std::string Buffer(sizeof(RequestHeader), '\0');
    const RequestHeader Header{Index};
    std::memcpy(Buffer.data(), &Header, sizeof Header);
    Buffer += Requests[Index];
    alignas(cmsghdr) char Control[CMSG_SPACE(3 * sizeof(int))] = {};
    iovec Vector{Buffer.data(), Buffer.size()};
    msghdr Message{};
    Message.msg_iov = &Vector;
    Message.msg_iovlen = 1;
    Message.msg_control = Control;
    Message.msg_controllen = sizeof Control;
    cmsghdr *Rights = CMSG_FIRSTHDR(&Message);
    Rights->cmsg_level = SOL_SOCKET;
    Rights->cmsg_type = SCM_RIGHTS;
    Rights->cmsg_len = CMSG_LEN(3 * sizeof(int));
    for (int Pipe = 0; Pipe < 3; Pipe++) {
      const int Descriptor = Ends[Pipe].Get();
      std::memcpy(CMSG_DATA(Rights) + Pipe * sizeof(int), &Descriptor, sizeof(int));
    }
    ssize_t Sent = 0;
    do {
      Sent = ::sendmsg(Socket_, &Message, MSG_NOSIGNAL);
    } while (Sent < 0 && errno == EINTR);
    if (Sent != static_cast<ssize_t>(Buffer.size())) {
      Fatal("the process that starts each child no longer takes requests");
    }
    Running.emplace(Index, std::move(Each));
  };

  // Reads what is there from one pipe; false at its end.
  auto Drain = [](Job &Each, int Pipe) {
    char Chunk[65536];
    const ssize_t Got = ::read(Each.Pipes[Pipe].Get(), Chunk, sizeof Chunk);
    if (Got < 0 && errno == EINTR) {
      return true;
    }
    if (Got <= 0) {
      Each.Pipes[Pipe].Reset();
      return false;
    }
    if (Pipe == 0) {
      Each.End.Output.append(Chunk, static_cast<size_t>(Got));
    } else if (Pipe == 1) {
      Each.End.Errors.append(Chunk, static_cast<size_t>(Got));
    } else {
      Each.Channel.Take(Chunk, static_cast<size_t>(Got), Each.End.Sent);
    }
    return true;
  };

  auto ReceiveEnds = [&] {
    for (;;) {
      EndMessage End{};
      const ssize_t Got = ::recv(Socket_, &End, sizeof End, MSG_DONTWAIT);
      if (Got < 0 && errno == EINTR) {
        continue;
      }
      if (Got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      }
      if (Got != static_cast<ssize_t>(sizeof End)) {
        errno = Got == 0 ? EPIPE : errno;
        Fatal("the process that starts each child ended");
      }
      if (End.ForkError != 0) {
        errno = End.ForkError;
        Fatal("fork");
      }
      auto Found = Running.find(End.Index);
      if (Found != Running.end()) {
        Found->second.Ended = true;
        Found->second.Status = End.WaitStatus;
        Found->second.Overtime = End.Overtime != 0;
      }
    }
  };

  while (Caught == 0 && (Next < Requests.size() || !Running.empty())) {
    while (Next < Requests.size() && Running.size() < Parallel_) {
      Start(Next++);
    }
    std::vector<pollfd> Watched = {{Wake_, POLLIN, 0}, {Socket_, POLLIN, 0}};
    std::vector<std::pair<size_t, int>> Owner;
    for (auto &[Index, Each] : Running) {
      for (int Pipe = 0; Pipe < 3; Pipe++) {
        if (Each.Pipes[Pipe]) {
          Watched.push_back({Each.Pipes[Pipe].Get(), POLLIN, 0});
          Owner.emplace_back(Index, Pipe);
        }
      }
    }
    if (::poll(Watched.data(), Watched.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      Fatal("poll");
    }
    if (Caught != 0) {
      break;
    }
    if ((Watched[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      ReceiveEnds();
    }
    for (size_t Each = 2; Each < Watched.size(); Each++) {
      if ((Watched[Each].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        Drain(Running.at(Owner[Each - 2].first), Owner[Each - 2].second);
      }
    }
    for (auto Each = Running.begin(); Each != Running.end();) {
      Job &Run = Each->second;
      if (!Run.Ended || Run.Pipes[0] || Run.Pipes[1] || Run.Pipes[2]) {
        ++Each;
        continue;
      }
      Classify(Run.End, Run.Status, Run.Overtime, Seconds_);
      const size_t Index = Each->first;
      ChildEnd End = std::move(Run.End);
      Each = Running.erase(Each);
      Done(Index, std::move(End));
    }
  }
  if (Caught == 0) {
    return true;
  }
  // Every child ends with the launcher's stream; what each handed over
  // before is read to its end.
  Shutdown();
  for (auto &[Index, Each] : Running) {
    for (int Pipe = 0; Pipe < 3; Pipe++) {
      while (Each.Pipes[Pipe] && Drain(Each, Pipe)) {
      }
    }
    Each.End.Interrupted = true;
    Each.End.Stopped = std::string("interrupted: ") + ::strsignal(Caught);
    Done(Index, std::move(Each.End));
  }
  return false;
}

}  // namespace dpdsim
