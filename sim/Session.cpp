#include "Session.h"

#include "BootScriptBuilder.h"

#include "Guid/TscFrequencyTable.h"
#include "Guids.h"
#include "VideoTable.h"
#include "fv/FlashImage.h"
#include "fv/Guid.h"
#include "fv/VolumeReader.h"

#include "loader/ImageSlot.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace dpdsim {
namespace {

std::vector<uint8_t> VolumeBytes(const VolumeSpec &Spec, size_t Number) {
  const std::string What = Spec.Origin + ": volume " + std::to_string(Number) + ":";
  switch (Spec.From) {
    case VolumeSpec::Source::Sample:
      return SampleVolume();
    case VolumeSpec::Source::Image:
      return ReadInputFile(Spec.Path, What, fv::ImageInput);
    case VolumeSpec::Source::Files:
      break;
  }
  std::vector<fv::FileInput> Files;
  for (const auto &File : Spec.Files) {
    std::vector<uint8_t> Contents = ReadInputFile(File.Path, What, fv::ContentsInput);
    try {
      switch (File.Type) {
        case VolumeFileType::Raw:
          Files.push_back(fv::RawFile(File.Name, std::move(Contents)));
          break;
        case VolumeFileType::Freeform:
          Files.push_back(fv::FreeformFile(File.Name, {fv::SectionInput{EFI_SECTION_RAW, std::move(Contents)}}));
          break;
        case VolumeFileType::Driver:
          Files.push_back(fv::DriverFile(File.Name, std::move(Contents)));
          break;
      }
    } catch (const std::invalid_argument &Error) {
      throw InputError(What + " " + File.Path + ": " + Error.what());
    }
  }
  try {
    return fv::BuildVolume(Files, Spec.Layout);
  } catch (const std::invalid_argument &Error) {
    throw InputError(What + " cannot build the volume: " + Error.what());
  }
}

struct FlashVolume {
  std::vector<uint8_t> Bytes;
  std::string Label;
};

// Sections whose volumes a DXE core would find and this reader could not
// open, named for the warnings.
void Unopened(const std::vector<fv::ImageSection> &Sections, const std::string &Where,
              std::vector<std::string> &Warnings) {
  for (const auto &Section : Sections) {
    if (!Section.Volume && !Section.Opened && !Section.NotOpened.empty()) {
      Warnings.push_back(Where + ": a section holds " + Section.NotOpened + "; a volume inside it is not published");
    }
    Unopened(Section.Children, Where, Warnings);
  }
}

// The number of the volume each nested volume lies in.
void Parents(const fv::ImageVolume &Volume, std::map<const fv::ImageVolume *, unsigned> &Into);

void Parents(const std::vector<fv::ImageSection> &Sections, unsigned Holder,
             std::map<const fv::ImageVolume *, unsigned> &Into) {
  for (const auto &Section : Sections) {
    if (Section.Volume) {
      Into[Section.Volume.get()] = Holder;
      Parents(*Section.Volume, Into);
    }
    Parents(Section.Children, Holder, Into);
  }
}

void Parents(const fv::ImageVolume &Volume, std::map<const fv::ImageVolume *, unsigned> &Into) {
  for (const auto &File : Volume.Files) {
    Parents(File.Sections, Volume.Number, Into);
  }
}

// The volumes a DXE core publishes from an image: each firmware file system
// at the top and every one inside a file (volume images, through the
// encapsulations), in the order of the listing. A file of one volume keeps
// its path as its label.
std::vector<FlashVolume> FlashVolumes(std::vector<uint8_t> Bytes, const std::string &Path,
                                      std::vector<std::string> &Warnings) {
  const fv::FlashImage Image(std::move(Bytes));
  const auto All = Image.AllVolumes();
  const bool Plain = All.size() == 1 && Image.Gaps().empty();
  std::map<const fv::ImageVolume *, unsigned> Holders;
  for (const auto &Top : Image.Volumes()) {
    Parents(Top, Holders);
  }
  std::vector<FlashVolume> Found;
  for (const auto *Volume : All) {
    const std::string Name = Path + " volume " + std::to_string(Volume->Number);
    if (Volume->TrailingBytes != 0) {
      Warnings.push_back(Name + ": " + std::to_string(Volume->TrailingBytes) +
                         " bytes after it in its section belong to no volume");
    }
    if (!Volume->Volume) {
      continue;  // another file system, such as a variable store
    }
    for (const auto &File : Volume->Files) {
      Unopened(File.Sections, Name + ", file " + fv::FormatGuid(File.Entry.Name), Warnings);
    }
    const auto Holder = Holders.find(Volume);
    Found.push_back({std::vector<uint8_t>(Volume->Bytes.begin(), Volume->Bytes.end()),
                     Plain                    ? Path
                     : Holder == Holders.end() ? Name + " at " + emu::Hex(Volume->Offset)
                                               : Name + " in volume " + std::to_string(Holder->second)});
  }
  for (const auto &[Offset, Length] : Image.Gaps()) {
    const auto Run = Image.Bytes().subspan(Offset, Length);
    const bool Erased = std::all_of(Run.begin(), Run.end(), [](uint8_t Byte) { return Byte == 0xFF; }) ||
                        std::all_of(Run.begin(), Run.end(), [](uint8_t Byte) { return Byte == 0x00; });
    Warnings.push_back(Path + ": " + std::to_string(Length) + " bytes at " + emu::Hex(Offset) +
                       " belong to no volume" + (Erased ? " (erased)" : " (not erased: junk, or a volume this reader "
                                                                       "does not recognise)"));
  }
  return Found;
}

// The driver's own file, where the image holds it; else the first DXE
// driver, as the dispatcher starts the first it finds.
bool IsDriverFile(const fv::File &File, bool Own) {
  static const EFI_GUID Driver = *fv::ParseGuid(DPD_DRIVER_FILE_GUID);
  if (Own) {
    return fv::SameGuid(File.Name, Driver) &&
           (File.Type == EFI_FV_FILETYPE_DRIVER || File.Type == EFI_FV_FILETYPE_COMBINED_MM_DXE);
  }
  return File.Type == EFI_FV_FILETYPE_DRIVER;
}

// The PE32 image of a file, in its own sections or inside an encapsulation,
// as the DXE core finds it.
const fv::ImageSection *Pe32Section(const std::vector<fv::ImageSection> &Sections) {
  for (const auto &Section : Sections) {
    if (Section.Type == EFI_SECTION_PE32) {
      return &Section;
    }
    if (const fv::ImageSection *Inside = Pe32Section(Section.Children)) {
      return Inside;
    }
  }
  return nullptr;
}

}  // namespace

