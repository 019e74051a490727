#include "SmmAttacker.h"

#include "BootScriptBuilder.h"
#include "Guid/BootScriptTable.h"
#include "EmulatedBoot.h"
#include "firmware/PcdDatabase.h"
#include "firmware/SmmServices.h"
#include "firmware/SmramArena.h"

#include <cstring>

namespace emu {
namespace {

// The protocol another SMM driver publishes its victim block as.
constexpr EFI_GUID OtherDriversProtocol = {0xA77AC4E4, 0x0B1E, 0x4C1E, {0x9A, 0x6B, 0x0D, 0x5E, 0x7A, 0x11, 0x2C, 0x01}};
constexpr uint64_t VictimBytes = 64;

}  // namespace

SmmAttacker::SmmAttacker(EmulatedBoot &Boot, std::vector<SmmAttack> Attacks) : Boot_(Boot), Attacks_(std::move(Attacks)) {
  Boot_.Firmware().Boundary().Listen(this);
}

SmmAttacker::~SmmAttacker() { Boot_.Firmware().Boundary().Listen(nullptr); }

void SmmAttacker::EntryPointBegins() { Act(SmmAttack::Moment::EntryPoints); }

void SmmAttacker::CallOut() { Act(SmmAttack::Moment::CallOuts); }

// Another processor racing SMM code: each read finds the fields flipped
// from what the previous one found.
void SmmAttacker::OutsideRead(uint64_t, uint32_t) {
  if (Acting_) {
    return;
  }
  if (!Raced_) {
    Act(SmmAttack::Moment::Reads);
  } else {
    Acting_ = true;
    PutBack();
    Acting_ = false;
  }
  Raced_ = !Raced_;
}

void SmmAttacker::Act(SmmAttack::Moment When) {
  if (Acting_ || Boot_.Firmware().Models().Pcd() == nullptr) {
    return;
  }
  Acting_ = true;
  for (const SmmAttack &Attack : Attacks_) {
    if (Attack.When != When) {
      continue;
    }
    if (const auto Address = Resolve(Attack.Where)) {
      Apply(Attack, *Address);
    }
  }
  Acting_ = false;
}

void SmmAttacker::OutermostEntryPointEnds() {
  PutBack();
  Raced_ = false;
}

void SmmAttacker::PutBack() {
  PcdDatabase &Pcd = *Boot_.Firmware().Models().Pcd();
  for (auto Each = Rewrites_.rbegin(); Each != Rewrites_.rend(); ++Each) {
    if (Each->Where == Rewritten::Kind::Token) {
      uint64_t Written;
      uint64_t Before;
      std::memcpy(&Written, Each->After.data(), 8);
      std::memcpy(&Before, Each->Before.data(), 8);
      if (Pcd.Value(BOOT_SCRIPT_TOKEN_SPACE_GUID, Each->Address) == Written) {
        Pcd.SetValue(BOOT_SCRIPT_TOKEN_SPACE_GUID, Each->Address, Before);
      }
    } else if (Boot_.Firmware().Memory().Covering(Each->Address, Each->After.size()) != nullptr &&
               std::memcmp(reinterpret_cast<const void *>(Each->Address), Each->After.data(), Each->After.size()) == 0) {
      std::memcpy(reinterpret_cast<void *>(Each->Address), Each->Before.data(), Each->Before.size());
    }
  }
  Rewrites_.clear();
}

uint64_t SmmAttacker::Victim(ImageNumber Owner, uint64_t &Block) {
  if (Block == 0) {
    VOID *Buffer = nullptr;
    if (EFI_ERROR(Boot_.Firmware().Memory().AllocateSmramPool(EfiRuntimeServicesData, VictimBytes, &Buffer, Owner))) {
      return 0;
    }
    std::memset(Buffer, 0, VictimBytes);
    Block = reinterpret_cast<uint64_t>(Buffer);
    if (Owner != OutsideImages) {
      EFI_HANDLE Handle = nullptr;
      Boot_.Firmware().Models().Smm()->Install(&Handle, &OtherDriversProtocol, EFI_NATIVE_INTERFACE, Buffer, Owner);
    }
  }
  return Block;
}

std::optional<uint64_t> SmmAttacker::Resolve(SmmAttack::Target Where) {
  const SmramArena &Smram = SmramArena::Instance();
  switch (Where) {
    case SmmAttack::Target::OwnSmmCopy:
      if (const BOOT_SCRIPT_TABLE_STATE *Copy = BootScriptBuilder(Boot_).SmmCopy()) {
        return reinterpret_cast<uint64_t>(Copy);
      }
      return std::nullopt;
    case SmmAttack::Target::AnotherImagesPool:
      if (OtherImagesBlock_ == 0) {
        if (Boot_.Images().empty() || Boot_.Firmware().Models().Smm() == nullptr) {
          return std::nullopt;
        }
        // Another SMM driver: a load of its own in SMRAM, which never runs.
        ImageOptions Options;
        Options.Smm = true;
        const ImageNumber Other = Boot_.LoadImage(Boot_.Images().front()->File(), Options).Number();
        Victim(Other, OtherImagesBlock_);
      }
      return OtherImagesBlock_ == 0 ? std::nullopt : std::optional<uint64_t>(OtherImagesBlock_);
    case SmmAttack::Target::SmmCoresMemory:
      Victim(OutsideImages, SmmCoresBlock_);
      return SmmCoresBlock_ == 0 ? std::nullopt : std::optional<uint64_t>(SmmCoresBlock_);
    case SmmAttack::Target::SmramStartStraddle:
      return Smram.Base() - 8;
    case SmmAttack::Target::SmramEndStraddle:
      return Smram.Base() + Smram.Size() - 8;
    case SmmAttack::Target::Wrapping:
      return ~uint64_t{0} - 7;
    case SmmAttack::Target::OutsidePage:
      if (OwnPage_ == 0) {
        EFI_PHYSICAL_ADDRESS Page = 0xFFFFFFFF;
        if (EFI_ERROR(Boot_.Firmware().Memory().AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 1, &Page,
                                                               OutsideImages))) {
          return std::nullopt;
        }
        std::memset(reinterpret_cast<void *>(Page), 0, EFI_PAGE_SIZE);
        OwnPage_ = Page;
      }
      return OwnPage_;
    case SmmAttack::Target::Count:
      break;
  }
  return std::nullopt;
}

