// What the pointer registry got, or would have.
#include "summary/SummaryItems.h"

#include "Guids.h"
#include "firmware/PointerRegistryModel.h"
#include "summary/SummaryParts.h"

namespace dpdsim {

// Reports the calls the registry recorded and the addresses it holds. Where there is no registry,
// or nobody called it, each loaded image's role is given instead, so that the reader learns why
// nothing was handed over.
Json PointersSummary(Session &Boot) {
  Json Item;
  const emu::PointerRegistryModel *Registry = Boot.Platform().Firmware().Models().Registry();
  Json Text = Json::array();
  Item["registry"] = Registry != nullptr;
  Item["calls"] = Json::array();
  Item["held"] = Json::array();
  // What each image does with a registry: an image loaded as runtime code
  // hands its pointers over, a boot-services one only waits, an SMM load
  // uses none.
  auto Roles = [&Boot](const std::string &Lead) {
    std::vector<std::string> Lines;
    for (const auto &Run : Boot.Images) {
      // An image that was not loaded has no name or code type to ask for, and is left out.
      if (Run.Loaded == nullptr) {
        continue;
      }
      const std::string Name = Run.Loaded->Name();
      // SMM is tested before the code type, so an image in SMRAM is described as such whatever
      // type its protocol gives.
      Lines.push_back(Lead + (Run.Loaded->Smm() ? Name + " runs in SMRAM and uses none"
                              : Run.Loaded->Protocol().ImageCodeType == EfiRuntimeServicesCode
                                  ? Name + ", runtime code, waits for one to hand it its pointers"
                                  : Name + ", boot-services code, would hand one nothing"));
    }
    return Lines;
  };
  // "calls" and "held" were set to empty arrays above, so this early return still carries the same
  // keys as the full answer.
  if (Registry == nullptr) {
    const auto Lines = Roles("no pointer registry; ");
    for (const auto &Line : Lines) {
      Text.push_back(Line);
    }
    if (Lines.empty()) {
      Text.push_back("no pointer registry on this board, and no image was loaded");
    }
    Item["lines"] = Text;
    return Item;
  }
  // AddressIn gives a symbol where the address lies in a loaded image and plain hex elsewhere.
  for (const auto &Call : Registry->Calls()) {
    Item["calls"].push_back({{"service", std::string(emu::NameOf(Call.Id))},
                             {"address", AddressIn(Boot, Call.Address)},
                             {"caller", ImageName(Boot, Call.Caller)},
                             {"status", emu::StatusName(Call.Status)}});
    Text.push_back(std::string(emu::NameOf(Call.Id)) + " of " + AddressIn(Boot, Call.Address) + " by " +
                   ImageName(Boot, Call.Caller) + ": " + emu::StatusName(Call.Status));
  }
  // Held addresses go into the JSON only; the text tells of the calls.
  for (uint64_t Address : Registry->Held()) {
    Item["held"].push_back(AddressIn(Boot, Address));
  }
  // With a registry present but unused, the same role lines appear under a different lead.
  if (Registry->Calls().empty()) {
    for (const auto &Line : Roles("the registry was handed nothing; ")) {
      Text.push_back(Line);
    }
  }
  Item["lines"] = Text;
  return Item;
}

}  // namespace dpdsim
