// The display policy record the graphics output driver found, and its answers.
#include "summary/SummaryItems.h"

#include "Guids.h"
#include "Names.h"
#include "summary/SummaryParts.h"

namespace dpdsim {

// Ends in one of three ways: no record was located, the located record's memory is gone, or the
// record is there and its fields are read. "located" is set in each, and only the last goes on to
// the revision, the lid state and the unsupported service.
Json RecordSummary(Session &Boot) {
  Json Item;
  auto &Handles = Boot.Platform().Firmware().Handles();
  // Asks the handle database as it stands now, at the end of the boot, while Boot.Record dates
  // from the moment of the lookup. The two can disagree, which is why "installed" and "located"
  // are separate.
  const auto Carrying = Handles.HandlesWith(DISPLAY_POLICY_PROTOCOL_GUID);
  Item["installed"] = !Carrying.empty();
  Json Text = Json::array();
  if (!Boot.Record) {
    Item["located"] = false;
    // The explanations run from the most specific to the least: a stored text about a freed
    // record, then no lookup phase at all, then nothing installed, and last a protocol that is
    // installed now but was not found at the time.
    if (!Boot.FreedRecord.empty()) {
      Text.push_back(Boot.FreedRecord);
    } else if (PhasesOf(Boot, "locate-policy").empty()) {
      Text.push_back(std::string("not looked for: the board's phases have no locate-policy") +
                     (Carrying.empty() ? "; none is installed" : "; one is installed"));
    } else if (Carrying.empty()) {
      Text.push_back("no DISPLAY_POLICY_PROTOCOL installed: the graphics output driver finds no display policy");
    } else {
      Text.push_back("locate-policy found no DISPLAY_POLICY_PROTOCOL when it ran, so the graphics output driver got "
                     "no display policy; one is installed by the end of the boot");
    }
    Item["lines"] = Text;
    return Item;
  }
  const LocatedRecord &Found = *Boot.Record;
  // The graphics output driver read the record when it located it; by the
  // end of the boot it may be gone.
  if (!Boot.Platform().Firmware().IsReadable(reinterpret_cast<uint64_t>(Found.Policy), sizeof(DISPLAY_POLICY_PROTOCOL))) {
    Item["located"] = true;
    // Only the pointer's number is reported here; following it would read memory the platform does
    // not know.
    Item["address"] = reinterpret_cast<uint64_t>(Found.Policy);
    Text.push_back("the DISPLAY_POLICY_PROTOCOL located at " + Hex(reinterpret_cast<uint64_t>(Found.Policy)) +
                   " is no memory the platform knows by the end of the boot");
    Item["lines"] = Text;
    return Item;
  }
  // Bound after the readability check, because the field reads below go straight through this
  // reference.
  const DISPLAY_POLICY_PROTOCOL &Policy = *Found.Policy;
  bool ReservedZero = true;
  // Looks at all 16 bytes of the GUID; a single nonzero byte turns the flag false for good.
  for (uint8_t Byte : std::span(reinterpret_cast<const uint8_t *>(&Policy.ReservedGuid), sizeof(EFI_GUID))) {
    ReservedZero = ReservedZero && Byte == 0;
  }
  Item["located"] = true;
  Item["address"] = reinterpret_cast<uint64_t>(Found.Policy);
  Item["revision"] = Policy.Revision;
  Item["on_image_handle"] = Found.OwnerImage != 0;
  Item["reserved_guid_zero"] = ReservedZero;
  // OwnerImage counts from 1 and uses 0 for no image, so owner 2 is Boot.Images[1]. Without the
  // zero test the subtraction would index outside the list.
  const std::string Where =
      Found.OwnerImage != 0
          ? Boot.Images[Found.OwnerImage - 1].Loaded->Name() + ": on its image handle"
          : std::string("on a handle that is no image's (the driver installs it on its image handle)");
  Text.push_back(Where + ", revision " + std::to_string(Policy.Revision) + " at " +
                 Hex(reinterpret_cast<uint64_t>(Found.Policy)) + ", ReservedGuid " +
                 (ReservedZero ? "all zero" : "NOT zero"));
  // Set to null first, so the key is present even when GetLidState was not called.
  Item["lid_state"] = nullptr;
  if (!Boot.LidStates.empty()) {
    // Where the service was called several times, the last call alone is reported.
    const LidStateCall &Lid = Boot.LidStates.back();
    Item["lid_state"] = {{"status", emu::StatusName(Lid.Status)}, {"value", Lid.Value}};
    Text.push_back("GetLidState: " + emu::StatusName(Lid.Status) + ", lid state " + std::to_string(Lid.Value) +
                   (Lid.Value == 1 ? " (1: the lid is open, as the driver reports on every board, reading no "
                                     "hardware)"
                                   : " (the graphics output driver reads 1 as open and 0 as closed)"));
  }
  Item["unsupported_service"] = nullptr;
  if (!Boot.Unsupported.empty()) {
    // Again the last call stands for the rest, so "on every call" in the text states the rule and
    // is not a tally of earlier answers.
    const EFI_STATUS Status = Boot.Unsupported.back().Status;
    Item["unsupported_service"] = {{"status", emu::StatusName(Status)}};
    Text.push_back("UnsupportedService: " + emu::StatusName(Status) +
                   (Status == EFI_UNSUPPORTED ? " (as it must be on every call)" : " (it must be EFI_UNSUPPORTED)"));
  }
  Item["lines"] = Text;
  return Item;
}

}  // namespace dpdsim
