// Which boot signal later drivers find, and why.
#include "summary/SummaryItems.h"

#include "Guids.h"
#include "BoardSchema.h"
#include "Names.h"
#include "summary/SummaryParts.h"

#include <map>

namespace dpdsim {

// Joins three views of the boot: the handle database says which signals are installed now, the
// call trace says who installed them, and the image list says whether a handle is an image's own.
Json SignalSummary(Session &Boot) {
  Json Item;
  const BoardState &Board = Boot.Board();
  const auto &Config = Board.Config;
  auto &Handles = Boot.Platform().Firmware().Handles();
  Item["boot_mode"] = Config.BootMode;
  Item["boot_mode_name"] = std::string(BootModeName(Config.BootMode));
  Item["hob_list"] = Config.HobList;
  Item["signals"] = Json::array();
  Json Text = Json::array();
  // The boot mode in the board's own words (the board section's).
  const std::string Mode = Config.HobList ? FindBoardSetting("firmware", "boot-mode")->Words(Board) + " in the HOB list"
                                          : std::string("the board has no HOB list, and the driver counts that as a "
                                                        "normal boot");
  // Each image by its handle, and who last installed each signal on a handle.
  std::map<EFI_HANDLE, std::string> Owners;
  for (const auto &Run : Boot.Images) {
    if (Run.Loaded != nullptr) {
      Owners[Run.Loaded->Handle()] = Run.Loaded->Name();
    }
  }
  // Keyed by signal and handle together, true standing for the recovery signal, because one handle
  // may carry both signals from different installers.
  std::map<std::pair<bool, uint64_t>, emu::ImageNumber> Installers;
  for (const auto &Call : Boot.Platform().Trace().Calls()) {
    // A failed install leaves nothing to attribute, and Output supplies the handle for the key.
    // Calls are walked in order, so a later install of the same signal on the same handle
    // overwrites the earlier caller.
    if (Call.Id == emu::Service::InstallProtocolInterface && !EFI_ERROR(Call.Status) && Call.Guid && Call.Output) {
      for (const EFI_GUID *Signal : {&RECOVERY_BOOT_SIGNAL_GUID, &NORMAL_BOOT_SIGNAL_GUID}) {
        if (emu::SameGuid(*Call.Guid, *Signal)) {
          Installers[std::pair(Signal == &RECOVERY_BOOT_SIGNAL_GUID, *Call.Output)] = Call.Caller;
        }
      }
    }
  }
  // Starts from the handles that still carry a signal, not from the trace, so a signal installed
  // and later removed is not listed.
  for (const EFI_GUID *Signal : {&RECOVERY_BOOT_SIGNAL_GUID, &NORMAL_BOOT_SIGNAL_GUID}) {
    const bool Recovery = Signal == &RECOVERY_BOOT_SIGNAL_GUID;
    for (EFI_HANDLE Handle : Handles.HandlesWith(*Signal)) {
      const auto Own = Owners.find(Handle);
      // An empty name means that the handle belongs to no loaded image; it becomes "own_handle":
      // true and "a handle of its own".
      const std::string Owner = Own == Owners.end() ? std::string() : Own->second;
      const auto By = Installers.find(std::pair(Recovery, reinterpret_cast<uint64_t>(Handle)));
      // Falls back to "an image" where no InstallProtocolInterface call in the trace matches this
      // signal and handle.
      const std::string Installer = By == Installers.end() ? std::string("an image") : ImageName(Boot, By->second);
      Item["signals"].push_back({{"guid", emu::DescribeGuid(*Signal)},
                                 {"installed_by", Installer},
                                 {"handle", reinterpret_cast<uint64_t>(Handle)},
                                 {"own_handle", Owner.empty()}});
      Text.push_back(Installer + ": " + emu::DescribeGuid(*Signal) + " on " +
                     (Owner.empty() ? std::string("a handle of its own") : "the image handle of " + Owner) +
                     ": " + (Recovery ? "a recovery boot" : "not a recovery boot") + " to later drivers" +
                     " (" + Mode + ")");
    }
  }
  // Each installed signal adds a line, so no text at this point means that neither GUID was found
  // on a handle.
  if (Text.empty()) {
    Text.push_back("no boot signal installed: later drivers cannot tell whether this is a recovery boot (" + Mode + ")");
  }
  Item["lines"] = Text;
  return Item;
}

}  // namespace dpdsim
