// Which video table file the driver handed over, from where, and why.
#include "summary/SummaryItems.h"

#include "Guids.h"
#include "Names.h"
#include "Sha256.h"
#include "VideoTable.h"
#include "summary/SummaryParts.h"

namespace dpdsim {
namespace {

// Which volume an interface pointer is, from 1; 0 for none of the board's.
size_t VolumeOf(const Session &Boot, uint64_t Interface) {
  for (size_t Index = 0; Index < Boot.Volumes.size(); Index++) {
    if (reinterpret_cast<uint64_t>(Boot.Volumes[Index].Protocol->Interface()) == Interface) {
      return Index + 1;
    }
  }
  return 0;
}

}  // namespace

Json VideoTableSummary(Session &Boot) {
  Json Item;
  Item["calls"] = Json::array();
  Json Text = Json::array();
  const ChipView Chip = ChipOf(Boot);
  const auto &Calls = Boot.Platform().Trace().Calls();
  const auto &Accesses = Boot.Platform().Machine().Trace().Accesses();
  const uint16_t LpcId = Boot.Board().Config.Chipset.LpcDeviceId;
  for (const VideoTableCall &Call : Boot.VideoTables) {
    const PhaseRecord &Phase = Boot.Phases[Call.Phase];
    std::optional<EFI_GUID> File;
    size_t Tried = 0;
    size_t FoundIn = 0;
    std::vector<std::string> Refusals;
    bool Listed = false;
    EFI_STATUS ListStatus = EFI_SUCCESS;
    for (size_t Index = Phase.FirstCall; Index < Phase.EndCall; Index++) {
      const emu::ServiceCall &Each = Calls[Index];
      if (Each.Caller == emu::OutsideImages) {
        continue;
      }
      if (Each.Id == emu::Service::LocateHandleBuffer) {
        Listed = true;
        ListStatus = Each.Status;
      }
      if (Each.Id == emu::Service::FvReadFile) {
        Tried++;
        File = Each.Guid;
        const size_t Volume = VolumeOf(Boot, Each.Arguments[0]);
        if (!EFI_ERROR(Each.Status)) {
          FoundIn = Volume;
        } else if (Each.Status != EFI_NOT_FOUND) {
          Refusals.push_back("ReadFile of volume " + std::to_string(Volume) + " answered " +
                             emu::StatusName(Each.Status) +
                             (Each.Injected ? " (the board's fault plan)" : " (the board's volumes.read-file)"));
        }
      }
    }
    std::optional<uint32_t> Strap;
    const std::string Answerer = ImageOfPhase(Boot, Call.Phase).value_or("the record");
    for (size_t Index = Phase.FirstAccess; Index < Phase.EndAccess; Index++) {
      const emu::Access &Access = Accesses[Index];
      if (Access.Kind == emu::AccessKind::MemoryRead &&
          Access.Address == (emu::SidebandWindow::Base | uint64_t{emu::VideoStrapPad.PortId} << 16 |
                             emu::VideoStrapPad.Offset)) {
        Strap = static_cast<uint32_t>((Access.Value >> 1) & 1);
      }
    }
    const bool IsB = File && emu::SameGuid(*File, VIDEO_TABLE_FILE_B_GUID);
    const std::string Letter = !File ? "" : IsB ? "B" : emu::SameGuid(*File, VIDEO_TABLE_FILE_A_GUID) ? "A" : "?";
    const std::string Sha = emu::Sha256Hex(Call.Bytes);
    Json Entry = {{"phase", Phase.Step.Name()},
                  {"image", Answerer},
                  {"status", emu::StatusName(Call.Status)},
                  {"file", Letter.empty() ? Json(nullptr) : Json(Letter)},
                  {"file_guid", File ? Json(emu::FormatGuid(*File)) : Json(nullptr)},
                  {"strap", Strap ? Json(*Strap) : Json(nullptr)},
                  {"volume", FoundIn != 0 ? Json(FoundIn) : Json(nullptr)},
                  {"volumes_tried", Tried},
                  {"size", Call.Size},
                  {"sha256", Call.PointerNull ? Json(nullptr) : Json(Sha)}};
    std::string Selection;
    if (Strap) {
      Selection = Answerer + " read the strap pad (GPIO community 0xAE register 0x530): " + std::to_string(*Strap) + ", and " +
                  (*Strap == 1 ? "1 selects file B" : "anything but 1 selects file A");
    } else if (Chip.Generation && *Chip.Generation != 1) {
      Selection = Answerer + " could not read the strap pad: LPC device ID " + Hex(LpcId) +
                  " is in neither of the driver's device ID lists, so it has no GPIO pad table for the chip; anything "
                  "but 1 selects file A";
    } else {
      Selection = Answerer + " did not read the strap pad";
    }
    if (Chip.Series && Chip.Generation && *Chip.Generation == 1) {
      Selection += " (it took LPC device ID " + Hex(LpcId) + " for " + SeriesName(*Chip.Series) + ")";
    }
    std::string Line;
    if (!EFI_ERROR(Call.Status) && !Call.PointerNull) {
      // A table can come with no ReadFile of this call behind it (a copy the
      // driver kept from an earlier call, or a record left by an entry that
      // failed): then no file or volume is named.
      Line = File && FoundIn != 0 ? "file " + Letter + " (" + emu::FormatGuid(*File) + ") from volume " +
                                        std::to_string(FoundIn) + " (" + Boot.Volumes[FoundIn - 1].Spec.Label + "): "
                                  : std::string("a table that no ReadFile of this call read from a volume: ");
      Line += Thousands(Call.Size) + " bytes, SHA-256 " + Sha;
      if (Call.SizeBeyondBuffer) {
        Line += " of the " + Thousands(Call.Bytes.size()) + " bytes its buffer holds: the size is larger than the buffer";
      }
    } else if (Listed && EFI_ERROR(ListStatus)) {
      Line = emu::StatusName(Call.Status) + ": LocateHandleBuffer answered " + emu::StatusName(ListStatus) +
             (ListStatus == EFI_NOT_FOUND ? " (the board publishes no firmware volume)" : "") +
             ", so no volume was searched; the graphics output driver gets no table";
    } else {
      Line = emu::StatusName(Call.Status) + ": no firmware volume handed over file " +
             (Letter.empty() ? std::string("A or B") : Letter) + " (" + std::to_string(Tried) +
             " volume(s) tried); the graphics output driver gets no table";
    }
    Text.push_back(Answerer + ": " + Line);
    Text.push_back(Selection);
    for (const auto &Refusal : Refusals) {
      Text.push_back(Refusal);
    }
    for (const auto &Injected : InjectedCalls(Boot, Phase.FirstCall, Phase.EndCall)) {
      Text.push_back(Injected);
    }
    Item["calls"].push_back(Entry);
  }
  if (Text.empty()) {
    Text.push_back(PhasesOf(Boot, "get-video-table").empty()
                       ? "not asked for: the board's phases have no get-video-table"
                       : "not asked for: no record was located, so the graphics output driver has no GetVideoTable "
                         "to call");
  }
  Item["lines"] = Text;
  return Item;
}

}  // namespace dpdsim
