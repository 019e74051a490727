#include "fv/Fwimage.h"

#include "fv/Depex.h"
#include "fv/Ffs.h"
#include "fv/FileIo.h"
#include "fv/FirmwareFile.h"
#include "fv/FlashImage.h"
#include "fv/Guid.h"
#include "fv/ImageEdit.h"
#include "fv/TerminalText.h"
#include "fv/VolumeBuilder.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cctype>
#include <map>
#include <new>
#include <optional>
#include <stdexcept>

namespace fv {
namespace {

constexpr const char *Description =
    "Reads and changes a firmware image made elsewhere.\n"
    "  fwimage list IMAGE\n"
    "  fwimage insert IMAGE --volume N|GUID --output OUT [--ffs FILE]... [--raw GUID=PATH]... [--lzma-preset 0-9]\n"
    "  fwimage extract IMAGE --file GUID [--volume N|GUID] --output OUT\n"
    "  fwimage ffs --output OUT --name GUID --type TYPE [--depex EXPR] [--mm-depex EXPR] [--pe32 PATH]\n"
    "              [--section-raw PATH]... [--ui NAME] [--version TEXT] [--raw PATH] [--align BYTES]\n"
    "  fwimage depex EXPR --output OUT\n";

constexpr const char *Footer =
    "list, insert and extract read every layer: volumes among other bytes, files, sections, volume images,\n"
    "LZMA, EFI standard compression and CRC32 sections. insert rebuilds each layer around the volume it fills.\n"
    "Inputs are regular files of at most 64 MiB, or - for standard input.\n"
    "COMMAND --help tells a command's options and their defaults.\n"
    "\n"
    "Exit status: 0 on success; 2 for a bad argument, an input that cannot be read or is malformed, a change\n"
    "the image cannot take, or an output (a file, or standard output) that cannot be written. The message\n"
    "names the argument or file and says why. An output file is written whole or not at all.";

// Anything wrong with an argument or a file: exit status 2.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One command's arguments as given: its positional ones, and each option's
// values in order.
struct Options {
  std::string Command;
  std::vector<std::string> Positional;
  std::map<std::string, std::vector<std::string>> Values;

