#include "Board.h"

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
