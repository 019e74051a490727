// Folding keeps every access, in order, and folds only what repeats: the PM
// timer wait (a read and a PAUSE, over and over, the count changing) becomes
// one run, while writes of different values, a change of interrupt flag or
// a group that comes only twice stay as they are.
#include "AccessFolding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using emu::Access;
using emu::AccessKind;

// A letter per access: r = 32-bit read of port 0x1808 (a new value each
// time), p = PAUSE, w and W = writes of 1 and 2 to port 0xCF8, c = cli,
// i = the same read as r with interrupts off.
std::vector<Access> Accesses(const std::string &Letters) {
  std::vector<Access> Trace;
  uint64_t Count = 0;
  for (char Letter : Letters) {
    Access Entry;
    Entry.InterruptsEnabled = true;
    switch (Letter) {
      case 'r':
      case 'i':
        Entry = {AccessKind::PortRead, 4, 0x1808, ++Count, Letter == 'r'};
        break;
      case 'p':
        Entry = {AccessKind::Pause, 0, 0, 0, true};
        break;
      case 'w':
      case 'W':
        Entry = {AccessKind::PortWrite, 4, 0xCF8, Letter == 'w' ? 1u : 2u, true};
        break;
      case 'c':
        Entry = {AccessKind::DisableInterrupts, 0, 0, 0, false};
        break;
    }
    Trace.push_back(Entry);
  }
  return Trace;
}

// Each run as its period and repeats: "2x3" for a group of two thrice.
std::string Shape(const std::vector<dpdsim::AccessRun> &Runs) {
  std::string Text;
  size_t Next = 0;
  for (const auto &Run : Runs) {
    EXPECT_EQ(Run.First, Next) << "runs must cover every access once, in order";
    Next = Run.End();
    Text += (Text.empty() ? "" : " ") + std::to_string(Run.Period) + "x" + std::to_string(Run.Repeats);
  }
  return Text;
}

TEST(AccessFolding, FoldsOnlyWhatRepeats) {
  struct Case {
    const char *Letters;
    const char *Runs;
  };
  const Case Cases[] = {
      {"", ""},
      {"r", "1x1"},
      {"rr", "1x1 1x1"},                      // twice is not folded
      {"rrr", "1x3"},                         // reads of changing values fold
      {"rprprpr", "2x3 1x1"},                 // the wait: read and pause, then the read that ends it
      {"rrprprprp", "1x1 2x4"},               // the group found where it starts
      {"wWwWwW", "2x3"},                      // a group of two different writes repeats
      {"wwwWWW", "1x3 1x3"},                  // writes fold only with the same value
      {"rrrirr", "1x3 1x1 1x1 1x1"},          // nor across a change of the interrupt flag
      {"cwrcwrcwrcwr", "3x4"},                // a group of three
      {"rpprpprpp", "3x3"},
  };
  for (const auto &Case : Cases) {
    EXPECT_EQ(Shape(dpdsim::FoldAccesses(Accesses(Case.Letters))), Case.Runs) << Case.Letters;
  }
}

TEST(AccessFolding, PrefersTheGroupCoveringMostAccesses) {
  // Four pauses are a group of one four times, not of two twice.
  EXPECT_EQ(Shape(dpdsim::FoldAccesses(Accesses("pppp"))), "1x4");
  // A group longer than the limit is not looked for.
  std::string Unfolded;
  for (int Index = 0; Index < 12; Index++) {
    Unfolded += Index == 0 ? "1x1" : " 1x1";
  }
  EXPECT_EQ(Shape(dpdsim::FoldAccesses(Accesses("rwWprwWprwWp"), 3)), Unfolded);
  EXPECT_EQ(Shape(dpdsim::FoldAccesses(Accesses("rwWprwWprwWp"), 4)), "4x3");
}

}  // namespace
