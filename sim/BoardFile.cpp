#include "BoardFile.h"

#include "Names.h"
#include "VideoTable.h"
#include "fv/FileIo.h"
#include "fv/Guid.h"

#include <toml++/toml.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <span>
#include <stdexcept>

namespace dpdsim {
namespace {

namespace fs = std::filesystem;

std::string TypeName(const toml::node &Node) {
  switch (Node.type()) {
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a floating-point number";
    case toml::node_type::boolean:
      return "a boolean";
    default:
      return "a date or time";
  }
}

std::string Join(std::span<const std::string_view> Words) {
  std::string Text;
  for (std::string_view Word : Words) {
    Text += (Text.empty() ? "" : ", ") + std::string(Word);
  }
  return Text;
}

// Reads one board file; every error names the file, the line and the key.
class Reader {
 public:
  explicit Reader(std::string Path) : Path_(std::move(Path)) {}

  [[noreturn]] void Fail(const toml::source_region &Where, const std::string &Key, const std::string &What) const {
    std::string Place = Path_;
    if (Where.begin.line != 0) {
      Place += ":" + std::to_string(Where.begin.line);
    }
    throw InputError(Place + ": " + (Key.empty() ? "" : Key + ": ") + What);
  }

  // Refuses every key of Table that Allowed does not name.
  void OnlyKeys(const toml::table &Table, const std::string &Section,
                std::initializer_list<std::string_view> Allowed) const {
    OnlyKeys(Table, Section, std::span(Allowed.begin(), Allowed.end()));
  }

  void OnlyKeys(const toml::table &Table, const std::string &Section, std::span<const std::string_view> Allowed) const {
    for (auto &&[Key, Node] : Table) {
      if (std::find(Allowed.begin(), Allowed.end(), Key.str()) != Allowed.end()) {
        continue;
      }
      const std::string Dotted = Section.empty() ? std::string(Key.str()) : Section + "." + std::string(Key.str());
      Fail(Key.source(), "",
           "unknown key '" + Dotted + "'; " + (Section.empty() ? "a board file" : "[" + Section + "]") +
               " takes " + Join(Allowed));
    }
  }

  uint64_t Unsigned(const toml::node &Node, const std::string &Key, uint64_t Min, uint64_t Max,
                    const std::string &Expect) const {
    const auto *Value = Node.as_integer();
    if (Value == nullptr) {
      Fail(Node.source(), Key, "expected " + Expect + ", got " + TypeName(Node));
    }
    const int64_t Number = Value->get();
    if (Number < 0 || static_cast<uint64_t>(Number) < Min || static_cast<uint64_t>(Number) > Max) {
      Fail(Node.source(), Key, std::to_string(Number) + " is out of range: expected " + Expect);
    }
    return static_cast<uint64_t>(Number);
  }

  bool Boolean(const toml::node &Node, const std::string &Key) const {
    const auto *Value = Node.as_boolean();
    if (Value == nullptr) {
      Fail(Node.source(), Key, "expected true or false, got " + TypeName(Node));
    }
    return Value->get();
  }

  std::string String(const toml::node &Node, const std::string &Key) const {
    const auto *Value = Node.as_string();
    if (Value == nullptr) {
      Fail(Node.source(), Key, "expected a string, got " + TypeName(Node));
    }
    return Value->get();
  }

  const toml::table &Table(const toml::node &Node, const std::string &Key) const {
    const auto *Value = Node.as_table();
    if (Value == nullptr) {
      Fail(Node.source(), Key, "expected a table, got " + TypeName(Node));
    }
    return *Value;
  }

  const toml::array &Array(const toml::node &Node, const std::string &Key) const {
    const auto *Value = Node.as_array();
    if (Value == nullptr) {
      Fail(Node.source(), Key, "expected an array, got " + TypeName(Node));
    }
    return *Value;
  }

