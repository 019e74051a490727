#include "BootInput.h"

#include "Guid/BootScriptTable.h"
#include "firmware/ServiceStatuses.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace dpdfuzz {
namespace {

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> Bytes) : Bytes_(Bytes) {}
  uint8_t U8() { return At_ < Bytes_.size() ? Bytes_[At_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(U8() | U8() << 8); }
  uint32_t U32() { return U16() | static_cast<uint32_t>(U16()) << 16; }
  uint64_t U64() { return U32() | static_cast<uint64_t>(U32()) << 32; }
  std::vector<uint8_t> Take(size_t Count) {
    Count = std::min(Count, Bytes_.size() - At_);
    const auto First = Bytes_.begin() + static_cast<std::ptrdiff_t>(At_);
    std::vector<uint8_t> Taken(First, First + static_cast<std::ptrdiff_t>(Count));
    At_ += Count;
    return Taken;
  }
  bool Empty() const { return At_ >= Bytes_.size(); }

 private:
  std::span<const uint8_t> Bytes_;
  size_t At_ = 0;
};

class Writer {
 public:
  void U8(uint8_t Value) { Bytes_.push_back(Value); }
  void U16(uint16_t Value) {
    U8(static_cast<uint8_t>(Value));
    U8(static_cast<uint8_t>(Value >> 8));
  }
  void U32(uint32_t Value) {
    U16(static_cast<uint16_t>(Value));
    U16(static_cast<uint16_t>(Value >> 16));
  }
  void U64(uint64_t Value) {
    U32(static_cast<uint32_t>(Value));
    U32(static_cast<uint32_t>(Value >> 32));
  }
  void Put(const std::vector<uint8_t> &Bytes) { Bytes_.insert(Bytes_.end(), Bytes.begin(), Bytes.end()); }
  std::vector<uint8_t> Bytes() && { return std::move(Bytes_); }

 private:
  std::vector<uint8_t> Bytes_;
};

enum : uint8_t {
  VolumeRaw = 1 << 0,
  VolumeFileA = 1 << 1,
  VolumeFileB = 1 << 2,
  VolumeOtherFile = 1 << 3,
  VolumeFreeform = 1 << 4,
};
enum : uint8_t { FaultAnyService = 1 << 0, FaultAnyCaller = 1 << 1, FaultSecondImage = 1 << 2 };
// The extension block's flags; a set bit is the non-default value. Bits 0
// to 5 and 11 carry board settings (BoardSchema.cpp).
enum : uint16_t {
  ExtensionSecondLoadInSmm = 1 << 6,
  ExtensionRuntimeImages = 1 << 7,
  ExtensionEarlierRecord = 1 << 8,
  ExtensionEarlierTable = 1 << 9,
  ExtensionClaimedLength = 1 << 10,
  ExtensionLoaderImages = 1 << 12,
  ExtensionFillLocks = 1 << 13,
};
// The SMRAM byte after the block: the SMM copy's place in bits 2:0, then
// the earlier record and its table in SMRAM.
enum : uint8_t { SmramSmmCopy = 7, SmramRecord = 1 << 3, SmramTable = 1 << 4 };
// The attacker byte: how many attacks follow in bits 1:0; bits 4:2 carry
// board settings (the SMRAM map's answer, the fill at the record's
// installation).
enum : uint8_t { AttackerCount = 3 };

constexpr EFI_STATUS Refusals[] = {EFI_ACCESS_DENIED, EFI_OUT_OF_RESOURCES, EFI_ALREADY_STARTED, EFI_NOT_FOUND,
                                   EFI_INVALID_PARAMETER, EFI_BUFFER_TOO_SMALL, EFI_WARN_STALE_DATA};