void SmmAttacker::SetToken(uint64_t Token, uint64_t Value) {
  PcdDatabase &Pcd = *Boot_.Firmware().Models().Pcd();
  const std::optional<uint64_t> Now = Pcd.Value(BOOT_SCRIPT_TOKEN_SPACE_GUID, Token);
  if (!Now || *Now == Value) {
    return;  // a database without the token, or the value is there already
  }
  Rewritten Made;
  Made.Where = Rewritten::Kind::Token;
  Made.Address = Token;
  Made.Before.resize(8);
  Made.After.resize(8);
  std::memcpy(Made.Before.data(), &*Now, 8);
  std::memcpy(Made.After.data(), &Value, 8);
  Rewrites_.push_back(std::move(Made));
  Pcd.SetValue(BOOT_SCRIPT_TOKEN_SPACE_GUID, Token, Value);
}

void SmmAttacker::Write(uint64_t Address, const void *Bytes, size_t Size) {
  Firmware &Fw = Boot_.Firmware();
  // Only memory outside SMRAM that the firmware handed out: code outside
  // SMM can write nothing else.
  if (Fw.Memory().Covering(Address, Size) == nullptr || Fw.Smram().Overlaps(Address, Size) ||
      std::memcmp(reinterpret_cast<const void *>(Address), Bytes, Size) == 0) {
    return;
  }
  Rewritten Made;
  Made.Address = Address;
  const auto *Now = reinterpret_cast<const uint8_t *>(Address);
  Made.Before.assign(Now, Now + Size);
  const auto *New = static_cast<const uint8_t *>(Bytes);
  Made.After.assign(New, New + Size);
  Rewrites_.push_back(std::move(Made));
  std::memcpy(reinterpret_cast<void *>(Address), Bytes, Size);
}

void SmmAttacker::Apply(const SmmAttack &Attack, uint64_t Address) {
  // The record as the boot has it, whatever the token says now.
  uint64_t Record = Boot_.Firmware().Models().Pcd()->Value(BOOT_SCRIPT_TOKEN_SPACE_GUID, BOOT_SCRIPT_STATE_TOKEN).value_or(0);
  for (const auto &Each : Rewrites_) {
    if (Each.Where == Rewritten::Kind::Token && Each.Address == BOOT_SCRIPT_STATE_TOKEN) {
      std::memcpy(&Record, Each.Before.data(), 8);
      break;
    }
  }
  switch (Attack.What) {
    case SmmAttack::Field::RecordToken:
      SetToken(BOOT_SCRIPT_STATE_TOKEN, Address);
      break;
    case SmmAttack::Field::SmmCopyToken:
      SetToken(BOOT_SCRIPT_SMM_STATE_TOKEN, Address);
      break;
    case SmmAttack::Field::RecordBase:
    case SmmAttack::Field::Record: {
      if (Boot_.Firmware().Memory().Covering(Record, sizeof(BOOT_SCRIPT_TABLE_STATE)) == nullptr) {
        break;
      }
      BOOT_SCRIPT_TABLE_STATE State;
      std::memcpy(&State, reinterpret_cast<const void *>(Record), sizeof(State));
      State.ScriptBase = Address;
      if (Attack.What == SmmAttack::Field::RecordBase) {
        State.ScriptLength = 0x10;
        State.ScriptPages = 1;
      } else {
        State.ScriptLength = 0xFFFFFFF0;
        State.ScriptPages = 0xFFFF;
        State.Locked = 0;
        State.SmmOwned = 1;
      }
      Write(Record, &State, sizeof(State));
      break;
    }
    case SmmAttack::Field::Table: {
      if (Boot_.Firmware().Memory().Covering(Record, sizeof(BOOT_SCRIPT_TABLE_STATE)) == nullptr) {
        break;
      }
      uint64_t Base;
      std::memcpy(&Base, reinterpret_cast<const void *>(Record), sizeof(Base));
      const uint8_t Junk[BOOT_SCRIPT_TABLE_LENGTH_OFFSET + 4] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
      Write(Base, Junk, sizeof(Junk));
      break;
    }
    case SmmAttack::Field::Count:
      break;
  }
}

}  // namespace emu