std::vector<uint8_t> SampleVolume() {
  auto Table = [](const char *Name, size_t Size) {
    std::vector<uint8_t> Bytes(Size);
    std::memcpy(Bytes.data(), Name, std::strlen(Name));
    for (size_t Index = std::strlen(Name); Index < Size; Index++) {
      Bytes[Index] = static_cast<uint8_t>(Index);
    }
    return Bytes;
  };
  return fv::BuildVolume({fv::RawFile(VIDEO_TABLE_FILE_A_GUID, Table("SAMPLE VIDEO TABLE A", 256)),
                          fv::RawFile(VIDEO_TABLE_FILE_B_GUID, Table("SAMPLE VIDEO TABLE B", 192))});
}

Session::Session(BoardFile Board, DriverChoice Choice) : Board_(std::move(Board)) {
  Platform_ = std::make_unique<emu::EmulatedBoot>(Board_.Config);
  if (Board_.PublishedTscHz) {
    std::vector<uint8_t> Frequency(8);
    for (int Index = 0; Index < 8; Index++) {
      Frequency[Index] = static_cast<uint8_t>(*Board_.PublishedTscHz >> (Index * 8));
    }
    Platform_->AddConfigurationTable(TSC_FREQUENCY_TABLE_GUID, Frequency);
  }
  for (size_t Index = 0; Index < Board_.Volumes.size(); Index++) {
    const VolumeSpec &Spec = Board_.Volumes[Index];
    const std::string What = Spec.Origin + ": volume " + std::to_string(Index + 1) + ": " +
                             (Spec.Path.empty() ? "" : Spec.Path + ": ");
    std::vector<FlashVolume> Found;
    try {
      if (Spec.From == VolumeSpec::Source::Image) {
        Found = FlashVolumes(VolumeBytes(Spec, Index + 1), fv::InputName(Spec.Path, fv::ImageInput), Warnings);
      } else {
        Found.push_back({VolumeBytes(Spec, Index + 1), Spec.Label});
      }
      if (Volumes.size() + Found.size() > BoardLimits::Volumes) {
        throw InputError(What + "the board's volumes would be " + std::to_string(Volumes.size() + Found.size()) +
                         " with those in this one, more than a board may publish (" +
                         std::to_string(BoardLimits::Volumes) + ")");
      }
      for (auto &Each : Found) {
        VolumeSpec Published = Spec;
        Published.Label = Each.Label;
        Volumes.push_back({Published, &Platform_->AddFirmwareVolume(std::move(Each.Bytes), Spec.Protocol)});
      }
    } catch (const fv::FormatError &Error) {
      throw InputError(What + "not a firmware volume or flash image the platform accepts: " + Error.what());
    }
    if (Found.empty()) {
      Warnings.push_back(What + "it holds no firmware file system: no volume of it is published");
    }
  }
  for (const auto &Spec : Board_.Images) {
    ImageRun Run;
    Run.Spec = Spec;
    for (const bool Own : {true, false}) {
      for (size_t Index = 0; Spec.FromVolume && Index < Volumes.size() && !Run.SourceFile; Index++) {
        for (const auto &File : Volumes[Index].Protocol->Volume().Files()) {
          if (IsDriverFile(File, Own)) {
            Run.SourceVolume = Index + 1;
            Run.SourceFile = File.Name;
            break;
          }
        }
      }
    }
    Images.push_back(Run);
  }
  ChooseDriver(std::move(Choice));
  if (Platform_->SmmReadyToLockInstalled()) {
    SmmLock = SmmLockPoint{0, ""};
  }
  emu::BootScriptBuilder Builder(*Platform_);
  if (Board_.BootScript.Record) {
    Builder.CreateRecord();
  }
  if (Board_.BootScript.SmmRecord) {
    Builder.CreateSmmRecord();
  }
  for (const auto &Fault : Board_.Faults) {
    Platform_->Faults().Fail(Fault.Id, Fault.Occurrence, Fault.Status);
  }
  Watch_ = std::make_unique<judge::Observer>(*Platform_);
  if (Board_.BootScript.FillAtRecordInstall) {
    Platform_->FillWhenRecordInstalled([this] {
      Watch_->Step(judge::StepKind::FillBootScript, [this] {
        BootScriptTable = emu::BootScriptBuilder(*Platform_).FillTable(
            emu::BootScriptBuilder::SampleContents(Board_.BootScript.TableLength), Board_.BootScript.TablePages);
      });
    });
  }
}