// The services the driver calls come first, so that a small index finds one.
constexpr emu::Service DriverServices[] = {
    emu::Service::AllocatePool,       emu::Service::FreePool,       emu::Service::InstallProtocolInterface,
    emu::Service::UninstallProtocolInterface, emu::Service::HandleProtocol, emu::Service::LocateHandleBuffer,
    emu::Service::InstallConfigurationTable,  emu::Service::FvReadFile,     emu::Service::LocateProtocol,
    emu::Service::CreateEvent,        emu::Service::RegisterProtocolNotify, emu::Service::SignalEvent,
    emu::Service::CloseEvent,         emu::Service::CreateEventEx,  emu::Service::AllocatePages,
    emu::Service::FreePages};

std::vector<emu::Service> AllFaultServices() {
  std::vector<emu::Service> All(std::begin(DriverServices), std::end(DriverServices));
  for (size_t Index = 0; Index < emu::ServiceCount; Index++) {
    const auto Id = static_cast<emu::Service>(Index);
    if (emu::ReturnsStatus(Id) && std::find(All.begin(), All.end(), Id) == All.end()) {
      All.push_back(Id);
    }
  }
  return All;
}

constexpr EFI_STATUS VolumeAnswers[] = {EFI_WARN_STALE_DATA,  EFI_WARN_BUFFER_TOO_SMALL, EFI_DEVICE_ERROR,
                                        EFI_ACCESS_DENIED,    EFI_OUT_OF_RESOURCES,      EFI_NOT_FOUND,
                                        EFI_VOLUME_CORRUPTED};

}  // namespace

std::span<const emu::Service> FaultServices() {
  static const std::vector<emu::Service> All = AllFaultServices();
  return All;
}

std::vector<EFI_STATUS> FaultStatuses(emu::Service Id) {
  const auto Listed = emu::ListedStatuses(Id);
  std::vector<EFI_STATUS> Statuses(Listed.begin(), Listed.end());
  // A warning and a success without the work done: what a driver must not
  // take for data.
  Statuses.push_back(EFI_WARN_STALE_DATA);
  Statuses.push_back(EFI_SUCCESS);
  return Statuses;
}

std::span<const EFI_STATUS> ReadFileAnswers() { return VolumeAnswers; }

std::span<const EFI_STATUS> LockBoxRefusals() { return Refusals; }

namespace {

std::array<uint8_t, dpdsim::FuzzBlockSize> BlockSettings(const dpdsim::BoardState &Board) {
  std::array<uint8_t, dpdsim::FuzzBlockSize> Block{};
  dpdsim::EncodeFuzzBlock(Board, Block);
  return Block;
}

uint16_t FlagSettings(const std::array<uint8_t, dpdsim::FuzzBlockSize> &Block) {
  return static_cast<uint16_t>(Block[dpdsim::FuzzBlockFlags] | Block[dpdsim::FuzzBlockFlags + 1] << 8);
}

}  // namespace

bool BootScenario::Extended() const {
  const BootScenario Defaults;
  return FlagSettings(BlockSettings(Board)) != 0 || SecondLoadInSmm || RuntimeImages || LoaderImages ||
         PreloadedEntries != 0 || !LockBoxRules.empty() || EarlierRecord || FillLength != Defaults.FillLength ||
         FillPages != Defaults.FillPages || ClaimedLength || FillLocked || EarlierSmmCopy != SmmCopyInput::None ||
         Attacked();
}

bool BootScenario::Attacked() const {
  return !Attacks.empty() || BlockSettings(Board)[dpdsim::FuzzBlockAttacker] != 0;
}

