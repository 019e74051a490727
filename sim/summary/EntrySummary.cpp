// What each image's entry point returned.
#include "summary/SummaryItems.h"

#include "Guids.h"
#include "summary/SummaryParts.h"

#include <algorithm>

namespace dpdsim {

// Goes through the phases that PhasesOf gives for "entry" and makes one object and one text line
// of each, joining the phase's call range with the run of the image it started.
Json EntrySummary(Session &Boot) {
  Json Item;
  Item["images"] = Json::array();
  Json Text = Json::array();
  for (size_t Phase : PhasesOf(Boot, "entry")) {
    const PhaseRecord &Record = Boot.Phases[Phase];
    // Step.Image counts from 1, so image 1 is Images[0]. A step with image 0 must not get here, as
    // the index would wrap.
    const ImageRun &Run = Boot.Images[Record.Step.Image - 1];
    // EntryStatus has to be set for each phase in this loop; it is read without a test.
    const EFI_STATUS Status = *Run.EntryStatus;
    const auto Injected = InjectedCalls(Boot, Record.FirstCall, Record.EndCall);
    const bool Smm = Run.Loaded->Smm();
    // EFI_ERROR looks at the top bit only, so a warning status counts as success and the image is
    // described as resident.
    std::string Line = Run.Loaded->Name() + ": " + emu::StatusName(Status) +
                       (EFI_ERROR(Status) ? ": the dispatcher unloaded the image, so it publishes nothing"
                        : Smm             ? ": the image stays resident in SMRAM, for its SMM notifications"
                                          : ": the image stays resident");
    if (!Injected.empty()) {
      Line += " (" + Join(Injected, "; ") + ")";
    }
    Item["images"].push_back({{"image", Run.Loaded->Name()},
                              {"status", emu::StatusName(Status)},
                              {"value", Status},
                              {"smm", Smm},
                              {"injected", Injected}});
    Text.push_back(Line);
  }
  if (Text.empty()) {
    const auto &Steps = Boot.Board().Phases;
    // Steps is what the board asked for, whereas the loop above went over what was run. Comparing
    // them tells an entry that was planned but did not return from a board that plans none.
    const bool Listed = std::any_of(Steps.begin(), Steps.end(), [](const PhaseStep &Step) { return Step.Kind == "entry"; });
    Text.push_back(Listed ? "no image's entry point returned" : "no image was started: the board's phases have no entry");
  }
  Item["lines"] = Text;
  return Item;
}

}  // namespace dpdsim
