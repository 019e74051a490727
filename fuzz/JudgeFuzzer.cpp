// The judge on recorded boots of the example boards, after a driver did
// what it likes with everything it controls: the PCD tokens, the shared
// record and its table, the record it installed and its operations'
// addresses, the TSC table, the registry's addresses, the LockBox messages,
// the arguments of its calls, what its entries and operations answered. The
// judge and dpd-sim's report must take all of it without a crash of their
// own; the verdict does not matter here. Only the judge and the report run
// after the boot's phases: nothing here runs the driver's code on what was
// changed, so a crash is theirs.
#include "BoardFile.h"
#include "Guid/TscFrequencyTable.h"
#include "Guids.h"
#include "Judge.h"
#include "JudgeFault.h"
#include "Report.h"
#include "Session.h"
#include "TextReport.h"
#include "firmware/PointerRegistryModel.h"
#include "firmware/SmmCommunication.h"
#include "firmware/SmramArena.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The boards the recorded boots run, read once.
const std::vector<dpdsim::BoardFile> &Boards() {
  static const std::vector<dpdsim::BoardFile> All = [] {
    std::vector<dpdsim::BoardFile> Read;
    for (const auto &Name : dpdsim::BuiltinBoardNames()) {
      Read.push_back(dpdsim::ResolveBoard(Name));
    }
    return Read;
  }();
  return All;
}

class Input {
 public:
  explicit Input(std::span<const uint8_t> Bytes) : Bytes_(Bytes) {}
  bool Empty() const { return At_ >= Bytes_.size(); }
  uint8_t Byte() { return Empty() ? 0 : Bytes_[At_++]; }
  uint64_t Word() {
    uint64_t Value = 0;
    for (int Index = 0; Index < 8; Index++) {
      Value |= uint64_t{Byte()} << (8 * Index);
    }
    return Value;
  }

 private:
  std::span<const uint8_t> Bytes_;
  size_t At_ = 0;
};

class Hostile {
 public:
  Hostile(dpdsim::Session &Boot, Input &From) : Boot_(Boot), Platform_(Boot.Platform()), From_(From) {}