BootScenario Decode(std::span<const uint8_t> Bytes) {
  Reader In(Bytes);
  BootScenario S;
  std::array<uint8_t, dpdsim::FuzzHeadSize> Head{};
  for (uint8_t &Byte : Head) {
    Byte = In.U8();
  }
  dpdsim::DecodeFuzzHead(Head, S.Board);
  S.Loads = static_cast<uint8_t>(1 + In.U8() % MaxLoads);
  const size_t Volumes = In.U8() % (MaxVolumes + 1);
  for (size_t Index = 0; Index < Volumes; Index++) {
    VolumeInput Volume;
    const uint8_t Kind = In.U8();
    Volume.Raw = (Kind & VolumeRaw) != 0;
    if (Volume.Raw) {
      Volume.Image = In.Take(std::min<size_t>(In.U16(), MaxRawVolume));
    } else {
      Volume.FileA = (Kind & VolumeFileA) != 0;
      Volume.FileB = (Kind & VolumeFileB) != 0;
      Volume.OtherFile = (Kind & VolumeOtherFile) != 0;
      Volume.Freeform = (Kind & VolumeFreeform) != 0;
      Volume.SizeA = In.U16() % (MaxTableSize + 1);
      Volume.SizeB = In.U16() % (MaxTableSize + 1);
      Volume.Fill = In.U8();
    }
    Volume.ReadFileAnswer = In.U8();
    S.Volumes.push_back(std::move(Volume));
  }
  const size_t Faults = In.U8() % (MaxFaults + 1);
  for (size_t Index = 0; Index < Faults; Index++) {
    FaultInput Fault;
    Fault.Service = In.U8();
    Fault.Occurrence = static_cast<uint8_t>(std::max<uint8_t>(In.U8(), 1));
    Fault.Status = In.U8();
    const uint8_t How = In.U8();
    Fault.AnyService = (How & FaultAnyService) != 0;
    Fault.AnyCaller = (How & FaultAnyCaller) != 0;
    Fault.SecondImage = (How & FaultSecondImage) != 0;
    S.Faults.push_back(Fault);
  }
  S.Operations.reserve(MaxOperations);
  while (!In.Empty() && S.Operations.size() < MaxOperations) {
    S.Operations.push_back(static_cast<Operation>(In.U8() % static_cast<uint8_t>(Operation::Count)));
  }
  if (In.Empty()) {
    return S;
  }
  std::array<uint8_t, dpdsim::FuzzBlockSize> Block{};
  const uint16_t Extension = In.U16();
  Block[dpdsim::FuzzBlockFlags] = static_cast<uint8_t>(Extension);
  Block[dpdsim::FuzzBlockFlags + 1] = static_cast<uint8_t>(Extension >> 8);
  S.SecondLoadInSmm = (Extension & ExtensionSecondLoadInSmm) != 0;
  S.RuntimeImages = (Extension & ExtensionRuntimeImages) != 0;
  S.LoaderImages = (Extension & ExtensionLoaderImages) != 0;
  S.PreloadedEntries = In.U8() & 7;
  const size_t Rules = In.U8() % (MaxLockBoxRules + 1);
  for (size_t Index = 0; Index < Rules; Index++) {
    LockBoxRuleInput Rule;
    Rule.Action = In.U8() % 3;
    Rule.Message = In.U8() % 16;
    Rule.Status = In.U8();
    S.LockBoxRules.push_back(Rule);
  }
  RecordInput Record;
  Record.Table = (Extension & ExtensionEarlierTable) != 0;
  Record.Pages = static_cast<uint8_t>(1 + In.U8() % MaxTablePages);
  Record.Length = static_cast<uint16_t>(In.U16() % (Record.Pages * EFI_PAGE_SIZE + 1));
  Record.Locked = In.U8();
  if ((Extension & ExtensionEarlierRecord) != 0) {
    S.EarlierRecord = Record;
  }
  S.FillPages = static_cast<uint8_t>(1 + In.U8() % MaxTablePages);
  S.FillLength = static_cast<uint16_t>(In.U16() % (S.FillPages * EFI_PAGE_SIZE + 1));
  const uint16_t Claimed = In.U16();
  if ((Extension & ExtensionClaimedLength) != 0) {
    S.ClaimedLength = Claimed;
  }
  // Added later, at the end: inputs without it read as nothing in SMRAM.
  const uint8_t Smram = In.U8();
  S.EarlierSmmCopy = static_cast<SmmCopyInput>((Smram & SmramSmmCopy) % static_cast<uint8_t>(SmmCopyInput::Count));
  if (S.EarlierRecord) {
    S.EarlierRecord->InSmram = (Smram & SmramRecord) != 0;
    S.EarlierRecord->TableInSmram = (Smram & SmramTable) != 0;
  }
  // Added later still, after the SMRAM byte.
  const uint8_t FillLock = In.U8();
  if ((Extension & ExtensionFillLocks) != 0) {
    S.FillLocked = FillLock;
  }
  // And after that the attacker: its count and board settings in one byte,
  // then each attack's three.
  const uint8_t Attacker = In.U8();
  Block[dpdsim::FuzzBlockAttacker] = Attacker;
  dpdsim::DecodeFuzzBlock(Block, S.Board);
  const size_t Attacks = (Attacker & AttackerCount) % (MaxAttacks + 1);
  for (size_t Index = 0; Index < Attacks; Index++) {
    emu::SmmAttack Attack;
    Attack.What = static_cast<emu::SmmAttack::Field>(In.U8() % static_cast<uint8_t>(emu::SmmAttack::Field::Count));
    Attack.Where = static_cast<emu::SmmAttack::Target>(In.U8() % static_cast<uint8_t>(emu::SmmAttack::Target::Count));
    Attack.When = static_cast<emu::SmmAttack::Moment>(In.U8() % static_cast<uint8_t>(emu::SmmAttack::Moment::Count));
    S.Attacks.push_back(Attack);
  }
  return S;
}