emu::LoadedImage &Session::LoadImage(uint32_t Number) {
  ImageRun &Run = Images.at(Number - 1);
  emu::ImageOptions Options;
  Options.CodeType = Run.Spec.CodeType;
  Options.DataType = Run.Spec.DataType;
  Options.Smm = Run.Spec.Smm;
  if (Run.SourceFile) {
    Options.Source = emu::ImageSource{Volumes[Run.SourceVolume - 1].Protocol->Handle(), *Run.SourceFile};
  }
  Run.Loaded = &Platform_->LoadImage(*Driver_, Options);
  return *Run.Loaded;
}

void Session::ChooseDriver(DriverChoice Choice) {
  if (Choice.Image != nullptr) {
    Driver_ = Choice.Image;
    Source_ = DriverSource::Asked;
    DriverWhy_ = std::move(Choice.Why);
    return;
  }
  if (const char *Path = std::getenv("DPD_DRIVER_IMAGE"); Path != nullptr && *Path != '\0') {
    Driver_ = &emu::SelectedDriverImage();
    Source_ = DriverSource::Environment;
    DriverWhy_ = "named by DPD_DRIVER_IMAGE";
    return;
  }
  // The driver's own file, the first the volumes hold in the order the DXE core finds them.
  for (size_t Index = 0; Index < Volumes.size(); Index++) {
    const fv::FirmwareVolume &Volume = Volumes[Index].Protocol->Volume();
    for (const auto &File : Volume.Files()) {
      if (!IsDriverFile(File, true)) {
        continue;
      }
      const std::string Where = "driver file " + fv::FormatGuid(File.Name) + " of volume " + std::to_string(Index + 1) +
                                " (" + Volumes[Index].Spec.Label + ")";
      std::vector<uint8_t> Pe32;
      try {
        const fv::FlashImage Read(std::vector<uint8_t>(Volume.Image().begin(), Volume.Image().end()));
        for (const auto &Each : Read.Volumes().front().Files) {
          if (Each.Entry.Offset == File.Offset) {
            if (const fv::ImageSection *Section = Pe32Section(Each.Sections)) {
              Pe32.assign(Section->Data.begin(), Section->Data.end());
            }
          }
        }
      } catch (const fv::FormatError &Error) {
        throw InputError(Where + ": its sections cannot be read: " + Error.what());
      }
      if (Pe32.empty()) {
        throw InputError(Where + ": holds no PE32 section the DXE core could start");
      }
      const std::string Name = "the PE32 section of the " + Where;
      try {
        // Loads of the driver's own file carry its name, as those of its build do.
        Driver_ = &emu::OpenDriverImage(std::move(Pe32), Name, "DisplayPolicyDxe");
      } catch (const emu::ImageFileError &Error) {
        const std::string_view Why = Error.what();
        throw InputError(Where + ": its PE32 section is not an image the DXE core loads: " +
                         std::string(Why.starts_with(Name + ": ") ? Why.substr(Name.size() + 2) : Why));
      }
      Source_ = DriverSource::Volume;
      DriverWhy_ = "the " + Where + ": what the board's volumes hold";
      return;
    }
  }
  Driver_ = &emu::DriverHostImage();
  Source_ = DriverSource::Host;
  DriverWhy_ = "this build's host image: no volume holds the driver's file " + std::string(DPD_DRIVER_FILE_GUID);
}

void Session::RunPhase(const PhaseStep &Step) {
  PhaseRecord Record;
  Record.Step = Step;
  Record.Kind = FindPhaseKind(Step.Kind);
  Record.FirstCall = Platform_->Trace().Calls().size();
  Record.FirstAccess = Platform_->Machine().Trace().Accesses().size();
  Record.Start = Platform_->Machine().Clock().Now();
  Phases.push_back(Record);
  // The record is filled in place: a phase's results refer to it by index.
  PhaseRecord &Running = Phases.back();
  Running.Kind->Run(*this, Step, Running);
  PhaseRecord &Done = Phases.back();
  Done.EndCall = Platform_->Trace().Calls().size();
  Done.EndAccess = Platform_->Machine().Trace().Accesses().size();
  Done.End = Platform_->Machine().Clock().Now();
}

void Session::Run() {
  for (const auto &Step : Board_.Phases) {
    RunPhase(Step);
  }
}

}  // namespace dpdsim
