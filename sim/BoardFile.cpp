#include "BoardFile.h"

#include "BoardReader.h"
#include "fv/FileIo.h"

#include <toml++/toml.h>

#include <algorithm>
#include <filesystem>
#include <span>
#include <stdexcept>

namespace dpdsim {
namespace {

namespace fs = std::filesystem;

// The settings read by a function of their own: a value of two forms, an
// array, or an array of tables.
void ReadBootMode(const Reader &R, const toml::node &Node, BoardFile &Board) {
  if (const auto *Number = Node.as_integer()) {
    Board.Config.BootMode =
        static_cast<EFI_BOOT_MODE>(R.Unsigned(*Number, "firmware.boot-mode", 0, UINT32_MAX, "a 32-bit boot mode"));
    return;
  }
  const std::string Text = R.String(Node, "firmware.boot-mode");
  const auto Mode = ParseBootMode(Text);
  if (!Mode) {
    R.Fail(Node.source(), "firmware.boot-mode",
           "\"" + Text + "\" is not a boot mode (a PI name such as BOOT_IN_RECOVERY_MODE, or a number)");
  }
  Board.Config.BootMode = *Mode;
}

void ReadGpioCommunities(const Reader &R, const toml::node &Node, BoardFile &Board) {
  std::vector<uint8_t> &Communities = Board.Config.Chipset.GpioCommunities;
  Communities.clear();
  for (const auto &Element : R.Array(Node, "chipset.gpio-communities")) {
    const auto Port = static_cast<uint8_t>(
        R.Unsigned(Element, "chipset.gpio-communities", 0, 0xFF, "a sideband port ID from 0 to 0xFF"));
    if (std::find(Communities.begin(), Communities.end(), Port) != Communities.end()) {
      R.Fail(Element.source(), "chipset.gpio-communities", "port " + Hex(Port) + " is listed twice");
    }
    Communities.push_back(Port);
  }
}

void ReadPads(const Reader &R, const toml::node &Node, BoardFile &Board) {
  emu::PchConfig &Chipset = Board.Config.Chipset;
  for (const auto &Element : R.Array(Node, "chipset.pads")) {
    const toml::table &Pad = R.Table(Element, "chipset.pads");
    R.OnlyKeys(Pad, "chipset.pads", {"community", "offset", "input"});
    emu::PadSetting Setting;
    for (const char *Key : {"community", "offset", "input"}) {
      if (Pad.get(Key) == nullptr) {
        R.Fail(Pad.source(), "chipset.pads", std::string("a pad needs ") + Key);
      }
    }
    Setting.PortId = static_cast<uint8_t>(
        R.Unsigned(*Pad.get("community"), "chipset.pads.community", 0, 0xFF, "a sideband port ID from 0 to 0xFF"));
    if (std::find(Chipset.GpioCommunities.begin(), Chipset.GpioCommunities.end(), Setting.PortId) ==
        Chipset.GpioCommunities.end()) {
      R.Fail(Pad.get("community")->source(), "chipset.pads.community",
             "community " + Hex(Setting.PortId) + " is not one of chipset.gpio-communities");
    }
    Setting.Offset = static_cast<uint16_t>(R.Unsigned(*Pad.get("offset"), "chipset.pads.offset", 0, 0xFFFC,
                                                      "the offset of the pad's first configuration register"));
    if (Setting.Offset % 4 != 0) {
      R.Fail(Pad.get("offset")->source(), "chipset.pads.offset",
             Hex(Setting.Offset) + " is not 4-byte aligned, as a 32-bit register is");
    }
    Setting.High = R.Unsigned(*Pad.get("input"), "chipset.pads.input", 0, 1, "the pad's input level, 0 or 1") == 1;
    Chipset.Pads.push_back(Setting);
  }
}

void ReadTimerBits(const Reader &R, const toml::node &Node, BoardFile &Board) {
  const uint64_t Bits = R.Unsigned(Node, "pm-timer.bits", 24, 32, "24 or 32");
  if (Bits != 24 && Bits != 32) {
    R.Fail(Node.source(), "pm-timer.bits", std::to_string(Bits) + " is neither 24 nor 32");
  }
  Board.Config.PmTimer.Wide32 = Bits == 32;
}

void ReadLockBoxRules(const Reader &R, const toml::node &Node, BoardFile &Board) {
  emu::LockBoxConfig &LockBox = Board.Config.Smm->LockBox;
  for (const auto &Element : R.Array(Node, "lockbox.rules")) {
    const toml::table &Entry = R.Table(Element, "lockbox.rules");
    R.OnlyKeys(Entry, "lockbox.rules", {"message", "action", "status"});
    emu::LockBoxRule Rule;
    if (const auto *Message = Entry.get("message")) {
      Rule.Message = static_cast<uint32_t>(
          R.Unsigned(*Message, "lockbox.rules.message", 0, UINT32_MAX, "a message number from 1, or 0 for every one"));
    }
    if (Entry.get("action") == nullptr) {
      R.Fail(Entry.source(), "lockbox.rules", "a rule needs action");
    }
    const std::string Action = R.String(*Entry.get("action"), "lockbox.rules.action");
    if (Action == "answer") {
      Rule.Do = emu::LockBoxRule::Action::Answer;
    } else if (Action == "refuse") {
      Rule.Do = emu::LockBoxRule::Action::Refuse;
    } else if (Action == "ignore") {
      Rule.Do = emu::LockBoxRule::Action::Ignore;
    } else {
      R.Fail(Entry.get("action")->source(), "lockbox.rules.action",
             "\"" + Action + "\" is not answer, refuse or ignore (leave the message unanswered)");
    }
    if (const auto *Status = Entry.get("status")) {
      if (Rule.Do != emu::LockBoxRule::Action::Refuse) {
        R.Fail(Status->source(), "lockbox.rules.status", "is what a refused message is answered: needs action = \"refuse\"");
      }
      Rule.Status = R.Status(*Status, "lockbox.rules.status");
    }
    LockBox.Rules.push_back(Rule);
  }
}

void ReadLockBoxEntries(const Reader &R, const toml::node &Node, BoardFile &Board) {
  emu::LockBoxConfig &LockBox = Board.Config.Smm->LockBox;
  for (const auto &Element : R.Array(Node, "lockbox.entries")) {
    const toml::table &Entry = R.Table(Element, "lockbox.entries");
    R.OnlyKeys(Entry, "lockbox.entries", {"guid", "size", "restore-in-place"});
    if (Entry.get("guid") == nullptr || Entry.get("size") == nullptr) {
      R.Fail(Entry.source(), "lockbox.entries", "an entry needs guid and size");
    }
    emu::LockBoxEntry Saved;
    Saved.Guid = R.Guid(*Entry.get("guid"), "lockbox.entries.guid");
    Saved.Bytes.resize(R.Unsigned(*Entry.get("size"), "lockbox.entries.size", 1, 16 << 20, "a size from 1 byte to 16 MiB"));
    if (const auto *InPlace = Entry.get("restore-in-place")) {
      Saved.Attributes = R.Boolean(*InPlace, "lockbox.entries.restore-in-place") ? 1 : 0;
    }
    LockBox.Preloaded.push_back(std::move(Saved));
  }
}

using CustomReader = void (*)(const Reader &, const toml::node &, BoardFile &);

struct Custom {
  std::string_view Name;
  CustomReader Read;
};

constexpr Custom CustomReaders[] = {{"firmware.boot-mode", ReadBootMode},   {"chipset.gpio-communities", ReadGpioCommunities},
                                    {"chipset.pads", ReadPads},             {"pm-timer.bits", ReadTimerBits},
                                    {"lockbox.rules", ReadLockBoxRules},    {"lockbox.entries", ReadLockBoxEntries}};

// One setting given in the file: its value read as its type says, refused
// where the board cannot take it, and put where it lands.
void ReadSetting(const Reader &R, const BoardSetting &Setting, const toml::node &Node, BoardFile &Board) {
  const std::string Name = Setting.Name();
  uint64_t Value = 0;
  switch (Setting.Type) {
    case SettingType::Boolean:
      Value = R.Boolean(Node, Name) ? 1 : 0;
      break;
    case SettingType::Unsigned:
      Value = R.Unsigned(Node, Name, Setting.Min, Setting.MaxOf != nullptr ? Setting.MaxOf(Board) : Setting.Max,
                         std::string(Setting.Expect));
      break;
    case SettingType::Choice: {
      const std::string Text = R.String(Node, Name);
      const auto Found = std::find_if(Setting.Choices.begin(), Setting.Choices.end(),
                                      [&](const SettingChoice &Each) { return Each.Name == Text; });
      if (Found == Setting.Choices.end()) {
        R.Fail(Node.source(), Name, "\"" + Text + "\" is not " + std::string(Setting.Expect));
      }
      Value = Found->Value;
      break;
    }
    case SettingType::Duration: {
      emu::Femtoseconds Time = 0;
      R.Duration(Node, Name, Setting.Longest, Time);
      Value = Time;
      break;
    }
    case SettingType::Custom:
      for (const auto &Each : CustomReaders) {
        if (Each.Name == Name) {
          Each.Read(R, Node, Board);
          return;
        }
      }
      throw std::logic_error("no reader for " + Name);
  }
  if (Setting.Refuses != nullptr) {
    if (const std::string_view Why = Setting.Refuses(Board, Value); !Why.empty()) {
      R.Fail(Node.source(), Name, std::string(Why));
    }
  }
  Setting.Set(Board, Value);
}

// A section's settings in the order they are declared, each after the one
// its range rests on.
void ReadSection(const Reader &R, const BoardSection &Section, const toml::table &Table, BoardFile &Board) {
  std::vector<std::string_view> Keys;
  std::vector<const BoardSetting *> Settings;
  for (const auto &Each : BoardSettings()) {
    if (Each.Section == Section.Name) {
      Keys.push_back(Each.Key);
      Settings.push_back(&Each);
    }
  }
  const std::string Name(Section.Name);
  R.OnlyKeys(Table, Name, Keys);
  if (Section.Refuses != nullptr) {
    if (const std::string_view Why = Section.Refuses(Board); !Why.empty()) {
      R.Fail(Table.source(), Name, std::string(Why));
    }
  }
  std::vector<const BoardSetting *> Done;
  auto ReadOne = [&](const BoardSetting *Setting) {
    if (std::find(Done.begin(), Done.end(), Setting) != Done.end()) {
      return;
    }
    Done.push_back(Setting);
    if (const auto *Node = Table.get(Setting->Key)) {
      ReadSetting(R, *Setting, *Node, Board);
    }
  };
  for (const BoardSetting *Setting : Settings) {
    if (!Setting->After.empty()) {
      ReadOne(FindBoardSetting(Section.Name, Setting->After));
    }
    ReadOne(Setting);
  }
  if (Section.Check != nullptr) {
    if (const auto [Key, Why] = Section.Check(Board); !Key.empty()) {
      R.Fail(Table.source(), std::string(Key), std::string(Why));
    }
  }
}

}  // namespace

std::vector<uint8_t> ReadInputFile(const std::string &Path, const std::string &What, const fv::InputKind &Kind) {
  try {
    return fv::ReadInputFile(Path, Kind);
  } catch (const fv::FileError &Error) {
    throw InputError(What + " " + Error.what());
  }
}

BoardFile ParseBoardText(std::string_view Text, const std::string &Path) {
  toml::table Top;
  try {
    Top = toml::parse(Text, Path);
  } catch (const toml::parse_error &Error) {
    throw InputError(Path + ":" + std::to_string(Error.source().begin.line) + ": not valid TOML: " +
                     std::string(Error.description()));
  }
  const Reader R(Path);
  // The top level's own settings, a table for each section, and the lists.
  std::vector<std::string_view> TopKeys;
  for (const auto &Each : BoardSettings()) {
    if (Each.Section.empty()) {
      TopKeys.push_back(Each.Key);
    }
  }
  for (const auto &Each : BoardSections()) {
    if (!Each.Name.empty()) {
      TopKeys.push_back(Each.Name);
    }
  }
  TopKeys.insert(TopKeys.end(), {"volumes", "images", "faults", "attacks"});
  R.OnlyKeys(Top, "", TopKeys);
  BoardFile Board;
  Board.Path = Path;
  Board.Name = fs::path(Path).stem().string();
  if (const auto *Node = Top.get("name")) {
    Board.Name = R.String(*Node, "name");
    if (Board.Name.empty()) {
      R.Fail(Node->source(), "name", "the name is empty");
    }
  }
  if (const auto *Node = Top.get("description")) {
    Board.Description = R.String(*Node, "description");
  }
  Board.Config.Name = Board.Name;
  // Each section is read on its own, in order; later sections check
  // themselves against earlier ones ([lockbox] and [protocols] against
  // [smm], [boot-script] against [pcd] and [smm]).
  for (const auto &Each : BoardSections()) {
    if (Each.Name.empty()) {
      continue;
    }
    if (const auto *Node = Top.get(Each.Name)) {
      const std::string Key(Each.Name);
      ReadSection(R, Each, R.Table(*Node, Key), Board);
    }
  }
  Board.Volumes.push_back({});
  Board.Volumes.back().Label = "the sample volume";
  Board.Volumes.back().Origin = Path;
  if (const auto *Node = Top.get("volumes")) {
    ReadVolumes(R, R.Array(*Node, "volumes"), Board);
  }
  Board.Images.push_back({});
  if (const auto *Node = Top.get("images")) {
    ReadImages(R, R.Array(*Node, "images"), Board);
  }
  if (const auto *Node = Top.get("faults")) {
    ReadFaults(R, R.Array(*Node, "faults"), Board);
  }
  if (const auto *Node = Top.get("attacks")) {
    ReadAttacks(R, R.Array(*Node, "attacks"), Board);
  }
  Board.Phases = DefaultPhases(Board.Images.size(), Board.Config.Smm.has_value());
  if (const auto *Node = Top.get("phases")) {
    ReadPhases(R, R.Array(*Node, "phases"), Board);
  }
  return Board;
}

BoardFile ReadBoardFile(const std::string &Path) {
  const std::vector<uint8_t> Bytes = ReadInputFile(Path, "board file", fv::BoardFileInput);
  // A board on standard input takes its paths from the current folder.
  return ParseBoardText(std::string_view(reinterpret_cast<const char *>(Bytes.data()), Bytes.size()),
                        fv::InputName(Path));
}

std::string BoardsDirectory() { return DPD_BOARDS_DIR; }

std::vector<std::string> BuiltinBoardNames() {
  std::vector<std::string> Names;
  std::error_code Error;
  for (const auto &Entry : fs::directory_iterator(BoardsDirectory(), Error)) {
    if (Entry.path().extension() == ".toml") {
      Names.push_back(Entry.path().stem().string());
    }
  }
  std::sort(Names.begin(), Names.end());
  return Names;
}

BoardFile ResolveBoard(const std::string &NameOrPath) {
  if (NameOrPath == "-" || NameOrPath.ends_with(".toml") || NameOrPath.find('/') != std::string::npos) {
    return ReadBoardFile(NameOrPath);
  }
  const auto Names = BuiltinBoardNames();
  if (std::find(Names.begin(), Names.end(), NameOrPath) == Names.end()) {
    std::string Known;
    for (const auto &Name : Names) {
      Known += (Known.empty() ? "" : ", ") + Name;
    }
    throw InputError("unknown board '" + NameOrPath + "': give a board file (*.toml) or one of the boards in " +
                     BoardsDirectory() + ": " + (Known.empty() ? "(none found)" : Known));
  }
  return ReadBoardFile((fs::path(BoardsDirectory()) / (NameOrPath + ".toml")).string());
}

}  // namespace dpdsim