std::vector<uint8_t> Encode(const BootScenario &S) {
  Writer Out;
  std::array<uint8_t, dpdsim::FuzzHeadSize> Head{};
  dpdsim::EncodeFuzzHead(S.Board, Head);
  for (uint8_t Byte : Head) {
    Out.U8(Byte);
  }
  Out.U8(static_cast<uint8_t>(S.Loads - 1));
  Out.U8(static_cast<uint8_t>(S.Volumes.size()));
  for (const auto &Volume : S.Volumes) {
    if (Volume.Raw) {
      Out.U8(VolumeRaw);
      Out.U16(static_cast<uint16_t>(Volume.Image.size()));
      Out.Put(Volume.Image);
    } else {
      Out.U8(static_cast<uint8_t>((Volume.FileA ? VolumeFileA : 0) | (Volume.FileB ? VolumeFileB : 0) |
                                  (Volume.OtherFile ? VolumeOtherFile : 0) | (Volume.Freeform ? VolumeFreeform : 0)));
      Out.U16(Volume.SizeA);
      Out.U16(Volume.SizeB);
      Out.U8(Volume.Fill);
    }
    Out.U8(Volume.ReadFileAnswer);
  }
  Out.U8(static_cast<uint8_t>(S.Faults.size()));
  for (const auto &Fault : S.Faults) {
    Out.U8(Fault.Service);
    Out.U8(Fault.Occurrence);
    Out.U8(Fault.Status);
    Out.U8(static_cast<uint8_t>((Fault.AnyService ? FaultAnyService : 0) | (Fault.AnyCaller ? FaultAnyCaller : 0) |
                                (Fault.SecondImage ? FaultSecondImage : 0)));
  }
  for (Operation Op : S.Operations) {
    Out.U8(static_cast<uint8_t>(Op));
  }
  if (!S.Extended()) {
    return std::move(Out).Bytes();
  }
  for (size_t Index = S.Operations.size(); Index < MaxOperations; Index++) {
    Out.U8(static_cast<uint8_t>(Operation::Nothing));
  }
  const RecordInput Record = S.EarlierRecord.value_or(RecordInput{});
  const auto Block = BlockSettings(S.Board);
  Out.U16(static_cast<uint16_t>(FlagSettings(Block) | (S.SecondLoadInSmm ? ExtensionSecondLoadInSmm : 0) |
                                (S.RuntimeImages ? ExtensionRuntimeImages : 0) |
                                (S.EarlierRecord ? ExtensionEarlierRecord : 0) |
                                (Record.Table ? ExtensionEarlierTable : 0) |
                                (S.ClaimedLength ? ExtensionClaimedLength : 0) |
                                (S.LoaderImages ? ExtensionLoaderImages : 0) |
                                (S.FillLocked ? ExtensionFillLocks : 0)));
  Out.U8(S.PreloadedEntries);
  Out.U8(static_cast<uint8_t>(S.LockBoxRules.size()));
  for (const auto &Rule : S.LockBoxRules) {
    Out.U8(Rule.Action);
    Out.U8(Rule.Message);
    Out.U8(Rule.Status);
  }
  Out.U8(static_cast<uint8_t>(Record.Pages - 1));
  Out.U16(Record.Length);
  Out.U8(Record.Locked);
  Out.U8(static_cast<uint8_t>(S.FillPages - 1));
  Out.U16(S.FillLength);
  Out.U16(S.ClaimedLength.value_or(0));
  const uint8_t Smram = static_cast<uint8_t>(static_cast<uint8_t>(S.EarlierSmmCopy) |
                                             (Record.InSmram ? SmramRecord : 0) | (Record.TableInSmram ? SmramTable : 0));
  if (Smram != 0 || S.FillLocked || S.Attacked()) {
    Out.U8(Smram);
  }
  if (S.FillLocked || S.Attacked()) {
    Out.U8(S.FillLocked.value_or(0));
  }
  if (S.Attacked()) {
    Out.U8(static_cast<uint8_t>(S.Attacks.size() | Block[dpdsim::FuzzBlockAttacker]));
    for (const auto &Attack : S.Attacks) {
      Out.U8(static_cast<uint8_t>(Attack.What));
      Out.U8(static_cast<uint8_t>(Attack.Where));
      Out.U8(static_cast<uint8_t>(Attack.When));
    }
  }
  return std::move(Out).Bytes();
}

