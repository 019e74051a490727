// The record's operations as the graphics output driver calls them:
// GetVideoTable hands exactly the file the strap selects, from the first
// volume that gives it, or an error and no table; the others answer as they
// always must.
#include "Guids.h"
#include "Protocol/FirmwareVolume2.h"
#include "Rules.h"

#include <algorithm>
#include <functional>

namespace judge::rules {
namespace {

const emu::ServiceCall *First(const Context &Boot, const VideoTableCall &Call, emu::Service Id,
                              const std::function<bool(const emu::ServiceCall &)> &Matches) {
  for (size_t Index = Call.FirstCall; Index < Call.EndCall; Index++) {
    const emu::ServiceCall &Each = Boot.Calls[Index];
    if (Each.Caller != emu::OutsideImages && Each.Id == Id && Matches(Each)) {
      return &Each;
    }
  }
  return nullptr;
}

// The table the call must hand over given the firmware's answers: the
// selected file of the first listed volume whose protocol and ReadFile the
// firmware did not refuse, or none.
struct DueTable {
  std::optional<std::span<const uint8_t>> Bytes;
  size_t Volume = 0;  // from 1, in the platform's order
  EFI_STATUS Status = EFI_SUCCESS;  // what that volume's ReadFile answers with the file
};

DueTable Due(const Context &Boot, const VideoTableCall &Call, const EFI_GUID &Selected) {
  const emu::ServiceCall *Listing = First(Boot, Call, emu::Service::LocateHandleBuffer, [](const auto &Each) {
    return NamesGuid(Each, EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID);
  });
  if (Listing != nullptr && Refused(*Listing)) {
    return {};
  }
  const std::vector<EFI_HANDLE> Volumes = Boot.Platform.FirmwareVolumeHandles();
  std::vector<uint64_t> Listed;
  if (Listing != nullptr) {
    Listed = Listing->Listed;
  } else {
    for (EFI_HANDLE Handle : Volumes) {
      Listed.push_back(reinterpret_cast<uint64_t>(Handle));
    }
  }
  for (uint64_t Handle : Listed) {
    emu::FirmwareVolumeProtocol *Volume = Boot.Platform.FirmwareVolumeOn(reinterpret_cast<EFI_HANDLE>(Handle));
    if (Volume == nullptr) {
      continue;
    }
    const emu::ServiceCall *Opened = First(Boot, Call, emu::Service::HandleProtocol, [&](const auto &Each) {
      return Each.Arguments[0] == Handle && NamesGuid(Each, EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID);
    });
    if (Opened != nullptr && !Gave(*Opened)) {
      continue;
    }
    const auto Interface = reinterpret_cast<uint64_t>(Volume->Interface());
    const emu::ServiceCall *Read = First(Boot, Call, emu::Service::FvReadFile,
                                         [&](const auto &Each) { return Each.Arguments[0] == Interface; });
    if (Read != nullptr && Read->Injected) {
      continue;
    }
    const auto &Answer = Volume->Options().ReadFileStatus;
    if (Answer && EFI_ERROR(*Answer)) {
      continue;
    }
    if (const fv::File *File = Volume->Volume().Find(Selected)) {
      const size_t Number = static_cast<size_t>(std::find(Volumes.begin(), Volumes.end(), reinterpret_cast<EFI_HANDLE>(Handle)) - Volumes.begin()) + 1;
      return {File->Data, Number, Read != nullptr ? Read->Status : Answer.value_or(EFI_SUCCESS)};
    }
  }
  return {};
}

void JudgeVideoTable(const Context &Boot, const VideoTableCall &Call) {
  const EFI_GUID &Selected = SelectedFile(Boot.Board);
  const std::string Said = "GetVideoTable answered " + emu::StatusName(Call.Status);
  for (size_t Index = Call.FirstCall; Index < Call.EndCall; Index++) {
    const emu::ServiceCall &Each = Boot.Calls[Index];
    if (Each.Caller != emu::OutsideImages && Each.Id == emu::Service::FvReadFile && !NamesGuid(Each, Selected)) {
      Boot.Break(Rule::VideoTable, "ReadFile named " + (Each.Guid ? emu::DescribeGuid(*Each.Guid) : "no file") +
                                       ", where the strap selects " + emu::DescribeGuid(Selected));
    }
  }
  if (EFI_ERROR(Call.Status)) {
    if (!Call.TableNull || Call.Size != 0) {
      Boot.Break(Rule::VideoTable, Said + " and still handed over a table or a size (" + std::to_string(Call.Size) +
                                       " bytes)");
    }
  } else if (Call.TableNull) {
    Boot.Break(Rule::VideoTable, Said + " without a table");
  } else if (!Call.Pool) {
    Boot.Break(Rule::VideoTable, Said + " with a table that is not a pool buffer the caller can free");
  } else if (Call.Size > Call.BlockSize) {
    Boot.Break(Rule::VideoTable, Said + " with " + std::to_string(Call.Size) + " bytes in a buffer of " +
                                     std::to_string(Call.BlockSize));
  }
  const DueTable Table = Due(Boot, Call, Selected);
  if (!Table.Bytes) {
    if (!EFI_ERROR(Call.Status) && !Call.TableNull) {
      Boot.Break(Rule::VideoTable, Said + " and handed over " + std::to_string(Call.Size) +
                                       " bytes, where no volume gives the selected file");
    }
    // No file: EFI_NOT_FOUND, or the error a call of it was answered.
    bool Explained = !EFI_ERROR(Call.Status) || Call.Status == EFI_NOT_FOUND;
    Boot.ImageCalls(Call.FirstCall, Call.EndCall,
                    [&](const emu::ServiceCall &Each) { Explained = Explained || Each.Status == Call.Status; });
    if (!Explained) {
      Boot.Break(Rule::VideoTable, Said + ", an error none of its calls was answered, where no volume gives the "
                                          "selected file: EFI_NOT_FOUND or the error of the search was due");
    }
  } else if (!EFI_ERROR(Call.Status) && Call.Status != Table.Status) {
    Boot.Break(Rule::VideoTable, Said + ", where " + emu::StatusName(Table.Status) + " was due: the answer of the "
                                     "ReadFile of volume " + std::to_string(Table.Volume) + " that gives the file");
  } else if (EFI_ERROR(Call.Status)) {
    Boot.Break(Rule::VideoTable, Said + ", where volume " + std::to_string(Table.Volume) +
                                     " gives the selected file " + emu::DescribeGuid(Selected));
  } else if (!Call.TableNull && (Call.Size != Table.Bytes->size() ||
                                     !std::equal(Call.Bytes.begin(), Call.Bytes.end(), Table.Bytes->begin(), Table.Bytes->end()))) {
    Boot.Break(Rule::VideoTable, Said + " with " + std::to_string(Call.Size) + " bytes that are not the selected file " +
                                     emu::DescribeGuid(Selected) + " of volume " + std::to_string(Table.Volume));
  }
}

}  // namespace

void JudgeVideoTables(const Context &Boot) {
  for (const auto &Call : Boot.Seen.VideoTables) {
    JudgeVideoTable(Boot, Call);
  }
}

void JudgeOperations(const Context &Boot) {
  for (const auto &Call : Boot.Seen.Operations) {
    switch (Call.What) {
      case OperationCall::Kind::GetLidState:
        if (Call.Status != EFI_SUCCESS || Call.LidState != 1 || Call.Calls != 0) {
          Boot.Break(Rule::Operations, "GetLidState answered " + emu::StatusName(Call.Status) + " and lid state " +
                                           std::to_string(Call.LidState) + " after " + std::to_string(Call.Calls) +
                                           " service call(s): an open lid (1), read from nothing, was due");
        }
        break;
      case OperationCall::Kind::UnsupportedService:
        if (Call.Status != EFI_UNSUPPORTED) {
          Boot.Break(Rule::Operations, "UnsupportedService answered " + emu::StatusName(Call.Status));
        }
        break;
      case OperationCall::Kind::WithoutOutputs:
        if (std::any_of(std::begin(Call.Answers), std::end(Call.Answers),
                        [](EFI_STATUS Each) { return Each != EFI_INVALID_PARAMETER; }) ||
            !Call.OutputsUntouched || Call.Calls != 0) {
          Boot.Break(Rule::Operations, "GetVideoTable or GetLidState without a place for an output did more than "
                                       "refuse with EFI_INVALID_PARAMETER");
        }
        break;
    }
  }
}

}  // namespace judge::rules
