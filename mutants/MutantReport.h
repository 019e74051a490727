// What came of each mutant, and the run's report: the verdict first (the
// survivors, or none), the image and the sample, how many mutants came to
// each outcome, the catch share, then each survivor with what it changed,
// where its boots first differ from the unmutated image's and, when the
// harmless list names it, why it does no harm. The last line is "N
// survivors, N caught".
#pragma once

#include "MutantBoot.h"

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace dpdmutants {

enum class Fate : uint8_t {
  Unchanged,     // every board's boot the same as the unmutated image's
  Caught,        // a board's verdict failed
  Crashed,       // a boot crashed or tripped a sanitizer
  Hung,          // the boots did not end within the time limit
  Stopped,       // the emulator refused to go on with what the mutant did
  Refused,       // the loader refused the image
  Undecoded,     // the trap layer's decode stops short: the native run would not be faithful
  Survived,      // a boot differs and every board passed
  JudgeCrashed,  // the judge crashed on a boot: the judge's fault, not the mutant's
};
const char *FateName(Fate Which);

struct MutantOutcome {
  Mutation Mutant;
  Fate Is = Fate::Unchanged;
  std::string Board;  // the board that caught it, crashed, or first differs
  std::string Why;    // the broken rule, or what stopped it
  std::vector<std::string> Differing;  // survivors: each board whose boot differs
  size_t Line = 0;    // survivors: the first difference on Board
  std::string Was, Now;
  std::string Change;                  // DescribeChange
  std::optional<std::string> Harmless; // why the survivor does no harm
};

// The child's answer (BootMutant's, or what stopped it and the part it was
// doing) as an outcome.
MutantOutcome Classify(const Mutation &Mutant, const Json &Answer);

struct Tally {
  size_t Of[9] = {};
  size_t Harmless = 0;  // survivors the list explains
  size_t operator[](Fate Which) const { return Of[static_cast<int>(Which)]; }
  // Boots that ran to the end and changed: what the verdict had to judge.
  size_t Judged() const { return (*this)[Fate::Caught] + (*this)[Fate::Survived]; }
  // With those that crashed, hung or stopped the emulator.
  size_t Changed() const {
    return Judged() + (*this)[Fate::Crashed] + (*this)[Fate::Hung] + (*this)[Fate::Stopped];
  }
  size_t Unexplained() const { return (*this)[Fate::Survived] - Harmless + (*this)[Fate::JudgeCrashed]; }
};
Tally Count(const std::vector<MutantOutcome> &Outcomes);

struct RunHeader {
  std::string Image;
  uint64_t Seed = 0;
  std::string Kind;
  size_t Drawn = 0, Of = 0, CodeBytes = 0, Boards = 0;
  double Seconds = 0;  // the least limit of processor time of a board's boot
  bool Chosen = false;  // the mutants were named, not drawn
};
void PrintRun(std::ostream &Out, const RunHeader &Header, const std::vector<MutantOutcome> &Outcomes,
              const Tally &Counted);
Json OutcomesJson(const RunHeader &Header, const std::vector<MutantOutcome> &Outcomes, const Tally &Counted);

// Survivors known to do no harm, each by its change as DescribeChange gives
// it, with the reason. The file: blocks of a "change: " line and a "why: "
// line; "#" starts a comment line.
class HarmlessList {
 public:
  void Add(std::string Change, std::string Why);
  std::optional<std::string> Why(const std::string &Change) const;

 private:
  std::vector<std::pair<std::string, std::string>> Entries_;
};
// Throws std::runtime_error naming the file and the line.
HarmlessList ReadHarmlessList(const std::string &Path);
std::string HarmlessListPath();  // mutants/harmless.txt of the sources

}  // namespace dpdmutants
