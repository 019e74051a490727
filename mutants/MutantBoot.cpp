#include "MutantBoot.h"

#include "Judge.h"
#include "Report.h"
#include "Session.h"
#include "TraceText.h"

#include "fv/Numbers.h"

#include <sys/time.h>

#include <ctime>
#include <sstream>

namespace dpdmutants {
namespace {

void Mark(dpdsim::ChildChannel *Marker, const std::string &What) {
  if (Marker != nullptr) {
    (void)Marker->Send("doing", What);
  }
}

double ProcessorSeconds() {
  timespec Now{};
  (void)clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &Now);
  return static_cast<double>(Now.tv_sec) + static_cast<double>(Now.tv_nsec) / 1e9;
}

void ArmProcessorLimit(double Seconds) {
  itimerval Timer{};
  Timer.it_value.tv_sec = static_cast<time_t>(Seconds);
  Timer.it_value.tv_usec = static_cast<suseconds_t>((Seconds - static_cast<double>(Timer.it_value.tv_sec)) * 1e6);
  (void)setitimer(ITIMER_PROF, &Timer, nullptr);
}

}  // namespace

BoardBoot BootBoard(const dpdsim::BoardFile &Board, emu::DriverImage &Image, dpdsim::ChildChannel *Marker,
                    double Limit) {
  BoardBoot Boot;
  Boot.Board = Board.Name;
  Mark(Marker, "boot " + Board.Name);
  const double Started = ProcessorSeconds();
  if (Limit > 0) {
    ArmProcessorLimit(Limit);
  }
  dpdsim::Session Session(Board, Image);
  Session.Run();
  Boot.Shown = emu::StableTrace(Session.Platform());
  Json Summary = dpdsim::BuildReport(Session, {.Detail = false, .Stable = true})["summary"];
  // The values only: the sentences also tell what the driver keeps for
  // itself (its chipset caches), which no other code sees.
  for (auto &Item : Summary) {
    if (Item.is_object()) {
      Item.erase("lines");
    }
  }
  Boot.Shown += JsonText(Summary, 1);
  Mark(Marker, "judge " + Board.Name);
  const judge::Verdict Verdict = judge::Judge(Session.Watch().Finish());
  for (const auto &Broken : Verdict.Broken) {
    Boot.Why.push_back(std::string(judge::RuleName(Broken.Which)) + ": " + Broken.What);
  }
  Boot.Passed = Verdict.Passed();
  if (Limit > 0) {
    ArmProcessorLimit(0);
  }
  Boot.Processor = ProcessorSeconds() - Started;
  Mark(Marker, "done " + Board.Name);
  return Boot;
}

std::optional<Difference> FirstDifference(const std::string &Was, const std::string &Now) {
  if (Was == Now) {
    return std::nullopt;
  }
  std::istringstream A(Was), B(Now);
  Difference Found;
  for (;;) {
    Found.Line++;
    const bool MoreA = static_cast<bool>(std::getline(A, Found.Was));
    const bool MoreB = static_cast<bool>(std::getline(B, Found.Now));
    if (!MoreA) {
      Found.Was = "(the end)";
    }
    if (!MoreB) {
      Found.Now = "(the end)";
    }
    if (!MoreA || !MoreB || Found.Was != Found.Now) {
      return Found;
    }
  }
}

std::string JsonText(const Json &Value, int Indent) {
  return Value.dump(Indent, ' ', false, Json::error_handler_t::replace);
}

Json BootMutant(const emu::NativeImageFile &Unmutated, const Mutation &Change,
                const std::vector<dpdsim::BoardFile> &Boards, const std::vector<std::string> &Baseline,
                dpdsim::ChildChannel *Marker, const std::vector<double> &Limits) {
  Mark(Marker, "load");
  // Never destroyed: its code stays registered with the trap layer until
  // the child ends.
  emu::NativeImageFile *Image = nullptr;
  try {
    emu::PeFile File(Apply(Unmutated.Pe(), Change), Unmutated.Name());
    Image = new emu::NativeImageFile(std::move(File), Unmutated.Map());
  } catch (const emu::ImageFileError &Error) {
    return {{"refused", Error.what()}};
  }
  // A walk of the code that stops short leaves what follows unrewritten: it
  // would run on the host's processor as it is, so the boots would say
  // nothing of the driver.
  const auto Was = CodeBytes(Unmutated);
  const auto Now = CodeBytes(*Image);
  size_t Matched = 0;
  for (const auto &Byte : Was) {
    while (Matched < Now.size() && Now[Matched].Rva < Byte.Rva) {
      Matched++;
    }
    if (Matched == Now.size() || Now[Matched].Rva != Byte.Rva) {
      return {{"undecoded", "the trap layer's decode of the code stops short of " + fv::Hex(Byte.Rva)}};
    }
  }
  Json Results = Json::array();
  for (size_t Each = 0; Each < Boards.size(); Each++) {
    const BoardBoot Boot = BootBoard(Boards[Each], *Image, Marker, Each < Limits.size() ? Limits[Each] : 0);
    Json Result = {{"board", Boot.Board}, {"passed", Boot.Passed}, {"why", Boot.Why}};
    const auto Differs = FirstDifference(Baseline[Each], Boot.Shown);
    Result["same"] = !Differs.has_value();
    if (Differs) {
      Result["line"] = Differs->Line;
      Result["was"] = Differs->Was;
      Result["now"] = Differs->Now;
    }
    Results.push_back(std::move(Result));
    if (!Boot.Passed) {
      break;
    }
  }
  return {{"boards", Results}};
}

}  // namespace dpdmutants