  std::string Duration(const toml::node &Node, const std::string &Key, emu::Femtoseconds Max, emu::Femtoseconds &Out) const {
    std::string Text = String(Node, Key);
    std::string Why;
    const auto Value = ParseDuration(Text, &Why, Max);
    if (!Value) {
      Fail(Node.source(), Key,
           "\"" + Text + "\" is not a duration here: " + Why +
               " (a duration is a number, a space and fs, ps, ns, us, ms or s, such as \"700 ns\")");
    }
    Out = *Value;
    return Text;
  }

  EFI_STATUS Status(const toml::node &Node, const std::string &Key) const {
    const std::string Text = String(Node, Key);
    const auto Value = ParseStatus(Text);
    if (!Value) {
      Fail(Node.source(), Key, "\"" + Text + "\" is not an EFI_STATUS name (such as EFI_OUT_OF_RESOURCES)");
    }
    return *Value;
  }

  EFI_MEMORY_TYPE MemoryType(const toml::node &Node, const std::string &Key) const {
    const std::string Text = String(Node, Key);
    const auto Value = ParseMemoryType(Text);
    if (!Value) {
      Fail(Node.source(), Key, "\"" + Text + "\" is not an EFI_MEMORY_TYPE name (such as EfiBootServicesCode)");
    }
    return *Value;
  }

  EFI_GUID Guid(const toml::node &Node, const std::string &Key) const {
    const std::string Text = String(Node, Key);
    if (Text == "VIDEO_TABLE_FILE_A_GUID") {
      return VIDEO_TABLE_FILE_A_GUID;
    }
    if (Text == "VIDEO_TABLE_FILE_B_GUID") {
      return VIDEO_TABLE_FILE_B_GUID;
    }
    const auto Value = fv::ParseGuid(Text);
    if (!Value) {
      Fail(Node.source(), Key,
           "\"" + Text + "\" is not a GUID (8-4-4-4-12 hexadecimal digits, or VIDEO_TABLE_FILE_A_GUID or "
                         "VIDEO_TABLE_FILE_B_GUID)");
    }
    return *Value;
  }

  // A path in the board file, taken from the board file's folder.
  std::string PathValue(const toml::node &Node, const std::string &Key) const {
    const std::string Text = String(Node, Key);
    if (Text.empty()) {
      Fail(Node.source(), Key, "the path is empty");
    }
    const fs::path Given(Text);
    return Given.is_absolute() ? Text : (fs::path(Path_).parent_path() / Given).lexically_normal().string();
  }

  std::string Origin(const toml::node &Node) const {
    return Path_ + (Node.source().begin.line != 0 ? ":" + std::to_string(Node.source().begin.line) : "");
  }

  const std::string &Path() const { return Path_; }

