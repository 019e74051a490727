#include "Session.h"

#include "BootScriptBuilder.h"

#include "Guid/TscFrequencyTable.h"
#include "VideoTable.h"
#include "fv/VolumeReader.h"

#include <cstring>

namespace dpdsim {
namespace {

std::vector<uint8_t> VolumeBytes(const VolumeSpec &Spec, size_t Number) {
  const std::string What = Spec.Origin + ": volume " + std::to_string(Number) + ":";
  switch (Spec.From) {
    case VolumeSpec::Source::Sample:
      return SampleVolume();
    case VolumeSpec::Source::Image:
      return ReadInputFile(Spec.Path, What);
    case VolumeSpec::Source::Files:
      break;
  }
  std::vector<fv::FileInput> Files;
  for (const auto &File : Spec.Files) {
    std::vector<uint8_t> Contents = ReadInputFile(File.Path, What);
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

Session::Session(BoardFile Board) : Board_(std::move(Board)) {
  Platform_ = std::make_unique<emu::Platform>(Board_.Config);
  if (Board_.PublishedTscHz) {
    std::vector<uint8_t> Frequency(8);
    for (int Index = 0; Index < 8; Index++) {
      Frequency[Index] = static_cast<uint8_t>(*Board_.PublishedTscHz >> (Index * 8));
    }
    Platform_->AddConfigurationTable(TSC_FREQUENCY_TABLE_GUID, Frequency);
  }
  for (const auto &Spec : Board_.Volumes) {
    const size_t Number = Volumes.size() + 1;
    std::vector<uint8_t> Bytes = VolumeBytes(Spec, Number);
    try {
      Volumes.push_back({Spec, &Platform_->AddFirmwareVolume(std::move(Bytes), Spec.Protocol)});
    } catch (const fv::FormatError &Error) {
      throw InputError(Spec.Origin + ": volume " + std::to_string(Number) + ": " +
                       (Spec.Path.empty() ? "" : Spec.Path + ": ") + "not a firmware volume the platform accepts: " +
                       Error.what());
    }
  }
  for (const auto &Spec : Board_.Images) {
    ImageRun Run;
    Run.Spec = Spec;
    if (Spec.FromVolume) {
      // The dispatcher runs the driver from the first DXE driver file it finds.
      for (size_t Index = 0; Index < Volumes.size() && !Run.SourceFile; Index++) {
        for (const auto &File : Volumes[Index].Protocol->Volume().Files()) {
          if (File.Type == EFI_FV_FILETYPE_DRIVER) {
            Run.SourceVolume = Index + 1;
            Run.SourceFile = File.Name;
            break;
          }
        }
      }
    }
    Images.push_back(Run);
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
  Run.Loaded = &Platform_->LoadImage(emu::DriverHostImage(), Options);
  return *Run.Loaded;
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
