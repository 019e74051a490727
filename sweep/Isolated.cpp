#include "Isolated.h"

#include "ChildProcess.h"

#include <fstream>

namespace dpdsweep {

void RunIsolated(size_t Count, const std::function<Json(size_t)> &Work, unsigned Parallel, unsigned Seconds,
                 const std::function<void(size_t, Outcome)> &Done) {
  namespace fs = std::filesystem;
  auto Child = [&Work](size_t Index, const fs::path &Folder) {
    const std::string Text = Work(Index).dump();
    std::ofstream Out(Folder / "summary.json", std::ios::binary | std::ios::trunc);
    Out << Text;
    Out.close();
    return Out ? 0 : 3;
  };
  auto Ended = [&Done](size_t Index, const dpdsim::ChildEnd &End, const fs::path &Folder) {
    Outcome Run;
    if (!End.Finished) {
      Run.Stopped = End.Stopped;
    } else if (End.ExitStatus != 0) {
      std::string Said = End.Errors;
      while (!Said.empty() && Said.back() == '\n') {
        Said.pop_back();
      }
      Said = Said.substr(Said.rfind('\n') == std::string::npos ? 0 : Said.rfind('\n') + 1);
      Run.Stopped = "error: exit status " + std::to_string(End.ExitStatus) + (Said.empty() ? "" : ": " + Said);
    } else {
      try {
        Run.Summary = Json::parse(dpdsim::ReadText(Folder / "summary.json"));
      } catch (const std::exception &Error) {
        Run.Stopped = std::string("error: the boot's summary does not read back: ") + Error.what();
      }
    }
    Done(Index, std::move(Run));
  };
  dpdsim::RunIsolated(Count, Child, Parallel, Seconds, Ended);
}

}  // namespace dpdsweep
