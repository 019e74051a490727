// Work in a child process of its own, so that a boot that crashes, trips a
// sanitizer or never ends is reported by the parent rather than ending it.
// dpd-sim runs its one boot so, dpd-sweep each of its boots.
//
// The children are forked by a launcher, a process forked once when the
// runner is made: each child starts from the program as it was then, however
// much the parent has grown since, so a child costs its fork and its own
// work alone. A child's standard output, standard error and what it sends
// come back through pipes; nothing is written to disk.
//
// SIGINT and SIGTERM, while a runner exists, end every child and make Run
// return; the program then says what was done and exits with
// InterruptedStatus (a signal ignored from the start stays ignored). A
// parent or launcher killed outright leaves no child either: the launcher
// ends the children when its parent's stream ends, and a child ends with its
// launcher (PR_SET_PDEATHSIG).
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace dpdsim {

// What a child hands its parent besides its output: texts by key, of which
// the parent keeps the last of each key (the phase a boot is in, say, or its
// report so far).
class ChildChannel {
 public:
  explicit ChildChannel(int Descriptor) : Descriptor_(Descriptor) {}
  // From any thread of the child; false when the parent no longer reads.
  bool Send(std::string_view Key, std::string_view Text);

 private:
  int Descriptor_;
  std::mutex Lock_;
};

// How a child ended.
struct ChildEnd {
  bool Finished = false;  // it exited on its own, with no sanitizer report
  int ExitStatus = 0;     // its exit status, when it finished
  // When it did not finish: "crashed: Segmentation fault: <the line of its
  // standard error that says why>", or "hung: no end within N s".
  std::string Stopped;
  std::string Output;  // its standard output
  std::string Errors;  // its standard error
  std::map<std::string, std::string, std::less<>> Sent;  // the last text of each key it sent
  // The file-size limit stopped it (SIGXFSZ): what it wrote could not be
  // written whole. No fault of the boot's.
  bool FileSizeLimit = false;
  // SIGINT or SIGTERM came before it ended, and it was ended for it: only
  // what it had handed over by then is here.
  bool Interrupted = false;
  // It stopped while the tool judged what the boot left (MarkJudging): the
  // fault is the tool's, not the driver's, and Stopped begins "judge crashed: ".
  bool Judging = false;
};

// In a child of an IsolatedRunner: the tool judges the boot from here on
// (true) or no longer (false), so that a crash meanwhile is told apart from
// the driver's. Outside a child it does nothing.
void MarkJudging(bool Judging);

// The child's work: its request in, its exit status out.
using ChildWork = std::function<int(const std::string &Request, ChildChannel &Channel)>;

class IsolatedRunner {
 public:
  // Forks the launcher now. Each child of Run runs Work in the program as it
  // is at this moment, at most Parallel at a time, and Seconds of wall-clock
  // time end it. Throws std::runtime_error when the launcher cannot be made.
  IsolatedRunner(ChildWork Work, unsigned Parallel, unsigned Seconds);
  ~IsolatedRunner();
  IsolatedRunner(const IsolatedRunner &) = delete;
  IsolatedRunner &operator=(const IsolatedRunner &) = delete;

  // Runs Work(Requests[I]) in a child of its own for each I; Done(I, End) is
  // called in the parent as each one ends, in any order. False when SIGINT
  // or SIGTERM came (during the run or before it): every child that had not
  // ended is ended, and Done has it with End.Interrupted; the requests not
  // started yet get no Done. Throws std::runtime_error when the launcher
  // ends or cannot fork.
  bool Run(const std::vector<std::string> &Requests, const std::function<void(size_t Index, ChildEnd End)> &Done);

  // The signal (SIGINT or SIGTERM) that came since this runner was made, 0
  // while none has.
  int Interruption() const;

 private:
  void Shutdown();
  void Restore();
  ChildWork Work_;
  unsigned Parallel_;
  unsigned Seconds_;
  pid_t Launcher_ = -1;
  int Socket_ = -1;
  int Wake_ = -1;  // the read end of the pipe the signal handler writes to
};

// The exit status of a program that SIGINT or SIGTERM interrupted: 128 and
// the signal's number, as a shell reports a command the signal ended (130
// for SIGINT, 143 for SIGTERM).
int InterruptedStatus(int Signal);

}  // namespace dpdsim
