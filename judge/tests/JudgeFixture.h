// What the judge's tests share: one boot as the tools run one, on the board
// and with the fault plan a test names, and the table of rule cases.
#pragma once

#include "Judge.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace judgetest {

using judge::Rule;

struct Setup {
  std::function<void(emu::BoardConfig &)> Board = [](emu::BoardConfig &) {};
  std::function<void(emu::EmulatedBoot &)> Arm = [](emu::EmulatedBoot &) {};  // the fault plan, before any image runs
  bool SmmLoad = false;  // a second load, into SMRAM
  bool DxeLoad = false;  // a second load outside SMM
  bool Runtime = false;  // the first load as runtime code and data
  bool LateRegistry = false;     // the pointer registry installed after the entries
  bool LateSmmVariable = false;  // the SMM variable protocol installed after the entries
  // A table-building driver that fills the shared record when the display
  // policy record is installed, inside the entry.
  bool FillAtRecordInstall = false;
  bool LockedBeforeEntry = false;  // the lock in its two steps before the first entry, as for a shell load
};

// One boot as the tools run one: the entries, the graphics output driver's
// calls, a table built, the lock in its two steps, ExitBootServices.
class Boot {
 public:
  explicit Boot(const Setup &With);

  void Lock();  // the lock in its two steps
  emu::EmulatedBoot &Platform() { return Platform_; }
  judge::Facts &Seen() { return Seen_; }
  judge::StepFacts &StepOf(judge::StepKind Kind);
  // The rules broken, each once, in the judge's order.
  std::vector<Rule> Broken() const;
  std::string Why() const;

 private:
  static emu::BoardConfig Board(const Setup &With);

  emu::EmulatedBoot Platform_;
  std::unique_ptr<judge::Observer> Watch_;
  judge::Facts Seen_;
};

struct Case {
  const char *Name;
  Setup With;
  std::function<void(Boot &)> Change;  // what a faulty driver would have left
  std::vector<Rule> Breaks;
};

// Each change a faulty driver would have left, and the rules it breaks.
const std::vector<Case> &Cases();

}  // namespace judgetest