  std::optional<std::string> One(const std::string &Name) const {
    const auto Found = Values.find(Name);
    if (Found == Values.end() || Found->second.empty()) {
      return std::nullopt;
    }
    if (Found->second.size() > 1) {
      throw Failure(Name + " is given more than once");
    }
    return Found->second.front();
  }
  std::string Required(const std::string &Name) const {
    auto Value = One(Name);
    if (!Value) {
      throw Failure(Name + " is missing");
    }
    return *Value;
  }
  std::vector<std::string> All(const std::string &Name) const {
    const auto Found = Values.find(Name);
    return Found == Values.end() ? std::vector<std::string>{} : Found->second;
  }
  bool Given(const std::string &Name) const { return !All(Name).empty(); }
  // The one positional argument (an image or an expression).
  const std::string &Single(const char *What) const {
    if (Positional.empty()) {
      throw Failure(Command + " takes one " + What + ", and none is given");
    }
    if (Positional.size() > 1) {
      throw Failure(Command + " takes one " + What + ", not also " + Positional[1]);
    }
    return Positional.front();
  }
};

std::vector<uint8_t> ReadWhole(const std::string &Path, const InputKind &Kind = ContentsInput) {
  try {
    return ReadInputFile(Path, Kind);
  } catch (const FileError &Error) {
    throw Failure(Error.what());
  }
}

void WriteWhole(const std::string &Path, const std::vector<uint8_t> &Bytes) {
  try {
    WriteFileAtomically(Path, Bytes);
  } catch (const FileError &Error) {
    throw Failure(std::string("--output ") + Error.what());
  }
}

EFI_GUID GuidArgument(const std::string &Option, const std::string &Text) {
  const auto Guid = ParseGuid(Text);
  if (!Guid) {
    throw Failure(Option + ": \"" + Text + "\" is not a GUID (8-4-4-4-12 hexadecimal digits)");
  }
  return *Guid;
}

std::optional<uint64_t> Number(std::string_view Text) {
  int Base = 10;
  if (Text.starts_with("0x") || Text.starts_with("0X")) {
    Text.remove_prefix(2);
    Base = 16;
  }
  uint64_t Value = 0;
  const auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Value, Base);
  if (Text.empty() || Error != std::errc() || End != Text.data() + Text.size()) {
    return std::nullopt;
  }
  return Value;
}

FlashImage ReadImage(const std::string &Path) {
  try {
    return FlashImage(ReadWhole(Path, ImageInput));
  } catch (const FormatError &Error) {
    throw Failure(Path + ": " + Error.what());
  }
}

// "--volume 3" or "--volume <the volume's name>".
unsigned VolumeArgument(const FlashImage &Image, const std::string &Path, const std::string &Text) {
  if (const auto Value = Number(Text)) {
    if (Image.FindVolume(static_cast<unsigned>(*Value)) == nullptr || *Value > UINT32_MAX) {
      throw Failure("--volume " + Text + ": " + Path + " has volumes 1 to " + std::to_string(Image.AllVolumes().size()));
    }
    return static_cast<unsigned>(*Value);
  }
  const auto Name = ParseGuid(Text);
  if (!Name) {
    throw Failure("--volume: \"" + Text + "\" is neither a volume number nor a volume name (a GUID)");
  }
  const ImageVolume *Volume = nullptr;
  try {
    Volume = Image.FindVolume(*Name);
  } catch (const std::invalid_argument &Error) {
    throw Failure("--volume " + Text + ": " + Error.what());
  }
  if (Volume == nullptr) {
    throw Failure("--volume " + Text + ": no volume of " + Path + " is named so");
  }
  return Volume->Number;
}

void List(const Options &Parsed, std::ostream &Out) { Out << ReadImage(Parsed.Single("image")).Listing(); }

std::vector<uint8_t> RawFirmwareFile(const std::string &Argument) {
  const size_t Equals = Argument.find('=');
  if (Equals == std::string::npos || Equals + 1 == Argument.size()) {
    throw Failure("--raw takes GUID=PATH, not \"" + Argument + "\"");
  }
  const EFI_GUID Name = GuidArgument("--raw", Argument.substr(0, Equals));
  return EncodeFile(Name, EFI_FV_FILETYPE_RAW, FFS_ATTRIB_CHECKSUM, ReadWhole(Argument.substr(Equals + 1)),
                    StandaloneErasePolarity, true);
}

void Insert(const Options &Parsed) {
  const std::string &Path = Parsed.Single("image");
  const FlashImage Image = ReadImage(Path);
  const unsigned Volume = VolumeArgument(Image, Path, Parsed.Required("--volume"));
  const std::string Output = Parsed.Required("--output");
  InsertOptions Settings;
  if (const auto Preset = Parsed.One("--lzma-preset")) {
    const auto Value = Number(*Preset);
    if (!Value || *Value > 9) {
      throw Failure("--lzma-preset is 0 to 9, not \"" + *Preset + "\"");
    }
    Settings.LzmaPreset = static_cast<uint32_t>(*Value);
  }
  std::vector<std::vector<uint8_t>> Files;
  for (const auto &FilePath : Parsed.All("--ffs")) {
    auto Bytes = ReadWhole(FilePath, FirmwareFileInput);
    try {
      ReadFirmwareFile(Bytes);
    } catch (const FormatError &Error) {
      throw Failure(FilePath + ": " + Error.what());
    }
    Files.push_back(std::move(Bytes));
  }
  for (const auto &Raw : Parsed.All("--raw")) {
    Files.push_back(RawFirmwareFile(Raw));
  }
  if (Files.empty()) {
    throw Failure("insert needs at least one --ffs or --raw file");
  }
  try {
    WriteWhole(Output, InsertFiles(Image, Volume, Files, Settings));
  } catch (const EditError &Error) {
    throw Failure(Path + ": " + Error.what());
  }
}

void Extract(const Options &Parsed) {
  const std::string &Path = Parsed.Single("image");
  const FlashImage Image = ReadImage(Path);
  const EFI_GUID Name = GuidArgument("--file", Parsed.Required("--file"));
  std::optional<unsigned> Volume;
  if (const auto Text = Parsed.One("--volume")) {
    Volume = VolumeArgument(Image, Path, *Text);
  }
  const std::string Output = Parsed.Required("--output");
  try {
    WriteWhole(Output, ExtractFile(Image, Name, Volume));
  } catch (const EditError &Error) {
    throw Failure(Path + ": " + Error.what());
  }
}

EFI_FV_FILETYPE FileTypeArgument(const std::string &Text) {
  std::string Upper;
  for (char Character : Text) {
    Upper += static_cast<char>(std::toupper(static_cast<unsigned char>(Character)));
  }
  static const std::map<std::string, EFI_FV_FILETYPE> Names = {
      {"RAW", EFI_FV_FILETYPE_RAW},
      {"FREEFORM", EFI_FV_FILETYPE_FREEFORM},
      {"DRIVER", EFI_FV_FILETYPE_DRIVER},
      {"APPLICATION", EFI_FV_FILETYPE_APPLICATION},
      {"MM", EFI_FV_FILETYPE_MM},
      {"SMM", EFI_FV_FILETYPE_MM},
      {"COMBINED_MM_DXE", EFI_FV_FILETYPE_COMBINED_MM_DXE},
      {"COMBINED_SMM_DXE", EFI_FV_FILETYPE_COMBINED_MM_DXE},
  };
  if (const auto Found = Names.find(Upper); Found != Names.end()) {
    return Found->second;
  }
  const auto Value = Number(Text);
  if (!Value || *Value == EFI_FV_FILETYPE_ALL || *Value == EFI_FV_FILETYPE_FFS_PAD || *Value > 0xFF) {
    throw Failure("--type: \"" + Text + "\" is no file type this tool makes");
  }
  return static_cast<EFI_FV_FILETYPE>(*Value);
}

void MakeFile(const Options &Parsed) {
  if (!Parsed.Positional.empty()) {
    throw Failure("ffs takes no image, not " + Parsed.Positional.front());
  }
  const std::string Output = Parsed.Required("--output");
  FileInput File;
  File.Name = GuidArgument("--name", Parsed.Required("--name"));
  File.Type = FileTypeArgument(Parsed.Required("--type"));
  File.Attributes = FFS_ATTRIB_CHECKSUM;
  if (const auto Align = Parsed.One("--align")) {
    const auto Bytes = Number(*Align);
    const auto Attributes = Bytes ? DataAlignmentAttributes(*Bytes) : std::nullopt;
    if (!Attributes) {
      throw Failure("--align: \"" + *Align + "\" is not a data alignment of the file system (1, 16, 128, 512, 1K, "
                    "4K, 32K, 64K, then powers of two to 16M, in bytes)");
    }
    File.Attributes |= *Attributes;
  }
  const auto Raw = Parsed.One("--raw");
  if (!HasSections(File.Type)) {
    if (!Raw) {
      throw Failure("a file of type " + FileTypeName(File.Type) + " holds bytes, not sections: give them with --raw");
    }
    for (const char *Option : {"--depex", "--mm-depex", "--pe32", "--section-raw", "--ui", "--version"}) {
      if (Parsed.Given(Option)) {
        throw Failure(std::string(Option) + ": a file of type " + FileTypeName(File.Type) + " holds no sections");
      }
    }
    File.Data = ReadWhole(*Raw);
  } else {
    if (Raw) {
      throw Failure("--raw: a file of type " + FileTypeName(File.Type) + " is made of sections; use --section-raw");
    }
    try {
      if (const auto Depex = Parsed.One("--depex")) {
        File.Sections.push_back({EFI_SECTION_DXE_DEPEX, CompileDepex(*Depex)});
      }
      if (const auto Depex = Parsed.One("--mm-depex")) {
        File.Sections.push_back({EFI_SECTION_MM_DEPEX, CompileDepex(*Depex)});
      }
    } catch (const std::invalid_argument &Error) {
      throw Failure(Error.what());
    }
    if (const auto Pe32 = Parsed.One("--pe32")) {
      auto Image = ReadWhole(*Pe32);
      try {
        CheckPeImage(Image, *Pe32);
      } catch (const std::invalid_argument &Error) {
        throw Failure(Error.what());
      }
      File.Sections.push_back({EFI_SECTION_PE32, std::move(Image)});
    }
    for (const auto &Path : Parsed.All("--section-raw")) {
      File.Sections.push_back({EFI_SECTION_RAW, ReadWhole(Path)});
    }
    try {
      if (const auto Name = Parsed.One("--ui")) {
        File.Sections.push_back({EFI_SECTION_USER_INTERFACE, UserInterfaceData(*Name)});
      }
      if (const auto Version = Parsed.One("--version")) {
        File.Sections.push_back({EFI_SECTION_VERSION, VersionData(0, *Version)});
      }
    } catch (const std::invalid_argument &Error) {
      throw Failure(Error.what());
    }
    if (File.Sections.empty()) {
      throw Failure("the file would hold no section: give --pe32, --section-raw, --depex, --ui or --version");
    }
  }
  WriteWhole(Output, EncodeFile(File, StandaloneErasePolarity, true));
}

void Depex(const Options &Parsed) {
  const std::string &Text = Parsed.Single("expression");
  const std::string Output = Parsed.Required("--output");
  try {
    WriteWhole(Output, CompileDepex(Text));
  } catch (const std::invalid_argument &Error) {
    throw Failure(Error.what());
  }
}

struct OptionSpec {
  const char *Name;
  const char *Type;
  const char *Help;
  bool Repeatable = false;
};

struct CommandSpec {
  const char *Name;
  const char *Help;
  const char *Positional;  // its name, or null
  const char *PositionalHelp;
  std::vector<OptionSpec> Accepted;
  void (*Run)(const Options &, std::ostream &);
};

const std::vector<CommandSpec> &Commands() {
  static const std::vector<CommandSpec> All = {
      {"list", "Prints every volume (numbered), gap, file (pad files too) and section of the image, through every layer", "IMAGE",
       "The flash image",
       {},
       [](const Options &Parsed, std::ostream &Out) { List(Parsed, Out); }},
      {"insert",
       "Adds whole firmware files (--ffs) or RAW files of a file's bytes (--raw) to a volume, rebuilding every "
       "layer around it",
       "IMAGE", "The flash image, which is read and left as it is",
       {{"--volume", "N|GUID", "The volume: its number in the listing, or its name (required)"},
        {"--output", "OUT", "The image with the files (required)"},
        {"--ffs", "FILE", "A firmware file (.ffs) to insert; repeat for more", true},
        {"--raw", "GUID=PATH", "A RAW file named GUID of PATH's bytes, with a data checksum; repeat for more", true},
        {"--lzma-preset", "0-9", "How hard the LZMA sections around the volume are recompressed (default 6)"}},
       [](const Options &Parsed, std::ostream &) { Insert(Parsed); }},
      {"extract", "Writes one file out whole, as --ffs takes it", "IMAGE", "The flash image",
       {{"--file", "GUID", "The file's name (required)"},
        {"--volume", "N|GUID", "The volume that holds it (default: the one volume that holds such a file)"},
        {"--output", "OUT", "The firmware file to write (required)"}},
       [](const Options &Parsed, std::ostream &) { Extract(Parsed); }},
      {"ffs",
       "Makes a firmware file; its sections in the order DXE_DEPEX, MM_DEPEX, PE32, RAW, USER_INTERFACE, VERSION",
       nullptr, nullptr,
       {{"--output", "OUT", "The firmware file to write (required)"},
        {"--name", "GUID", "The file's name (required)"},
        {"--type", "TYPE",
         "RAW, FREEFORM, DRIVER, APPLICATION, MM, COMBINED_MM_DXE or a number (required)"},
        {"--depex", "EXPR", "A DXE_DEPEX section: TRUE, a protocol GUID, GUID AND (GUID OR NOT GUID), BEFORE GUID, "
                            "AFTER GUID, or the opcodes as list shows them (PUSH GUID END) (default: none)"},
        {"--mm-depex", "EXPR", "An MM_DEPEX section, the same way (default: none)"},
        {"--pe32", "PATH", "A PE32 section holding the image (default: none)"},
        {"--section-raw", "PATH", "A RAW section of the file's bytes; repeat for more", true},
        {"--ui", "NAME", "A USER_INTERFACE section with the name (default: none)"},
        {"--version", "TEXT", "A VERSION section, build 0, with the text (default: none)"},
        {"--raw", "PATH", "The bytes of a file type without sections (RAW)"},
        {"--align", "BYTES", "The alignment of the file's data: 1, 16, 128, 512, 1K, 4K, 32K, 64K, or a power "
                             "of two to 16M (default 1)"}},
       [](const Options &Parsed, std::ostream &) { MakeFile(Parsed); }},
      {"depex", "Writes a dependency expression's byte code, as a dependency section holds it", "EXPR",
       "TRUE, a protocol GUID, GUID AND (GUID OR NOT GUID), BEFORE GUID or AFTER GUID",
       {{"--output", "OUT", "The byte code's file (required)"}},
       [](const Options &Parsed, std::ostream &) { Depex(Parsed); }},
  };
  return All;
}

}  // namespace