 private:
  std::string Path_;
};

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

// An array longer than its bound is refused at the first element beyond it.
void CheckCount(const Reader &R, const toml::array &Array, const std::string &Key, size_t Limit,
                const std::string &What) {
  if (Array.size() > Limit) {
    R.Fail(Array[Limit].source(), Key,
           std::to_string(Array.size()) + " " + What + ", more than a board may have (" + std::to_string(Limit) + ")");
  }
}

void ReadVolumes(const Reader &R, const toml::array &Array, BoardFile &Board) {
  CheckCount(R, Array, "volumes", BoardLimits::Volumes, "volumes");
  Board.Volumes.clear();
  for (const auto &Element : Array) {
    const toml::table &Table = R.Table(Element, "volumes");
    R.OnlyKeys(Table, "volumes",
               {"sample", "image", "files", "read-file", "block-size", "erase-polarity", "fv-name"});
    VolumeSpec Volume;
    Volume.Origin = R.Origin(Table);
    const size_t Number = Board.Volumes.size() + 1;
    const int Sources = (Table.get("sample") != nullptr) + (Table.get("image") != nullptr) + (Table.get("files") != nullptr);
    if (Sources != 1) {
      R.Fail(Table.source(), "volumes",
             "volume " + std::to_string(Number) + " needs exactly one of sample = true, image = PATH or files = [...]");
    }
    if (const auto *Node = Table.get("sample")) {
      if (!R.Boolean(*Node, "volumes.sample")) {
        R.Fail(Node->source(), "volumes.sample", "takes true; an image or files volume leaves it out");
      }
      Volume.From = VolumeSpec::Source::Sample;
      Volume.Label = "the sample volume";
    } else if (const auto *Node = Table.get("image")) {
      Volume.From = VolumeSpec::Source::Image;
      Volume.Path = R.PathValue(*Node, "volumes.image");
      Volume.Label = Volume.Path;
    } else {
      Volume.From = VolumeSpec::Source::Files;
      for (const auto &Entry : R.Array(*Table.get("files"), "volumes.files")) {
        const toml::table &File = R.Table(Entry, "volumes.files");
        R.OnlyKeys(File, "volumes.files", {"guid", "path", "type"});
        if (File.get("guid") == nullptr || File.get("path") == nullptr) {
          R.Fail(File.source(), "volumes.files", "a file needs guid and path");
        }
        VolumeFile Input;
        Input.Name = R.Guid(*File.get("guid"), "volumes.files.guid");
        Input.Path = R.PathValue(*File.get("path"), "volumes.files.path");
        if (const auto *Type = File.get("type")) {
          const std::string Text = R.String(*Type, "volumes.files.type");
          if (Text == "raw") {
            Input.Type = VolumeFileType::Raw;
          } else if (Text == "freeform") {
            Input.Type = VolumeFileType::Freeform;
          } else if (Text == "driver") {
            Input.Type = VolumeFileType::Driver;
          } else {
            R.Fail(Type->source(), "volumes.files.type", "\"" + Text + "\" is not raw, freeform or driver");
          }
        }
        Volume.Files.push_back(Input);
      }
      Volume.Label = "built from " + std::to_string(Volume.Files.size()) + " file(s) listed in " + R.Path();
    }
    for (const char *Key : {"block-size", "erase-polarity", "fv-name"}) {
      if (Table.get(Key) != nullptr && Volume.From != VolumeSpec::Source::Files) {
        R.Fail(Table.get(Key)->source(), std::string("volumes.") + Key, "shapes a volume built from files = [...]");
      }
    }
    if (const auto *Node = Table.get("block-size")) {
      Volume.Layout.BlockSize = static_cast<uint32_t>(
          R.Unsigned(*Node, "volumes.block-size", 1, 0xFFFFFFFF, "a block size from 1 to 0xFFFFFFFF"));
    }
    if (const auto *Node = Table.get("erase-polarity")) {
      Volume.Layout.ErasePolarity = static_cast<uint8_t>(R.Unsigned(*Node, "volumes.erase-polarity", 0, 1, "0 or 1"));
    }
    if (const auto *Node = Table.get("fv-name")) {
      Volume.Layout.Name = R.Guid(*Node, "volumes.fv-name");
    }
    if (const auto *Node = Table.get("read-file")) {
      const EFI_STATUS Status = R.Status(*Node, "volumes.read-file");
      if (Status != EFI_SUCCESS) {
        Volume.Protocol.ReadFileStatus = Status;
      }
    }
    Board.Volumes.push_back(std::move(Volume));
  }
}

void ReadImages(const Reader &R, const toml::array &Array, BoardFile &Board) {
  CheckCount(R, Array, "images", BoardLimits::Images, "images");
  Board.Images.clear();
  for (const auto &Element : Array) {
    const toml::table &Table = R.Table(Element, "images");
    R.OnlyKeys(Table, "images", {"code-type", "data-type", "source", "smm"});
    ImageSpec Image;
    if (const auto *Node = Table.get("code-type")) {
      Image.CodeType = R.MemoryType(*Node, "images.code-type");
    }
    if (const auto *Node = Table.get("data-type")) {
      Image.DataType = R.MemoryType(*Node, "images.data-type");
    }
    if (const auto *Node = Table.get("source")) {
      const std::string Source = R.String(*Node, "images.source");
      if (Source != "volume" && Source != "none") {
        R.Fail(Node->source(), "images.source", "\"" + Source + "\" is not volume or none");
      }
      Image.FromVolume = Source == "volume";
    }
    if (const auto *Node = Table.get("smm")) {
      Image.Smm = R.Boolean(*Node, "images.smm");
      if (Image.Smm && !Board.Config.Smm) {
        R.Fail(Node->source(), "images.smm", "an SMM load needs SMM, which this board leaves out ([smm] present = false)");
      }
    }
    Board.Images.push_back(Image);
  }
  if (Board.Images.empty()) {
    R.Fail(Array.source(), "images", "a board loads at least one image");
  }
}

void ReadFaults(const Reader &R, const toml::array &Array, BoardFile &Board) {
  CheckCount(R, Array, "faults", BoardLimits::Faults, "faults");
  std::vector<toml::source_region> Where;  // each fault's place in the file
  std::vector<std::string> Answers;       // and the status it answers, as written
  std::map<std::pair<emu::Service, uint32_t>, size_t> Failed;  // each call failed so far, by fault
  for (const auto &Element : Array) {
    const toml::table &Table = R.Table(Element, "faults");
    R.OnlyKeys(Table, "faults", {"service", "occurrence", "status"});
    if (Table.get("service") == nullptr || Table.get("status") == nullptr) {
      R.Fail(Table.source(), "faults", "a fault needs service and status");
    }
    FaultSpec Fault;
    const std::string Service = R.String(*Table.get("service"), "faults.service");
    const auto Id = ParseService(Service);
    if (!Id) {
      R.Fail(Table.get("service")->source(), "faults.service",
             "\"" + Service + "\" is not a service of the emulated platform (a boot service such as AllocatePool, "
                              "or FvReadFile)");
    }
    Fault.Id = *Id;
    if (const auto *Node = Table.get("occurrence")) {
      Fault.Occurrence = static_cast<uint32_t>(
          R.Unsigned(*Node, "faults.occurrence", 1, UINT32_MAX, "a call count from 1 (the first call)"));
    }
    Fault.Status = R.Status(*Table.get("status"), "faults.status");
    // One call answers one status: a second fault on it would be ignored.
    const auto [Earlier, New] = Failed.emplace(std::pair(Fault.Id, Fault.Occurrence), Board.Faults.size());
    if (!New) {
      R.Fail(Table.source(), "faults",
             "this fault and the one at line " + std::to_string(Where[Earlier->second].begin.line) + " both fail " +
                 Service + " call " + std::to_string(Fault.Occurrence) + " (" +
                 R.String(*Table.get("status"), "faults.status") + " and " + Answers[Earlier->second] +
                 "): give each call one fault");
    }
    Where.push_back(Table.source());
    Answers.push_back(R.String(*Table.get("status"), "faults.status"));
    Board.Faults.push_back(Fault);
  }
}

// What code outside SMM rewrites while SMM code runs: each attack a field,
// a target and a moment.
void ReadAttacks(const Reader &R, const toml::array &Array, BoardFile &Board) {
  constexpr std::pair<const char *, emu::SmmAttack::Field> Fields[] = {
      {"record-token", emu::SmmAttack::Field::RecordToken}, {"smm-copy-token", emu::SmmAttack::Field::SmmCopyToken},
      {"record-base", emu::SmmAttack::Field::RecordBase},   {"record", emu::SmmAttack::Field::Record},
      {"table", emu::SmmAttack::Field::Table}};
  constexpr std::pair<const char *, emu::SmmAttack::Target> Targets[] = {
      {"own-smm-copy", emu::SmmAttack::Target::OwnSmmCopy},
      {"another-image-pool", emu::SmmAttack::Target::AnotherImagesPool},
      {"smm-core", emu::SmmAttack::Target::SmmCoresMemory},
      {"smram-start", emu::SmmAttack::Target::SmramStartStraddle},
      {"smram-end", emu::SmmAttack::Target::SmramEndStraddle},
      {"wrapping", emu::SmmAttack::Target::Wrapping},
      {"outside-page", emu::SmmAttack::Target::OutsidePage}};
  constexpr std::pair<const char *, emu::SmmAttack::Moment> Moments[] = {
      {"entry-points", emu::SmmAttack::Moment::EntryPoints},
      {"call-outs", emu::SmmAttack::Moment::CallOuts},
      {"reads", emu::SmmAttack::Moment::Reads}};
  auto Pick = [&](const toml::table &Table, const char *Key, const auto &Names, const char *Known) {
    if (Table.get(Key) == nullptr) {
      R.Fail(Table.source(), "attacks", std::string("an attack needs ") + Known);
    }
    const std::string Name = R.String(*Table.get(Key), std::string("attacks.") + Key);
    for (const auto &[Text, Value] : Names) {
      if (Name == Text) {
        return Value;
      }
    }
    R.Fail(Table.get(Key)->source(), std::string("attacks.") + Key, "\"" + Name + "\" is not one of " + Known);
  };
  for (const auto &Element : Array) {
    const toml::table &Table = R.Table(Element, "attacks");
    R.OnlyKeys(Table, "attacks", {"field", "target", "moment"});
    if (!Board.Config.Smm || !Board.Config.Pcd) {
      R.Fail(Table.source(), "attacks", "attacks SMM through the PCD tokens: it needs [smm] and [pcd]");
    }
    emu::SmmAttack Attack;
    Attack.What = Pick(Table, "field", Fields, "field (record-token, smm-copy-token, record-base, record, table)");
    Attack.Where = Pick(Table, "target",
                        Targets, "target (own-smm-copy, another-image-pool, smm-core, smram-start, smram-end, "
                                 "wrapping, outside-page)");
    Attack.When = Pick(Table, "moment", Moments, "moment (entry-points, call-outs, reads)");
    Board.Config.Attacker.Attacks.push_back(Attack);
  }
}

void ReadPhases(const Reader &R, const toml::array &Array, BoardFile &Board) {
  CheckCount(R, Array, "phases", BoardLimits::Phases, "phases");
  Board.Phases.clear();
  std::vector<const toml::node *> Nodes;
  for (const auto &Element : Array) {
    const std::string Text = R.String(Element, "phases");
    PhaseStep Step;
    const size_t Colon = Text.find(':');
    Step.Kind = Text.substr(0, Colon);
    const PhaseKind *Kind = FindPhaseKind(Step.Kind);
    if (Kind == nullptr) {
      std::string Known;
      for (const auto &Each : PhaseKinds()) {
        Known += (Known.empty() ? "" : ", ") + std::string(Each.Name) + (Each.PerImage ? "[:N]" : "");
      }
      R.Fail(Element.source(), "phases", "\"" + Text + "\" is not a phase; the phases are " + Known);
    }
    if (Kind->PerImage) {
      Step.Image = 1;
      if (Colon != std::string::npos) {
        const auto Number = ParseUnsigned(std::string_view(Text).substr(Colon + 1), UINT32_MAX);
        if (!Number || *Number == 0) {
          R.Fail(Element.source(), "phases", "\"" + Text + "\": the image number after ':' counts from 1");
        }
        Step.Image = static_cast<uint32_t>(*Number);
      }
    } else if (Colon != std::string::npos) {
      R.Fail(Element.source(), "phases", "\"" + Text + "\": " + Step.Kind + " belongs to no image and takes no ':N'");
    }
    Board.Phases.push_back(Step);
    Nodes.push_back(&Element);
  }
  if (auto Error = CheckPhaseOrder(Board.Phases, Board.Images.size())) {
    R.Fail(Nodes[Error->Index]->source(), "phases", Error->What);
  }
  // What a phase needs of the board itself.
  for (size_t Index = 0; Index < Board.Phases.size(); Index++) {
    const std::string &Kind = Board.Phases[Index].Kind;
    if ((Kind == "install-smm-variable" || Kind == "smm-ready-to-lock") && !Board.Config.Smm) {
      R.Fail(Nodes[Index]->source(), "phases", Kind + " happens inside SMM, which this board leaves out");
    }
    if (Kind == "install-pointer-registry" && Board.Config.PointerRegistry) {
      R.Fail(Nodes[Index]->source(), "phases",
             "install-pointer-registry: the registry is there from the start (protocols.pointer-registry = true) and "
             "is installed once");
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
