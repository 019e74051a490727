#include "fv/Fvbuild.h"

#include "fv/Ffs.h"
#include "fv/FileIo.h"
#include "fv/TerminalText.h"
#include "fv/Guid.h"
#include "fv/Numbers.h"
#include "fv/VolumeBuilder.h"
#include "fv/VolumeReader.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>

namespace fv {
namespace {

constexpr const char *Synopsis =
    "Builds a PI firmware volume from files, or lists the files of one.\n"
    "  fvbuild --output OUT.fv [--block-size N] [--fv-name GUID] [--erase-polarity 0|1]\n"
    "          [--raw GUID=PATH]... [--freeform GUID=PATH]... [--driver GUID=PE32PATH]...\n"
    "  fvbuild --list IN.fv\n";

constexpr const char *Footer =
    "Files go into the volume in the order they are named. --list prints one line per file:\n"
    "its GUID, its type and the size of its data. Inputs are regular files of at most 64 MiB, or - for\n"
    "standard input.\n"
    "Exit status: 0 on success, 2 for a bad argument, an input that cannot be read or built, or an output\n"
    "(the volume, or standard output) that cannot be written; the message names it. The volume is written\n"
    "whole or not at all.";

// Every failure names the argument or file at fault: exit status 2.
struct InputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class Kind { Raw, Freeform, Driver };

struct Input {
  Kind What;
  std::string Option;  // as given: "--raw GUID=PATH"
  EFI_GUID Name;
  std::string Path;
};

EFI_GUID GuidArgument(const std::string &Option, std::string_view Text) {
  auto Guid = ParseGuid(Text);
  if (!Guid) {
    throw InputError(Option + ": \"" + std::string(Text) + "\" is not a GUID (8-4-4-4-12 hexadecimal digits)");
  }
  return *Guid;
}

Input FileArgument(Kind What, const std::string &Option, const std::string &Value) {
  const size_t Equals = Value.find('=');
  if (Equals == std::string::npos || Equals + 1 == Value.size()) {
    throw InputError(Option + " takes GUID=PATH, not \"" + Value + "\"");
  }
  return {What, Option + " " + Value, GuidArgument(Option, std::string_view(Value).substr(0, Equals)),
          Value.substr(Equals + 1)};
}

std::vector<uint8_t> ReadWhole(const std::string &Path, const std::string &What, const InputKind &Kind) {
  try {
    return ReadInputFile(Path, Kind);
  } catch (const FileError &Error) {
    throw InputError(What + ": " + Error.what());
  }
}

void Build(const std::vector<Input> &Inputs, const VolumeOptions &Options, const std::string &Output) {
  std::vector<FileInput> Files;
  for (const auto &Each : Inputs) {
    std::vector<uint8_t> Contents = ReadWhole(Each.Path, Each.Option, ContentsInput);
    switch (Each.What) {
      case Kind::Raw:
        Files.push_back(RawFile(Each.Name, std::move(Contents)));
        break;
      case Kind::Freeform:
        Files.push_back(FreeformFile(Each.Name, {SectionInput{EFI_SECTION_RAW, std::move(Contents)}}));
        break;
      case Kind::Driver:
        try {
          Files.push_back(DriverFile(Each.Name, std::move(Contents)));
        } catch (const std::invalid_argument &Error) {
          throw InputError(Each.Option + ": " + Error.what());
        }
        break;
    }
  }
  std::vector<uint8_t> Image;
  try {
    Image = BuildVolume(Files, Options);
  } catch (const std::invalid_argument &Error) {
    throw InputError(std::string("cannot build the volume: ") + Error.what());
  }
  try {
    WriteFileAtomically(Output, Image);
  } catch (const FileError &Error) {
    throw InputError(std::string("--output ") + Error.what());
  }
}

void List(const std::string &Path, std::ostream &Out) {
  std::vector<uint8_t> Image = ReadWhole(Path, "--list", ImageInput);
  try {
    FirmwareVolume Volume(std::move(Image));
    for (const auto &File : Volume.Files()) {
      Out << FormatGuid(File.Name) << ' ' << FileTypeName(File.Type) << ' ' << File.Data.size() << '\n';
    }
  } catch (const FormatError &Error) {
    throw InputError("--list: " + Path + ": " + Error.what());
  }
}

}  // namespace

int RunFvbuild(const std::vector<std::string> &Arguments, std::ostream &Out, std::ostream &Err) {
  CLI::App App(Synopsis, "fvbuild");
  App.footer(Footer);
  App.set_version_flag("--version", std::string("fvbuild ") + DPD_VERSION, "Print the version and exit");
  App.get_formatter()->column_width(30);
  std::string Output;
  std::string Listed;
  std::string BlockSize;
  std::string FvName;
  std::string ErasePolarity;
  std::vector<std::string> Raw;
  std::vector<std::string> Freeform;
  std::vector<std::string> Driver;
  auto *OutputOption = App.add_option("--output", Output, "The volume to write")->type_name("OUT.fv");
  auto *ListOption = App.add_option("--list", Listed, "List the files of a volume, and build nothing")->type_name("IN.fv");
  auto *BlockOption =
      App.add_option("--block-size", BlockSize, "Block size of the volume, decimal or 0x hexadecimal (default 0x1000)")
          ->type_name("N");
  auto *NameOption =
      App.add_option("--fv-name", FvName, "Volume name, written as the extended header (default: none)")->type_name("GUID");
  auto *PolarityOption =
      App.add_option("--erase-polarity", ErasePolarity, "What erased flash reads as: 0 or 1 (default 1)")->type_name("0|1");
  auto *RawOption = App.add_option("--raw", Raw, "A RAW file: ReadFile gives back the file's bytes exactly as given")
                        ->type_name("GUID=PATH")
                        ->allow_extra_args(false);
  auto *FreeformOption = App.add_option("--freeform", Freeform, "A FREEFORM file holding the file's bytes as one RAW section")
                             ->type_name("GUID=PATH")
                             ->allow_extra_args(false);
  auto *DriverOption =
      App.add_option("--driver", Driver,
                     "A DXE driver file: a dependency expression of TRUE and a PE32 section holding the image")
          ->type_name("GUID=PE32PATH")
          ->allow_extra_args(false);

  try {
    // CLI11 takes the arguments last first.
    std::vector<std::string> Reversed(Arguments.rbegin(), Arguments.rend());
    App.parse(Reversed);
  } catch (const CLI::CallForHelp &) {
    Out << App.help();
    return 0;
  } catch (const CLI::CallForVersion &Version) {
    Out << Version.what() << '\n';
    return 0;
  } catch (const CLI::ParseError &Error) {
    Err << "fvbuild: " << PrintableLines(Error.what()) << "\nRun fvbuild --help for the options.\n";
    return 2;
  }

  try {
    if (ListOption->count() != 0) {
      for (const auto *Build :
           {OutputOption, BlockOption, NameOption, PolarityOption, RawOption, FreeformOption, DriverOption}) {
        if (Build->count() != 0) {
          throw InputError("--list takes no other options, and " + Build->get_name() + " was given");
        }
      }
      List(Listed, Out);
      return 0;
    }
    if (OutputOption->count() == 0) {
      throw InputError("--output is missing: give --output OUT.fv to build a volume, or --list IN.fv to read one");
    }
    VolumeOptions Options;
    if (BlockOption->count() != 0) {
      const auto Size = ParseUnsigned(BlockSize);
      if (!Size || *Size == 0 || *Size > UINT32_MAX) {
        throw InputError("--block-size: \"" + BlockSize + "\" is not a block size from 1 to 0xFFFFFFFF");
      }
      Options.BlockSize = static_cast<uint32_t>(*Size);
    }
    if (NameOption->count() != 0) {
      Options.Name = GuidArgument("--fv-name", FvName);
    }
    if (PolarityOption->count() != 0) {
      if (ErasePolarity != "0" && ErasePolarity != "1") {
        throw InputError("--erase-polarity is 0 or 1, not \"" + ErasePolarity + "\"");
      }
      Options.ErasePolarity = ErasePolarity == "1" ? 1 : 0;
    }
    // The files in the order they were named, whichever option named them.
    std::vector<Input> Inputs;
    std::map<const CLI::Option *, size_t> Taken;
    for (const CLI::Option *Given : App.parse_order()) {
      const Kind What = Given == RawOption ? Kind::Raw : Given == FreeformOption ? Kind::Freeform : Kind::Driver;
      if (Given != RawOption && Given != FreeformOption && Given != DriverOption) {
        continue;
      }
      const std::vector<std::string> &Values = Given == RawOption ? Raw : Given == FreeformOption ? Freeform : Driver;
      const size_t Index = Taken[Given]++;
      if (Index < Values.size()) {
        Inputs.push_back(FileArgument(What, Given->get_name(), Values[Index]));
      }
    }
    Build(Inputs, Options, Output);
    return 0;
  } catch (const InputError &Error) {
    Err << "fvbuild: " << PrintableLines(Error.what()) << '\n';
    return 2;
  } catch (const std::exception &Error) {
    Err << "fvbuild: " << PrintableLines(Error.what()) << '\n';
    return 2;
  }
}

}  // namespace fv
