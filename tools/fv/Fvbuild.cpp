#include "fv/Fvbuild.h"

#include "fv/Ffs.h"
#include "fv/Guid.h"
#include "fv/VolumeBuilder.h"
#include "fv/VolumeReader.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>

namespace fv {
namespace {

constexpr const char *Usage =
    "usage: fvbuild --output OUT.fv [--block-size N] [--fv-name GUID] [--erase-polarity 0|1]\n"
    "               [--raw GUID=PATH]... [--freeform GUID=PATH]... [--driver GUID=PE32PATH]...\n"
    "       fvbuild --list IN.fv\n";

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An input or output that failed: exit status 1.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class Kind { Raw, Freeform, Driver };

struct Input {
  Kind What;
  EFI_GUID Name;
  std::string Path;
};

struct Command {
  std::optional<std::string> Output;
  std::optional<std::string> List;
  VolumeOptions Options;
  std::vector<Input> Inputs;
};

std::optional<uint64_t> ParseNumber(std::string_view Text) {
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

EFI_GUID GuidArgument(const std::string &Option, std::string_view Text) {
  auto Guid = ParseGuid(Text);
  if (!Guid) {
    throw UsageError(Option + ": \"" + std::string(Text) + "\" is not a GUID (8-4-4-4-12 hexadecimal digits)");
  }
  return *Guid;
}

Command Parse(const std::vector<std::string> &Arguments) {
  Command Parsed;
  bool BuildOptions = false;
  for (size_t Index = 0; Index < Arguments.size(); Index++) {
    const std::string &Option = Arguments[Index];
    if (Index + 1 >= Arguments.size()) {
      throw UsageError(Option.starts_with("--") ? Option + " needs a value" : "unexpected argument " + Option);
    }
    const std::string &Value = Arguments[++Index];
    if (Option == "--list") {
      Parsed.List = Value;
      continue;
    }
    BuildOptions = true;
    if (Option == "--output") {
      Parsed.Output = Value;
    } else if (Option == "--block-size") {
      const auto Size = ParseNumber(Value);
      if (!Size || *Size == 0 || *Size > UINT32_MAX) {
        throw UsageError("--block-size: \"" + Value + "\" is not a block size from 1 to 0xFFFFFFFF");
      }
      Parsed.Options.BlockSize = static_cast<uint32_t>(*Size);
    } else if (Option == "--fv-name") {
      Parsed.Options.Name = GuidArgument(Option, Value);
    } else if (Option == "--erase-polarity") {
      if (Value != "0" && Value != "1") {
        throw UsageError("--erase-polarity is 0 or 1, not \"" + Value + "\"");
      }
      Parsed.Options.ErasePolarity = Value == "1" ? 1 : 0;
    } else if (Option == "--raw" || Option == "--freeform" || Option == "--driver") {
      const size_t Equals = Value.find('=');
      if (Equals == std::string::npos || Equals + 1 == Value.size()) {
        throw UsageError(Option + " takes GUID=PATH, not \"" + Value + "\"");
      }
      const Kind What = Option == "--raw" ? Kind::Raw : Option == "--freeform" ? Kind::Freeform : Kind::Driver;
      Parsed.Inputs.push_back({What, GuidArgument(Option, std::string_view(Value).substr(0, Equals)),
                               Value.substr(Equals + 1)});
    } else {
      throw UsageError("unknown option " + Option);
    }
  }
  if (Parsed.List && BuildOptions) {
    throw UsageError("--list takes no other options");
  }
  if (!Parsed.List && !Parsed.Output) {
    throw UsageError("--output is missing");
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

void Build(const Command &Parsed) {
  std::vector<FileInput> Files;
  for (const auto &Input : Parsed.Inputs) {
    std::vector<uint8_t> Contents = ReadWhole(Input.Path);
    switch (Input.What) {
      case Kind::Raw:
        Files.push_back(RawFile(Input.Name, std::move(Contents)));
        break;
      case Kind::Freeform:
        Files.push_back(FreeformFile(Input.Name, {SectionInput{EFI_SECTION_RAW, std::move(Contents)}}));
        break;
      case Kind::Driver:
        Files.push_back(DriverFile(Input.Name, std::move(Contents)));
        break;
    }
  }
  const std::vector<uint8_t> Image = BuildVolume(Files, Parsed.Options);
  std::ofstream Stream(*Parsed.Output, std::ios::binary | std::ios::trunc);
  Stream.write(reinterpret_cast<const char *>(Image.data()), static_cast<std::streamsize>(Image.size()));
  Stream.close();
  if (!Stream) {
    throw Failure("cannot write " + *Parsed.Output);
  }
}

void List(const std::string &Path, std::ostream &Out) {
  FirmwareVolume Volume(ReadWhole(Path));
  for (const auto &File : Volume.Files()) {
    Out << FormatGuid(File.Name) << ' ' << FileTypeName(File.Type) << ' ' << File.Data.size() << '\n';
  }
}

}  // namespace

int RunFvbuild(const std::vector<std::string> &Arguments, std::ostream &Out, std::ostream &Err) {
  if (Arguments.size() == 1 && (Arguments[0] == "--help" || Arguments[0] == "-h")) {
    Out << Usage;
    return 0;
  }
  try {
    const Command Parsed = Parse(Arguments);
    if (Parsed.List) {
      try {
        List(*Parsed.List, Out);
      } catch (const FormatError &Error) {
        throw Failure(*Parsed.List + ": " + Error.what());
      }
    } else {
      Build(Parsed);
    }
    return 0;
  } catch (const UsageError &Error) {
    Err << "fvbuild: " << Error.what() << '\n' << Usage;
    return 2;
  } catch (const Failure &Error) {
    Err << "fvbuild: " << Error.what() << '\n';
    return 1;
  } catch (const std::invalid_argument &Error) {
    Err << "fvbuild: " << Error.what() << '\n';
    return 1;
  }
}

}  // namespace fv
