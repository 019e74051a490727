#include "fv/Fwimage.h"

#include "fv/Depex.h"
#include "fv/Ffs.h"
#include "fv/FirmwareFile.h"
#include "fv/FlashImage.h"
#include "fv/Guid.h"
#include "fv/ImageEdit.h"
#include "fv/VolumeBuilder.h"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <new>
#include <optional>
#include <stdexcept>

namespace fv {
namespace {

constexpr const char *Usage =
    "usage: fwimage list IMAGE\n"
    "       fwimage insert IMAGE --volume N|GUID --output OUT [--ffs FILE]... [--raw GUID=PATH]...\n"
    "                      [--lzma-preset 0-9]\n"
    "       fwimage extract IMAGE --file GUID [--volume N|GUID] --output OUT\n"
    "       fwimage ffs --output OUT --name GUID --type TYPE [--depex EXPR] [--mm-depex EXPR]\n"
    "                   [--pe32 PATH] [--section-raw PATH]... [--ui NAME] [--version TEXT]\n"
    "                   [--raw PATH] [--align BYTES]\n"
    "       fwimage depex EXPR --output OUT\n"
    "\n"
    "list     every volume (numbered), gap, file and section, through nested volumes,\n"
    "         encapsulations and LZMA-compressed sections\n"
    "insert   adds whole firmware files (--ffs) or RAW files made of a file's bytes (--raw)\n"
    "         to the volume of that number or name, rebuilding every layer around it\n"
    "extract  writes the file of that name out whole, as --ffs takes it\n"
    "ffs      makes a firmware file: TYPE is RAW, FREEFORM, DRIVER, APPLICATION, MM,\n"
    "         COMBINED_MM_DXE or a number; sections in the order DXE_DEPEX, MM_DEPEX,\n"
    "         PE32, RAW, USER_INTERFACE, VERSION; EXPR is TRUE, a protocol GUID,\n"
    "         GUID AND (GUID OR NOT GUID), BEFORE GUID or AFTER GUID\n"
    "depex    writes the byte code of EXPR, as a dependency section holds it\n";

// Anything wrong with an argument or a file: exit status 2.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Options {
  std::vector<std::string> Positional;
  std::multimap<std::string, std::string> Values;

  std::optional<std::string> One(const std::string &Name) const {
    if (Values.count(Name) > 1) {
      throw Failure(Name + " is given more than once");
    }
    const auto Found = Values.find(Name);
    return Found == Values.end() ? std::nullopt : std::optional(Found->second);
  }
  std::string Required(const std::string &Name) const {
    auto Value = One(Name);
    if (!Value) {
      throw Failure(Name + " is missing");
    }
    return *Value;
  }
  std::vector<std::string> All(const std::string &Name) const {
    std::vector<std::string> Found;
    for (auto [At, End] = Values.equal_range(Name); At != End; ++At) {
      Found.push_back(At->second);
    }
    return Found;
  }
};

Options Parse(const std::vector<std::string> &Arguments, size_t First, const std::vector<std::string> &Allowed,
              size_t Positional) {
  Options Parsed;
  for (size_t Index = First; Index < Arguments.size(); Index++) {
    const std::string &Argument = Arguments[Index];
    if (!Argument.starts_with("--")) {
      Parsed.Positional.push_back(Argument);
      continue;
    }
    if (std::find(Allowed.begin(), Allowed.end(), Argument) == Allowed.end()) {
      throw Failure("unknown option " + Argument + " for " + Arguments[0]);
    }
    if (Index + 1 >= Arguments.size()) {
      throw Failure(Argument + " needs a value");
    }
    Parsed.Values.emplace(Argument, Arguments[++Index]);
  }
  if (Parsed.Positional.size() != Positional) {
    throw Failure(Arguments[0] + " takes " + (Positional == 0 ? std::string("no image") : std::string("one image")) +
                  (Parsed.Positional.size() > Positional ? ", not also " + Parsed.Positional.back()
                                                          : std::string(", and none is given")));
  }
  return Parsed;
}

std::vector<uint8_t> ReadWhole(const std::string &Path) {
  std::ifstream Stream(Path, std::ios::binary);
  if (!Stream.is_open()) {
    throw Failure("cannot open " + Path);
  }
  std::vector<uint8_t> Bytes((std::istreambuf_iterator<char>(Stream)), std::istreambuf_iterator<char>());
  if (Stream.bad()) {
    throw Failure("cannot read " + Path);
  }
  return Bytes;
}

void WriteWhole(const std::string &Path, const std::vector<uint8_t> &Bytes) {
  std::ofstream Stream(Path, std::ios::binary | std::ios::trunc);
  Stream.write(reinterpret_cast<const char *>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
  Stream.close();
  if (!Stream) {
    throw Failure("cannot write " + Path);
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
    return FlashImage(ReadWhole(Path));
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

void List(const Options &Parsed, std::ostream &Out) { Out << ReadImage(Parsed.Positional[0]).Listing(); }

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
  const std::string &Path = Parsed.Positional[0];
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
    auto Bytes = ReadWhole(FilePath);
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
  const std::string &Path = Parsed.Positional[0];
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
      if (Parsed.Values.count(Option) != 0) {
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

}  // namespace

int RunFwimage(const std::vector<std::string> &Arguments, std::ostream &Out, std::ostream &Err) {
  if (Arguments.size() == 1 && (Arguments[0] == "--help" || Arguments[0] == "-h" || Arguments[0] == "help")) {
    Out << Usage;
    return 0;
  }
  try {
    if (Arguments.empty()) {
      throw Failure("no command: list, insert, extract, ffs or depex");
    }
    const std::string &Command = Arguments[0];
    if (Command == "list") {
      List(Parse(Arguments, 1, {}, 1), Out);
    } else if (Command == "insert") {
      Insert(Parse(Arguments, 1, {"--volume", "--output", "--ffs", "--raw", "--lzma-preset"}, 1));
    } else if (Command == "extract") {
      Extract(Parse(Arguments, 1, {"--file", "--volume", "--output"}, 1));
    } else if (Command == "ffs") {
      MakeFile(Parse(Arguments, 1,
                     {"--output", "--name", "--type", "--depex", "--mm-depex", "--pe32", "--section-raw", "--ui",
                      "--version", "--raw", "--align"},
                     0));
    } else if (Command == "depex") {
      const Options Parsed = Parse(Arguments, 1, {"--output"}, 1);
      try {
        WriteWhole(Parsed.Required("--output"), CompileDepex(Parsed.Positional[0]));
      } catch (const std::invalid_argument &Error) {
        throw Failure(Error.what());
      }
    } else {
      throw Failure("unknown command " + Command + ": list, insert, extract, ffs or depex");
    }
    return 0;
  } catch (const Failure &Error) {
    Err << "fwimage: " << Error.what() << '\n';
  } catch (const std::bad_alloc &) {
    Err << "fwimage: out of memory\n";
  } catch (const std::exception &Error) {
    Err << "fwimage: " << Error.what() << '\n';
  }
  return 2;
}

}  // namespace fv