int RunFwimage(const std::vector<std::string> &Arguments, std::ostream &Out, std::ostream &Err) {
  CLI::App App(Description, "fwimage");
  App.footer(Footer);
  App.set_version_flag("--version", std::string("fwimage ") + DPD_VERSION, "Print the version and exit");
  App.get_formatter()->column_width(24);
  App.require_subcommand(0, 1);
  std::vector<Options> Given(Commands().size());
  std::vector<CLI::App *> Subcommands;
  for (size_t Index = 0; Index < Commands().size(); Index++) {
    const CommandSpec &Spec = Commands()[Index];
    Options &Into = Given[Index];
    Into.Command = Spec.Name;
    CLI::App *Sub = App.add_subcommand(Spec.Name, Spec.Help);
    Sub->footer(Footer);
    Sub->get_formatter()->column_width(24);
    if (Spec.Positional != nullptr) {
      Sub->add_option(Spec.Positional, Into.Positional.emplace_back(), Spec.PositionalHelp)->type_name("");
    }
    // What is left over is named in the message: a second image, an option
    // the command does not take.
    Sub->allow_extras();
    for (const OptionSpec &Option : Spec.Accepted) {
      auto *Added = Sub->add_option(Option.Name, Into.Values[Option.Name], Option.Help)
                        ->type_name(Option.Type)
                        ->allow_extra_args(false);
      if (!Option.Repeatable) {
        // One value an occurrence; a second occurrence is refused by name.
        Added->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
      }
    }
    Subcommands.push_back(Sub);
  }

  if (!Arguments.empty() && !Arguments.front().starts_with("-") &&
      std::none_of(Commands().begin(), Commands().end(),
                   [&](const CommandSpec &Spec) { return Arguments.front() == Spec.Name; })) {
    Err << "fwimage: unknown command " << Printable(Arguments.front()) << ": list, insert, extract, ffs or depex\n";
    return 2;
  }
  try {
    // CLI11 takes the arguments last first.
    std::vector<std::string> Reversed(Arguments.rbegin(), Arguments.rend());
    App.parse(Reversed);
  } catch (const CLI::CallForHelp &) {
    for (auto *Sub : Subcommands) {
      if (Sub->parsed()) {
        Out << Sub->help();
        return 0;
      }
    }
    Out << App.help();
    return 0;
  } catch (const CLI::CallForVersion &Version) {
    Out << Version.what() << '\n';
    return 0;
  } catch (const CLI::ParseError &Error) {
    Err << "fwimage: " << PrintableLines(Error.what()) << "\nRun fwimage --help for the commands, fwimage COMMAND --help for "
        << "a command's options.\n";
    return 2;
  }

  try {
    for (size_t Index = 0; Index < Subcommands.size(); Index++) {
      if (!Subcommands[Index]->parsed()) {
        continue;
      }
      Options &Parsed = Given[Index];
      if (!Parsed.Positional.empty() && Parsed.Positional.front().empty()) {
        Parsed.Positional.clear();
      }
      for (const std::string &Extra : Subcommands[Index]->remaining()) {
        if (Extra.starts_with("-")) {
          throw Failure("unknown option " + Extra + " for " + Parsed.Command + " (fwimage " + Parsed.Command +
                        " --help)");
        }
        Parsed.Positional.push_back(Extra);
      }
      Commands()[Index].Run(Parsed, Out);
      return 0;
    }
    throw Failure("no command: list, insert, extract, ffs or depex (fwimage --help)");
  } catch (const Failure &Error) {
    Err << "fwimage: " << PrintableLines(Error.what()) << '\n';
  } catch (const std::bad_alloc &) {
    Err << "fwimage: out of memory\n";
  } catch (const std::exception &Error) {
    Err << "fwimage: " << PrintableLines(Error.what()) << '\n';
  }
  return 2;
}

}  // namespace fv
