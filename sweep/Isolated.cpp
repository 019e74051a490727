#include "Isolated.h"

#include "firmware/PageArena.h"
#include "firmware/SmramArena.h"

namespace dpdsweep {

IsolatedBoots::IsolatedBoots(std::function<Json(const std::string &Request)> Work, unsigned Parallel,
                             unsigned Seconds, emu::DriverImage *Driver, unsigned MaxImages) {
  // Each is made once per process and poisoned whole in the sanitizer build:
  // made in each boot, they cost more than the boot.
  emu::PageArena::Instance();
  emu::SmramArena::Instance();
  if (Driver != nullptr) {
    std::vector<std::unique_ptr<emu::ImageCopy>> Copies;
    for (unsigned Each = 0; Each < MaxImages; Each++) {
      Copies.push_back(Driver->Acquire());
    }
    for (auto &Copy : Copies) {
      Driver->Release(std::move(Copy));
    }
  }
  auto Child = [Work = std::move(Work)](const std::string &Request, dpdsim::ChildChannel &Channel) {
    return Channel.Send("summary", Work(Request).dump()) ? 0 : 3;
  };
  Runner_ = std::make_unique<dpdsim::IsolatedRunner>(Child, Parallel, Seconds);
}

bool IsolatedBoots::Run(const std::vector<std::string> &Requests, const std::function<void(size_t, Outcome)> &Done) {
  auto Ended = [&Done](size_t Index, dpdsim::ChildEnd End) {
    if (End.Interrupted) {
      return;
    }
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
      const auto Summary = End.Sent.find("summary");
      try {
        if (Summary == End.Sent.end()) {
          throw std::runtime_error("none was sent");
        }
        Run.Summary = Json::parse(Summary->second);
      } catch (const std::exception &Error) {
        Run.Stopped = std::string("error: the boot's summary does not read back: ") + Error.what();
      }
    }
    Done(Index, std::move(Run));
  };
  return Runner_->Run(Requests, Ended);
}

}  // namespace dpdsweep
