#include "Board.h"

#include "Guid/BootScriptTable.h"

namespace emu {
namespace {

std::vector<BoardConfig> Catalogue() {
  std::vector<BoardConfig> Boards;
  Boards.push_back(BoardConfig{});
  BoardConfig Recovery;
  Recovery.Name = "recovery";
  Recovery.BootMode = BOOT_IN_RECOVERY_MODE;
  Boards.push_back(Recovery);
  BoardConfig Resume;
  Resume.Name = "s3-resume";
  Resume.BootMode = BOOT_ON_S3_RESUME;
  Boards.push_back(Resume);
  BoardConfig NoController;
  NoController.Name = "no-embedded-controller";
  NoController.EmbeddedControllerStatus.reset();
  Boards.push_back(NoController);
  BoardConfig NoHobs;
  NoHobs.Name = "no-hob-list";
  NoHobs.HobList = false;
  Boards.push_back(NoHobs);
  BoardConfig StrapHigh;
  StrapHigh.Name = "strap-high";
  StrapHigh.VideoStrapHigh = true;
  Boards.push_back(StrapHigh);
  BoardConfig SeriesA14x;
  SeriesA14x.Name = "series-a14x";
  SeriesA14x.Chipset.LpcDeviceId = 0xA145;
  SeriesA14x.Chipset.PmcDeviceId = 0xA121;
  Boards.push_back(SeriesA14x);
  BoardConfig Undecoded;
  Undecoded.Name = "acpi-undecoded";
  Undecoded.Chipset.AcpiBase = 0x0001;
  Undecoded.Chipset.AcpiControl = 0x00;
  Boards.push_back(Undecoded);
  // What a Q35 virtual machine shows the driver: an LPC bridge of another
  // chip, a SATA controller at 0:31.2, no GPIO communities and no embedded
  // controller (its status port reads all ones).
  BoardConfig Foreign;
  Foreign.Name = "foreign-chipset";
  Foreign.EmbeddedControllerStatus.reset();
  Foreign.Chipset.LpcDeviceId = 0x2918;
  Foreign.Chipset.PowerManagementController = false;
  Foreign.Chipset.GpioCommunities.clear();
  // OVMF's ordinary build has no SMM. Its PCD database lacks the boot-script
  // tokens; the real-firmware runs supply them, as a board's database must.
  Foreign.Smm.reset();
  Boards.push_back(Foreign);
  // OVMF's SMM build, as a driver loaded from the shell finds it: SMM locked
  // already, and the LockBox holding the firmware's own boot-script entries
  // under the same GUIDs (16 KiB of pages, 8 bytes of address).
  BoardConfig ForeignSmm = Foreign;
  ForeignSmm.Name = "foreign-chipset-smm";
  ForeignSmm.Smm = SmmConfig{};
  ForeignSmm.Smm->LockBox.Preloaded = {{BOOT_SCRIPT_DATA_LOCK_BOX_GUID, std::vector<uint8_t>(16 * 1024), 0, 1},
                                       {BOOT_SCRIPT_HEADER_LOCK_BOX_GUID, std::vector<uint8_t>(8), 0, 1}};
  ForeignSmm.SmmLocked = true;
  Boards.push_back(ForeignSmm);
  return Boards;
}

}  // namespace

std::optional<BoardConfig> BoardNamed(const std::string &Name) {
  for (auto &Board : Catalogue()) {
    if (Board.Name == Name) {
      return Board;
    }
  }
  return std::nullopt;
}

std::vector<std::string> BoardNames() {
  std::vector<std::string> Names;
  for (const auto &Board : Catalogue()) {
    Names.push_back(Board.Name);
  }
  return Names;
}

}  // namespace emu