BootScenario FromBoard(const dpdsim::BoardState &Board) {
  BootScenario S;
  S.Board = Board;
  VolumeInput Other;
  Other.OtherFile = true;
  VolumeInput Tables;
  Tables.FileA = true;
  Tables.FileB = true;
  Tables.SizeA = 256;
  Tables.SizeB = 192;
  Tables.Fill = 0xA0;
  S.Volumes = {Other, Tables};
  S.Operations = {Operation::GetVideoTable, Operation::GetLidState, Operation::GetVideoTable,
                  Operation::UnsupportedService};
  return S;
}

emu::BoardConfig ToBoard(const BootScenario &S) {
  emu::BoardConfig Board = dpdsim::FuzzedBoard(S.Board).Config;
  Board.Name = "fuzzed";
  if (Board.Smm) {
    static constexpr EFI_GUID Entries[] = {BOOT_SCRIPT_DATA_LOCK_BOX_GUID, BOOT_SCRIPT_CONTENT_LOCK_BOX_GUID,
                                           BOOT_SCRIPT_HEADER_LOCK_BOX_GUID};
    for (size_t Index = 0; Index < 3; Index++) {
      if ((S.PreloadedEntries & (1 << Index)) != 0) {
        Board.Smm->LockBox.Preloaded.push_back({Entries[Index], std::vector<uint8_t>(8, 0x5A), 0, 1});
      }
    }
    for (const auto &Rule : S.LockBoxRules) {
      emu::LockBoxRule Made;
      Made.Message = Rule.Message;
      Made.Do = Rule.Action == 1   ? emu::LockBoxRule::Action::Refuse
                : Rule.Action == 2 ? emu::LockBoxRule::Action::Ignore
                                   : emu::LockBoxRule::Action::Answer;
      Made.Status = Refusals[Rule.Status % std::size(Refusals)];
      Board.Smm->LockBox.Rules.push_back(Made);
    }
  }
  if (Board.Smm && Board.Pcd) {
    Board.Attacker.Attacks = S.Attacks;
  }
  return Board;
}

}  // namespace dpdfuzz
