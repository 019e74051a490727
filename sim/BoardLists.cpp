/*
 * Turns the arrays of a parsed board file into the lists a BoardFile holds. Most readers take an
 * array of tables, check the keys, convert the values through Reader and append a finished entry;
 * the phases are plain strings. A problem throws out of Reader::Fail, which leaves the board
 * partly filled, so a caller cannot go on with it. The settings must be in the board first,
 * because images, attacks and phases are checked against them, and the images must be read before
 * the phases. Volumes, images and phases replace what the board held, while faults and attacks are
 * added to it.
 */
#include "BoardReader.h"

#include <map>

namespace dpdsim {
namespace {

// An array longer than its bound is refused at the first element beyond it.
void CheckCount(const Reader &R, const toml::array &Array, const std::string &Key, size_t Limit,
                const std::string &What) {
  // Indexing with Limit is valid because the size is above it: with a bound of 64 and 70 elements
  // the error points at index 64, the 65th element.
  if (Array.size() > Limit) {
    R.Fail(Array[Limit].source(), Key,
           std::to_string(Array.size()) + " " + What + ", more than a board may have (" + std::to_string(Limit) + ")");
  }
}

}  // namespace

void ReadVolumes(const Reader &R, const toml::array &Array, BoardFile &Board) {
  CheckCount(R, Array, "volumes", BoardLimits::Volumes, "volumes");
  // Drops the default volume even when the array is empty, so volumes = [] gives a board without
  // volumes.
  Board.Volumes.clear();
  for (const auto &Element : Array) {
    const toml::table &Table = R.Table(Element, "volumes");
    R.OnlyKeys(Table, "volumes",
               {"sample", "image", "files", "read-file", "block-size", "erase-polarity", "fv-name"});
    VolumeSpec Volume;
    Volume.Origin = R.Origin(Table);
    // Counts from 1 for the message; the volume being read is not in the list yet.
    const size_t Number = Board.Volumes.size() + 1;
    // Counts the keys that are present, whatever their values: sample = false beside image =
    // "a.fv" makes 2 and is refused, and a table with none of them makes 0.
    const int Sources = (Table.get("sample") != nullptr) + (Table.get("image") != nullptr) + (Table.get("files") != nullptr);
    if (Sources != 1) {
      R.Fail(Table.source(), "volumes",
             "volume " + std::to_string(Number) + " needs exactly one of sample = true, image = PATH or files = [...]");
    }
    // Just one of the three keys is present from here on, which is why the last branch can
    // dereference the files node without a test of its own.
    if (const auto *Node = Table.get("sample")) {
      // With sample = false as the sole source the volume would have no contents, so the value
      // false is refused rather than read as "no sample".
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
      // An empty array passes here and gives a volume built from 0 files.
      for (const auto &Entry : R.Array(*Table.get("files"), "volumes.files")) {
        const toml::table &File = R.Table(Entry, "volumes.files");
        R.OnlyKeys(File, "volumes.files", {"guid", "path", "type"});
        if (File.get("guid") == nullptr || File.get("path") == nullptr) {
          R.Fail(File.source(), "volumes.files", "a file needs guid and path");
        }
        // Type stays Raw when the entry leaves the key out.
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
    // Must follow the branches above, since it tests Volume.From. The layout options shape a
    // volume that the simulator builds, so beside a sample or an image they are refused instead of
    // being silently ignored.
    for (const char *Key : {"block-size", "erase-polarity", "fv-name"}) {
      if (Table.get(Key) != nullptr && Volume.From != VolumeSpec::Source::Files) {
        R.Fail(Table.get(Key)->source(), std::string("volumes.") + Key, "shapes a volume built from files = [...]");
      }
    }
    // The upper bound passed to Unsigned is what keeps the cast to 32 bits from losing anything.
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
      // Writing EFI_SUCCESS equals leaving the key out: the protocol options keep their default.
      if (Status != EFI_SUCCESS) {
        Volume.Protocol.ReadFileStatus = Status;
      }
    }
    Board.Volumes.push_back(std::move(Volume));
  }
}

void ReadImages(const Reader &R, const toml::array &Array, BoardFile &Board) {
  CheckCount(R, Array, "images", BoardLimits::Images, "images");
  // Drops the default image, so the file's list stands alone; the check after the loop refuses a
  // list that leaves none.
  Board.Images.clear();
  for (const auto &Element : Array) {
    const toml::table &Table = R.Table(Element, "images");
    R.OnlyKeys(Table, "images", {"code-type", "data-type", "source", "smm"});
    ImageSpec Image;
    // A key that is left out keeps the default from ImageSpec: boot-services code and data, taken
    // from the volume, loaded outside SMM.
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
      // Two words are left after the check above, so comparing with one of them decides the flag.
      Image.FromVolume = Source == "volume";
    }
    if (const auto *Node = Table.get("smm")) {
      Image.Smm = R.Boolean(*Node, "images.smm");
      // Reads Config.Smm, so [smm] must be applied to the board before the images are read.
      if (Image.Smm && !Board.Config.Smm) {
        R.Fail(Node->source(), "images.smm", "an SMM load needs SMM, which this board leaves out ([smm] present = false)");
      }
    }
    Board.Images.push_back(Image);
  }
  // Reached with an empty list just when the array itself was empty, because an element is either
  // appended or throws.
  if (Board.Images.empty()) {
    R.Fail(Array.source(), "images", "a board loads at least one image");
  }
}

void ReadFaults(const Reader &R, const toml::array &Array, BoardFile &Board) {
  CheckCount(R, Array, "faults", BoardLimits::Faults, "faults");
  // Where and Answers are indexed by a fault's position in Board.Faults, so that list has to be
  // empty on entry and the three must grow together.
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
    // Left out, it stays 1, so a fault without the key collides with another on the same service
    // that says occurrence = 1.
    if (const auto *Node = Table.get("occurrence")) {
      Fault.Occurrence = static_cast<uint32_t>(
          R.Unsigned(*Node, "faults.occurrence", 1, UINT32_MAX, "a call count from 1 (the first call)"));
    }
    Fault.Status = R.Status(*Table.get("status"), "faults.status");
    // One call answers one status: a second fault on it would be ignored.
    const auto [Earlier, New] = Failed.emplace(std::pair(Fault.Id, Fault.Occurrence), Board.Faults.size());
    // emplace leaves an existing entry alone, so Earlier then points at the first fault on that
    // call. If the first and third faults both name AllocatePool call 2, the third finds index 0
    // and the message quotes the line and status of the first.
    if (!New) {
      R.Fail(Table.source(), "faults",
             "this fault and the one at line " + std::to_string(Where[Earlier->second].begin.line) + " both fail " +
                 Service + " call " + std::to_string(Fault.Occurrence) + " (" +
                 R.String(*Table.get("status"), "faults.status") + " and " + Answers[Earlier->second] +
                 "): give each call one fault");
    }
    // Appended after the duplicate check, so an index stored in Failed has its place and status by
    // the time a later fault looks them up.
    Where.push_back(Table.source());
    Answers.push_back(R.String(*Table.get("status"), "faults.status"));
    Board.Faults.push_back(Fault);
  }
}

