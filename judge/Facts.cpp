#include "Facts.h"

#include "Guid/TscFrequencyTable.h"
#include "Guids.h"
#include "Protocol/SmmReadyToLock.h"
#include "firmware/SmmCommunication.h"

#include <algorithm>
#include <cstring>

namespace judge {
namespace {

size_t MessagesSoFar(emu::EmulatedBoot &Platform) {
  const emu::SmmCommunication *Communication = Platform.Firmware().Models().Communication();
  return Communication == nullptr ? 0 : Communication->Messages().size();
}

size_t AnswersSoFar(emu::EmulatedBoot &Platform) {
  const emu::LockBoxHandler *LockBox = Platform.Firmware().Models().LockBox();
  return LockBox == nullptr ? 0 : LockBox->Messages().size();
}

// An image's event is registered for DXE SMM ready-to-lock: the image that
// created the record waits to close it. An event the firmware kept after it
// answered that it closed it, its image unloaded since, is nobody's wait.
bool LockAwaited(emu::EmulatedBoot &Platform) {
  emu::Firmware &Fw = Platform.Firmware();
  for (const auto &[Protocol, Event] : Fw.Handles().Registrations()) {
    if (!emu::SameGuid(Protocol, EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID)) {
      continue;
    }
    const emu::EventRecord *Record = Fw.Events().Find(Event);
    if (Record != nullptr && Record->Owner != emu::OutsideImages && !Platform.Image(Record->Owner).Unloaded()) {
      return true;
    }
  }
  return false;
}

// Token 0x30000, when the board's database carries it as a 64-bit token.
std::optional<uint64_t> RecordToken(emu::EmulatedBoot &Platform) {
  const emu::PcdDatabase *Pcd = Platform.Firmware().Models().Pcd();
  if (Pcd == nullptr) {
    return std::nullopt;
  }
  for (const emu::PcdToken &Token : Pcd->Tokens()) {
    if (Token.Number == BOOT_SCRIPT_STATE_TOKEN && emu::SameGuid(Token.Space, BOOT_SCRIPT_TOKEN_SPACE_GUID)) {
      return Token.Type == emu::PcdType::Uint64 ? std::optional<uint64_t>(Token.Value) : std::nullopt;
    }
  }
  return std::nullopt;
}

PmcRegisters ReadPmc(emu::EmulatedBoot &Platform) {
  return {static_cast<uint16_t>(Platform.Pci().Read(emu::Pch::Pmc, emu::Pch::AcpiBaseRegister, 2)),
          static_cast<uint8_t>(Platform.Pci().Read(emu::Pch::Pmc, emu::Pch::AcpiControlRegister, 1))};
}

void ImageEvents(emu::EmulatedBoot &Platform, std::vector<EventRuns> &Into) {
  for (const emu::EventRecord *Event : Platform.Firmware().Events().Open()) {
    if (Event->Owner != emu::OutsideImages) {
      Into.push_back({Event->Handle, Event->Notifications});
    }
  }
}

bool MayCloseTheTable(StepKind Kind) {
  return Kind == StepKind::Entry || Kind == StepKind::DxeReadyToLock || Kind == StepKind::SmmReadyToLock;
}

}  // namespace

bool ReadPages(emu::EmulatedBoot &Platform, uint64_t Base, size_t Size, std::vector<uint8_t> &Into) {
  Into.clear();
  if (Base == 0 || Size == 0 || Platform.Firmware().Memory().Covering(Base, Size) == nullptr) {
    return false;
  }
  const auto *Bytes = reinterpret_cast<const uint8_t *>(Base);
  Into.assign(Bytes, Bytes + Size);
  return true;
}

Observer::Observer(emu::EmulatedBoot &Platform) {
  Facts_.Platform = &Platform;
  // A boot's steps and calls, without regrowing.
  Facts_.Entries.reserve(4);
  Facts_.Steps.reserve(16);
  Facts_.VideoTables.reserve(8);
  Facts_.Operations.reserve(8);
  Facts_.EarlierTscTable = Platform.Firmware().Tables().Find(TSC_FREQUENCY_TABLE_GUID);
  Facts_.PmcBefore = ReadPmc(Platform);
}

std::optional<RecordSnapshot> Observer::Snapshot() const {
  emu::EmulatedBoot &Platform = *Facts_.Platform;
  const emu::PcdDatabase *Pcd = Platform.Firmware().Models().Pcd();
  const uint64_t Address =
      Pcd == nullptr ? 0 : Pcd->Value(BOOT_SCRIPT_TOKEN_SPACE_GUID, BOOT_SCRIPT_STATE_TOKEN).value_or(0);
  if (Address == 0 || Platform.Firmware().Memory().Covering(Address, sizeof(BOOT_SCRIPT_TABLE_STATE)) == nullptr) {
    return std::nullopt;
  }
  RecordSnapshot Taken;
  Taken.Address = Address;
  std::memcpy(&Taken.State, reinterpret_cast<const void *>(Address), sizeof(Taken.State));
  const uint64_t Base = Taken.State.ScriptBase;
  const uint64_t Span = uint64_t{Taken.State.ScriptPages} * EFI_PAGE_SIZE;
  const uint64_t Contents = uint64_t{Taken.State.ScriptLength} + BOOT_SCRIPT_TERMINATOR_SIZE;
  Taken.PagesReadable = ReadPages(Platform, Base, Span, Taken.Pages);
  auto Saveable = [&](uint64_t Length) {
    return Base != 0 && Platform.Firmware().IsReadable(Base, Length) && !Platform.Firmware().Smram().Overlaps(Base, Length);
  };
  Taken.PagesSaveable = Saveable(Span);
  Taken.ContentsSaveable = Saveable(Contents);
  return Taken;
}

size_t Observer::Begin(StepKind Kind) {
  emu::EmulatedBoot &Platform = *Facts_.Platform;
  StepFacts Made;
  Made.Kind = Kind;
  Made.FirstCall = Platform.Trace().Calls().size();
  Made.FirstMessage = MessagesSoFar(Platform);
  Made.FirstAnswer = AnswersSoFar(Platform);
  Made.TokenBefore = RecordToken(Platform);
  ImageEvents(Platform, Made.EventsBefore);
  if (MayCloseTheTable(Kind)) {
    Made.LockAwaited = Kind == StepKind::DxeReadyToLock && LockAwaited(Platform);
    Made.Before = Snapshot();
  }
  Facts_.Steps.push_back(std::move(Made));
  return Facts_.Steps.size() - 1;
}

void Observer::End(size_t Index) {
  emu::EmulatedBoot &Platform = *Facts_.Platform;
  StepFacts &Made = Facts_.Steps[Index];
  Made.EndCall = Platform.Trace().Calls().size();
  Made.EndMessage = MessagesSoFar(Platform);
  Made.EndAnswer = AnswersSoFar(Platform);
  Made.TokenAfter = RecordToken(Platform);
  ImageEvents(Platform, Made.EventsAfter);
  if (Made.Before) {
    // The record where it was, and the pages the step found.
    RecordSnapshot After;
    After.Address = Made.Before->Address;
    if (Platform.Firmware().Memory().Covering(After.Address, sizeof(BOOT_SCRIPT_TABLE_STATE)) != nullptr) {
      std::memcpy(&After.State, reinterpret_cast<const void *>(After.Address), sizeof(After.State));
      After.PagesReadable =
          Made.Before->PagesReadable &&
          ReadPages(Platform, Made.Before->State.ScriptBase, Made.Before->Pages.size(), After.Pages);
      Made.After = std::move(After);
    }
  } else if (MayCloseTheTable(Made.Kind)) {
    // A record the step created (and may have closed at once).
    Made.After = Snapshot();
  }
}

EFI_STATUS Observer::StartImage(emu::LoadedImage &Image) {
  EntryFacts Entry;
  Entry.Image = Image.Number();
  Entry.Smm = Image.Smm();
  Entry.Handle = Image.Handle();
  Entry.FirstCall = Facts_.Platform->Trace().Calls().size();
  Entry.Step = Facts_.Steps.size();
  Step(StepKind::Entry, [&] { Entry.Status = Facts_.Platform->StartImage(Image); });
  Entry.EndCall = Facts_.Platform->Trace().Calls().size();
  Facts_.Entries.push_back(Entry);
  return Entry.Status;
}

bool Observer::Callable(emu::EmulatedBoot &Platform, const DISPLAY_POLICY_PROTOCOL *Policy) {
  auto Loaded = [&](const void *Code) {
    return std::any_of(Platform.Images().begin(), Platform.Images().end(),
                       [Code](const auto &Image) { return !Image->Unloaded() && Image->Contains(Code); });
  };
  // The record itself naturally aligned, as every UEFI structure is, in
  // live pool or in a loaded image's data.
  if (reinterpret_cast<uintptr_t>(Policy) % alignof(DISPLAY_POLICY_PROTOCOL) != 0) {
    return false;
  }
  if (Platform.Firmware().Memory().Covering(reinterpret_cast<uint64_t>(Policy), sizeof(*Policy)) == nullptr &&
      !(Loaded(Policy) && Loaded(reinterpret_cast<const uint8_t *>(Policy) + sizeof(*Policy) - 1) &&
        Platform.Firmware().ToolMayRead(reinterpret_cast<uint64_t>(Policy), sizeof(*Policy)))) {
    return false;
  }
  return Loaded(reinterpret_cast<const void *>(Policy->GetLidState)) &&
         Loaded(reinterpret_cast<const void *>(Policy->GetVideoTable)) &&
         Loaded(reinterpret_cast<const void *>(Policy->UnsupportedService));
}

const VideoTableCall *Observer::GetVideoTable(DISPLAY_POLICY_PROTOCOL &Policy) {
  emu::EmulatedBoot &Platform = *Facts_.Platform;
  if (!Callable(Platform, &Policy)) {
    return nullptr;
  }
  VideoTableCall Call;
  Call.FirstCall = Platform.Trace().Calls().size();
  VOID *Table = nullptr;
  UINT32 Size = 0;
  Call.Status = emu::CallOperation(Platform.Firmware(), "GetVideoTable", Policy.GetVideoTable, &Table, &Size);
  Call.EndCall = Platform.Trace().Calls().size();
  Call.TableNull = Table == nullptr;
  Call.Size = Size;
  if (Table != nullptr) {
    auto &Memory = Platform.Firmware().Memory();
    const emu::Allocation *Block = Memory.Find(reinterpret_cast<uint64_t>(Table));
    if (Block != nullptr && Block->Kind == emu::AllocationKind::Pool) {
      Call.Pool = true;
      Call.BlockSize = Block->Size;
      const auto *Bytes = static_cast<const uint8_t *>(Table);
      Call.Bytes.assign(Bytes, Bytes + std::min<uint64_t>(Block->Size, Size));
      // The caller's buffer goes back outside the fault plan: the plan's
      // refusals are meant for the driver's calls.
      Memory.FreePool(Table);
    }
  }
  Facts_.VideoTables.push_back(std::move(Call));
  return &Facts_.VideoTables.back();
}

namespace {

// One call of the record's operations as the graphics output driver makes
// it: Run makes the calls and fills in what they answered; the stretch of
// service calls they made is counted around it.
template <typename Run>
const OperationCall *Operate(Facts &Seen, DISPLAY_POLICY_PROTOCOL &Policy, OperationCall::Kind What, Run &&Calls) {
  if (!Observer::Callable(*Seen.Platform, &Policy)) {
    return nullptr;
  }
  OperationCall Call;
  Call.What = What;
  const size_t Before = Seen.Platform->Trace().Calls().size();
  Calls(Call, Seen.Platform->Firmware());
  Call.Calls = Seen.Platform->Trace().Calls().size() - Before;
  Seen.Operations.push_back(Call);
  return &Seen.Operations.back();
}

}  // namespace

const OperationCall *Observer::GetLidState(DISPLAY_POLICY_PROTOCOL &Policy) {
  return Operate(Facts_, Policy, OperationCall::Kind::GetLidState, [&](OperationCall &Call, emu::Firmware &Fw) {
    // A value the operation must overwrite.
    Call.LidState = 0xA5A5A5A5;
    Call.Status = emu::CallOperation(Fw, "GetLidState", Policy.GetLidState, &Call.LidState);
  });
}

const OperationCall *Observer::UnsupportedService(DISPLAY_POLICY_PROTOCOL &Policy) {
  return Operate(Facts_, Policy, OperationCall::Kind::UnsupportedService, [&](OperationCall &Call, emu::Firmware &Fw) {
    Call.Status = emu::CallOperation(Fw, "UnsupportedService", Policy.UnsupportedService);
  });
}

const OperationCall *Observer::WithoutOutputs(DISPLAY_POLICY_PROTOCOL &Policy) {
  return Operate(Facts_, Policy, OperationCall::Kind::WithoutOutputs, [&](OperationCall &Call, emu::Firmware &Fw) {
    int Sentinel = 0;
    VOID *Table = &Sentinel;
    UINT32 Size = 0xDEADBEEF;
    Call.Answers[0] =
        emu::CallOperation(Fw, "GetVideoTable", Policy.GetVideoTable, static_cast<VOID **>(nullptr), &Size);
    Call.Answers[1] =
        emu::CallOperation(Fw, "GetVideoTable", Policy.GetVideoTable, &Table, static_cast<UINT32 *>(nullptr));
    Call.Answers[2] = emu::CallOperation(Fw, "GetLidState", Policy.GetLidState, static_cast<UINT32 *>(nullptr));
    Call.OutputsUntouched = Table == &Sentinel && Size == 0xDEADBEEF;
  });
}

const Facts &Observer::Finish() {
  Facts_.Findings = Facts_.Platform->Report();
  Facts_.PmcAfter = ReadPmc(*Facts_.Platform);
  return Facts_;
}

}  // namespace judge