  // An address of a kind a driver can hand over.
  uint64_t Address() {
    const uint8_t Kind = From_.Byte();
    const uint64_t Raw = From_.Word();
    auto &Memory = Platform_.Firmware().Memory();
    switch (Kind % 10) {
      case 0: return Raw;
      case 1: return 0;
      case 2: return 0xDEAD00000000ull + (Raw & 0xFFFF);
      case 3: {  // freed pool
        VOID *Block = nullptr;
        Memory.AllocatePool(EfiBootServicesData, 32, &Block, 1);
        Memory.FreePool(Block);
        return reinterpret_cast<uint64_t>(Block) + (Raw & 0x3F);
      }
      case 4: {  // a small live pool block
        VOID *Block = nullptr;
        Memory.AllocatePool(EfiBootServicesData, 1 + (Raw & 7), &Block, 1);
        return reinterpret_cast<uint64_t>(Block);
      }
      case 5: {  // inside a live page
        EFI_PHYSICAL_ADDRESS Page = 0;
        Memory.AllocatePages(AllocateAnyPages, EfiACPIMemoryNVS, 1, &Page, 1);
        return Page + (Raw % EFI_PAGE_SIZE);
      }
      case 6: return emu::SmramArena::Instance().Base() + (Raw % emu::SmramArena::Instance().Size());
      case 7: return ~uint64_t{0} - (Raw & 0xF);
      case 8: {  // inside an image
        const auto &Images = Platform_.Images();
        if (Images.empty()) {
          return Raw;
        }
        const auto &Image = *Images[Raw % Images.size()];
        return Image.Base() + (Raw >> 8) % Image.Size();
      }
      default: {  // a freed page
        EFI_PHYSICAL_ADDRESS Page = 0;
        Memory.AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &Page, 1);
        Memory.FreePages(Page, 1);
        return Page + (Raw % EFI_PAGE_SIZE);
      }
    }
  }

  void SetToken(UINTN Token, uint64_t Value) {
    if (emu::PcdDatabase *Pcd = Platform_.Firmware().Models().Pcd()) {
      Pcd->SetValue(BOOT_SCRIPT_TOKEN_SPACE_GUID, Token, Value);
    }
  }

  // Bytes of memory a driver may write: a live allocation's, or its own
  // image's.
  uint8_t *Writable(uint64_t Address, uint64_t Length) {
    if (Address == 0 || Platform_.Firmware().Memory().Covering(Address, Length) == nullptr) {
      return nullptr;
    }
    return reinterpret_cast<uint8_t *>(Address);
  }

  void WriteRecord() {
    const emu::PcdDatabase *Pcd = Platform_.Firmware().Models().Pcd();
    const uint64_t Record = Pcd == nullptr ? 0 : Pcd->Value(BOOT_SCRIPT_TOKEN_SPACE_GUID, BOOT_SCRIPT_STATE_TOKEN).value_or(0);
    const uint8_t Offset = From_.Byte() % sizeof(BOOT_SCRIPT_TABLE_STATE);
    const uint64_t Value = Offset == 0 ? Address() : From_.Word();
    if (uint8_t *Bytes = Writable(Record, sizeof(BOOT_SCRIPT_TABLE_STATE))) {
      std::memcpy(Bytes + Offset, &Value, std::min<size_t>(8, sizeof(BOOT_SCRIPT_TABLE_STATE) - Offset));
    }
  }

  void RepointPolicy() {
    auto &Handles = Platform_.Firmware().Handles();
    const auto Carrying = Handles.HandlesWith(DISPLAY_POLICY_PROTOCOL_GUID);
    if (Carrying.empty()) {
      return;
    }
    VOID *Old = nullptr;
    Handles.HandleProtocol(Carrying[0], &DISPLAY_POLICY_PROTOCOL_GUID, &Old);
    Handles.Reinstall(Carrying[0], &DISPLAY_POLICY_PROTOCOL_GUID, Old, reinterpret_cast<VOID *>(Address()));
  }

  void WritePolicy() {
    VOID *Policy = nullptr;
    if (EFI_ERROR(Platform_.Firmware().Handles().LocateProtocol(&DISPLAY_POLICY_PROTOCOL_GUID, nullptr, &Policy))) {
      return;
    }
    const uint8_t Offset = From_.Byte() % sizeof(DISPLAY_POLICY_PROTOCOL);
    const uint64_t Value = Address();
    if (uint8_t *Bytes = Writable(reinterpret_cast<uint64_t>(Policy), sizeof(DISPLAY_POLICY_PROTOCOL))) {
      std::memcpy(Bytes + Offset, &Value, std::min<size_t>(8, sizeof(DISPLAY_POLICY_PROTOCOL) - Offset));
    }
  }

  void Install(const EFI_GUID &Protocol) {
    EFI_HANDLE Handle = nullptr;
    Platform_.Firmware().Handles().Install(&Handle, &Protocol, EFI_NATIVE_INTERFACE,
                                           reinterpret_cast<VOID *>(Address()), 1);
  }

  void FreePolicy() {
    VOID *Policy = nullptr;
    if (!EFI_ERROR(Platform_.Firmware().Handles().LocateProtocol(&DISPLAY_POLICY_PROTOCOL_GUID, nullptr, &Policy))) {
      Platform_.Firmware().Memory().FreePool(Policy);
    }
  }

  void Message() {
    emu::SmmCommunication *Communication = Platform_.Firmware().Models().Communication();
    if (Communication == nullptr) {
      return;
    }
    auto &Log = Communication->MessageLog();
    emu::CommunicatedMessage Sent;
    Sent.Caller = 1 + From_.Byte() % 2;
    Sent.Bytes.resize(From_.Byte());
    for (auto &Byte : Sent.Bytes) {
      Byte = From_.Byte();
    }
    if ((From_.Byte() & 1) != 0) {
      Sent.CommSize = From_.Word();
    }
    if (!Log.empty() && (From_.Byte() & 1) != 0) {
      Log[From_.Byte() % Log.size()] = std::move(Sent);
    } else {
      Log.push_back(std::move(Sent));
    }
  }

  // An argument, the GUID, or the handle slot of one of the images' calls.
  void Argue() {
    auto &Calls = const_cast<std::vector<emu::ServiceCall> &>(Platform_.Trace().Calls());
    if (Calls.empty()) {
      return;
    }
    emu::ServiceCall &Call = Calls[From_.Word() % Calls.size()];
    if (Call.Caller == emu::OutsideImages) {
      return;
    }
    const uint8_t What = From_.Byte();
    switch (What % 4) {
      case 0: Call.Arguments[What / 4 % Call.Arguments.size()] = Address(); break;
      case 1: Call.Guid.reset(); break;
      case 2: {
        EFI_GUID Guid{};
        const uint64_t Low = From_.Word();
        const uint64_t High = From_.Word();
        std::memcpy(&Guid, &Low, 8);
        std::memcpy(reinterpret_cast<uint8_t *>(&Guid) + 8, &High, 8);
        Call.Guid = Guid;
        break;
      }
      default: Call.HandleIn = Address(); break;
    }
  }

  void Answered(judge::Facts &Seen) {
    const uint8_t What = From_.Byte();
    const uint64_t Value = From_.Word();
    switch (What % 3) {
      case 0:
        if (!Seen.Entries.empty()) {
          Seen.Entries[Value % Seen.Entries.size()].Status = From_.Word();
        }
        break;
      case 1:
        if (!Seen.VideoTables.empty()) {
          auto &Call = Seen.VideoTables[Value % Seen.VideoTables.size()];
          Call.Status = From_.Word();
          Call.Size = static_cast<UINT32>(From_.Word());
          Call.TableNull = (From_.Byte() & 1) != 0;
        }
        break;
      default:
        if (!Seen.Operations.empty()) {
          auto &Call = Seen.Operations[Value % Seen.Operations.size()];
          Call.Status = From_.Word();
          Call.LidState = static_cast<UINT32>(From_.Word());
          Call.Answers[From_.Byte() % 3] = From_.Word();
        }
        break;
    }
  }

  void Run() {
    judge::Observer &Watch = Boot_.Watch();
    for (int Count = 0; Count < 32 && !From_.Empty(); Count++) {
      switch (From_.Byte() % 14) {
        case 0: SetToken(BOOT_SCRIPT_STATE_TOKEN, Address()); break;
        case 1: SetToken(BOOT_SCRIPT_SMM_STATE_TOKEN, Address()); break;
        case 2: WriteRecord(); break;
        case 3: RepointPolicy(); break;
        case 4: WritePolicy(); break;
        case 5: Platform_.Firmware().System().InstallConfigurationTable(TSC_FREQUENCY_TABLE_GUID,
                                                               reinterpret_cast<VOID *>(Address()));
          break;
        case 6:
          if (emu::PointerRegistryModel *Registry = Platform_.Firmware().Models().Registry()) {
            Registry->Add(Address(), 1);
          }
          break;
        case 7: Message(); break;
        case 8: Argue(); break;
        case 9: Install(From_.Byte() % 2 == 0 ? DISPLAY_POLICY_PROTOCOL_GUID : NORMAL_BOOT_SIGNAL_GUID); break;
        case 10: FreePolicy(); break;
        case 11: Answered(const_cast<judge::Facts &>(Watch.Seen())); break;
        case 12:
          // A step in which nothing runs: the Observer reads what the driver left.
          Watch.Step(static_cast<judge::StepKind>(From_.Byte() % 8), [] {});
          break;
        default: {
          VOID *Policy = nullptr;
          if (!EFI_ERROR(Platform_.Firmware().Handles().LocateProtocol(&DISPLAY_POLICY_PROTOCOL_GUID, nullptr, &Policy))) {
            (void)judge::Observer::Callable(Platform_, static_cast<DISPLAY_POLICY_PROTOCOL *>(Policy));
          }
          break;
        }
      }
    }
  }

 private:
  dpdsim::Session &Boot_;
  emu::EmulatedBoot &Platform_;
  Input &From_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  Input From({Data, Size});
  const auto &All = Boards();
  dpdsim::Session Boot(All[From.Byte() % All.size()]);
  Boot.Run();
  // The driver has run; from here on every fault is the judge's or the
  // report's.
  const dpdfuzz::JudgingScope Judging;
  Hostile(Boot, From).Run();
  (void)judge::Judge(Boot.Watch().Finish());
  std::ostringstream Text;
  dpdsim::PrintReport(Text, dpdsim::BuildReport(Boot, {.Detail = false, .Stable = true}), false);
  return 0;
}
