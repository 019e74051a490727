// What the driver broke, what it left allocated, and what is worth a look.
#include "summary/SummaryItems.h"

#include "Judge.h"
#include "Names.h"
#include "summary/SummaryParts.h"

#include <algorithm>

namespace dpdsim {

// Turns what the watch found into lists and text lines. Defects and leaks are put before the judge
// and counted in driver_defects; call-outs, SMRAM exposures and events open at exit are reported
// without being counted.
Json FindingsSummary(Session &Boot) {
  Json Item;
  // Seen is kept as a whole besides its Findings because the judge needs all the facts to excuse a
  // defect or explain a leak.
  const judge::Facts &Seen = Boot.Watch().Finish();
  const emu::Findings &Findings = Seen.Findings;
  Json Text = Json::array();
  Item["defects"] = Json::array();
  size_t Unexcused = 0;
  for (const auto &Defect : Findings.Defects) {
    // Service::Count marks a defect that belongs to no service. It is not passed to NameOf; the
    // empty name becomes null in the data and drops the "from" part of the line.
    const std::string Service = Defect.Id == emu::Service::Count ? "" : std::string(emu::NameOf(Defect.Id));
    const auto Excuse = judge::ExcuseDefect(Seen, Defect);
    // An excused defect is still listed together with its excuse; it is only left out of the
    // count.
    Unexcused += Excuse ? 0 : 1;
    Item["defects"].push_back({{"service", Service.empty() ? Json(nullptr) : Json(Service)},
                               {"caller", ImageName(Boot, Defect.Caller)},
                               {"what", Defect.What},
                               {"excused_by", Excuse ? Json(*Excuse) : Json(nullptr)}});
    Text.push_back((Excuse ? "the firmware's doing, not the driver's: " : "defect: ") +
                   (Service.empty() ? "" : Service + " from ") + ImageName(Boot, Defect.Caller) + ": " + Defect.What +
                   (Excuse ? " (" + *Excuse + ")" : ""));
  }
  Item["leaks"] = Json::array();
  size_t Unexplained = 0;
  for (const auto &Leak : Findings.Leaks) {
    const auto Explanation = judge::ExplainLeak(Seen, Leak);
    Unexplained += Explanation ? 0 : 1;
    Item["leaks"].push_back({{"size", Leak.Size},
                             {"address", Leak.Address},
                             {"memory_type", MemoryTypeName(Leak.Type)},
                             {"owner", ImageName(Boot, Leak.Owner)},
                             {"explained_by", Explanation ? Json(*Explanation) : Json(nullptr)}});
    const std::string What = Thousands(Leak.Size) + " bytes of " + MemoryTypeName(Leak.Type) + " at " +
                             Hex(Leak.Address) + " left by " + ImageName(Boot, Leak.Owner);
    Text.push_back(Explanation ? "left behind, as expected: " + What + " after " + *Explanation
                               : "leak: " + What + ", and nothing published keeps them alive");
  }
  // Three defects of which one is excused, and two leaks of which one is explained, give 2 + 1 =
  // 3.
  Item["driver_defects"] = Unexcused + Unexplained;
  // Worth an engineer's eye, not defects: an SMM load's entry calling out of
  // SMRAM (PI lets it, while boot services are there), and SMRAM data
  // addresses left where code outside SMM reaches them. A call out of SMRAM
  // from anything else SMM runs is a defect above.
  Item["smm_call_outs"] = Json::array();
  // Per image, each service with its count, in the order first called.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, size_t>>>> CallOuts;
  for (const auto &CallOut : Findings.SmmCallOuts) {
    const std::string Caller = ImageName(Boot, CallOut.Caller);
    const std::string Service(emu::NameOf(CallOut.Id));
    // A linear search over a vector keeps the images in the order of their first call-out, where a
    // map would sort them by name.
    auto Image = std::find_if(CallOuts.begin(), CallOuts.end(), [&Caller](const auto &Each) { return Each.first == Caller; });
    if (Image == CallOuts.end()) {
      // The iterator must be taken from insert: adding to the vector can move its elements, and
      // the old one pointed at the end anyway.
      Image = CallOuts.insert(CallOuts.end(), {Caller, {}});
    }
    auto Counted = std::find_if(Image->second.begin(), Image->second.end(),
                                [&Service](const auto &Each) { return Each.first == Service; });
    if (Counted == Image->second.end()) {
      Image->second.push_back({Service, 1});
    } else {
      Counted->second++;
    }
    // The data keeps one object for each call-out, repeats included, while the text is grouped.
    // Calls to A, B and A from one image give three objects but a single line, with A counted
    // twice and then B.
    Item["smm_call_outs"].push_back({{"service", std::string(emu::NameOf(CallOut.Id))},
                                     {"caller", ImageName(Boot, CallOut.Caller)}});
  }
  // This runs after the loop above because a service's count is final only once all call-outs have
  // been seen. A count of 1 is not printed.
  for (const auto &[Caller, Services] : CallOuts) {
    std::string Called;
    for (const auto &[Service, Count] : Services) {
      Called += (Called.empty() ? "" : ", ") + Service + (Count > 1 ? " \u00D7" + std::to_string(Count) : "");
    }
    Text.push_back("SMM call-outs of " + Caller + "'s entry: " + Called +
                   " (boot services are there and PI lets it, but that code lies outside SMRAM)");
  }
  Item["smram_exposures"] = Json::array();
  for (const auto &Exposure : Findings.SmramExposures) {
    // As with defects, Service::Count stands for no service and becomes null.
    Item["smram_exposures"].push_back({{"service", Exposure.Id == emu::Service::Count ? Json(nullptr)
                                                                                       : Json(std::string(emu::NameOf(Exposure.Id)))},
                                       {"caller", ImageName(Boot, Exposure.Caller)},
                                       {"what", Exposure.What}});
    Text.push_back("SMRAM handed outside SMM: " + Exposure.What + " (by " + ImageName(Boot, Exposure.Caller) + ")");
  }
  Item["open_at_exit_boot_services"] = Json::array();
  // These events go into the data only and add no line, so they have no effect on the test for
  // empty text that follows.
  for (const auto &Open : Findings.OpenAtExitBootServices) {
    const std::string Notify = AddressIn(Boot, Open.Function);
    Item["open_at_exit_boot_services"].push_back(
        {{"owner", ImageName(Boot, Open.Owner)}, {"notify", Notify}, {"protocol_notification", Open.ProtocolNotification}});
  }
  // Excused defects, explained leaks, call-outs and exposures have each added a line by now, so
  // "none" is written only if there were none of these either, not merely when driver_defects is
  // 0.
  if (Text.empty()) {
    Text.push_back("none: no firmware rule broken, nothing left allocated that nothing publishes");
  }
  Item["lines"] = Text;
  return Item;
}

}  // namespace dpdsim