// What code outside SMM rewrites while SMM code runs: each attack a field,
// a target and a moment.
void ReadAttacks(const Reader &R, const toml::array &Array, BoardFile &Board) {
  // The words a board file may use for a field, paired with their enumerators. The list is spelled
  // out again in the text handed to Pick below, so a new row needs both.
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
  // Looks up one required key in one of the tables above. The return type is deduced from Value,
  // so a call yields the enum of the table it was given. The closing Fail does not return, so no
  // path ends without a value. Known starts with the key's own name, which lets it serve both
  // messages.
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
    // Tested inside the loop, so an empty attacks array is accepted on a board without SMM or PCD.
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
  // Kept in step with Board.Phases, so the checks after the loop can still point at the string a
  // step came from. The pointers refer into Array, which outlives this call.
  std::vector<const toml::node *> Nodes;
  for (const auto &Element : Array) {
    const std::string Text = R.String(Element, "phases");
    PhaseStep Step;
    // "load:2" gives the kind "load" and a colon at 4. Without a colon find returns npos, and
    // substr then takes the whole text.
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
      // A per-image phase without a number means the first image, so "entry" equals "entry:1".
      Step.Image = 1;
      if (Colon != std::string::npos) {
        // A trailing colon, as in "load:", passes an empty view to the parser; the position equals
        // the size, which substr allows. How the number compares with the images on the board is
        // not tested here.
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
  // Runs once the whole list is known, and takes the image count, so ReadImages must have run.
  // Index is a position in Board.Phases and therefore in Nodes.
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

}  // namespace dpdsim
