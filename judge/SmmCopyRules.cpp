// The boot-script record's SMM copy. A load in SMRAM that runs in SMM, on a
// board with a PCD database and an SMRAM map, finds the copy an earlier SMM
// load published or makes it: 16 bytes of SMRAM pool, published as an SMM
// configuration table (which only SMM code can install) and, for other
// images, in token 0x30001; then it registers for SMM ready-to-lock. At SMM
// ready-to-lock the copy takes the record outside SMM as it was, when the
// record and its table lie outside SMRAM, and is marked SMM-owned; without
// the lock it stays zero. There is one copy in a boot. No image opens,
// closes or locks SMRAM: the driver only reads its map.
#include "Guids.h"
#include "Protocol/Pcd.h"
#include "Protocol/SmmAccess2.h"
#include "Protocol/SmmBase2.h"
#include "Protocol/SmmReadyToLock.h"
#include "Rules.h"
#include "firmware/SmmServices.h"

#include <algorithm>
#include <cstring>

namespace judge::rules {
namespace {

bool InstallsCopy(const emu::ServiceCall &Call) {
  return Call.Id == emu::Service::SmmInstallConfigurationTable && NamesGuid(Call, BOOT_SCRIPT_SMM_COPY_GUID) &&
         Call.Arguments[2] != 0 && Call.Arguments[3] == sizeof(BOOT_SCRIPT_TABLE_STATE);
}

bool AllocatesCopy(const emu::ServiceCall &Call) {
  return Call.Id == emu::Service::SmmAllocatePool && Call.Arguments[0] == EfiRuntimeServicesData &&
         Call.Arguments[1] == sizeof(BOOT_SCRIPT_TABLE_STATE);
}

bool SetsCopyToken(const emu::ServiceCall &Call) {
  return Call.Id == emu::Service::PcdSet64 && NamesGuid(Call, BOOT_SCRIPT_TOKEN_SPACE_GUID) &&
         Call.Arguments[1] == BOOT_SCRIPT_SMM_STATE_TOKEN;
}

bool RegistersForTheLock(const emu::ServiceCall &Call) {
  return Call.Id == emu::Service::SmmRegisterProtocolNotify && NamesGuid(Call, EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID) &&
         Call.Arguments[1] != 0;
}

// The calls on the copy's way, as the driver makes them: a refusal of one
// of them excuses the copy, its token or its notification; a refusal of a
// request for anything else (a map asked for with no room, a table of
// NULL) is the driver's own doing.
bool OnTheCopysWay(const emu::ServiceCall &Call) {
  return (Call.Id == emu::Service::LocateProtocol &&
          (NamesGuid(Call, EFI_PCD_PROTOCOL_GUID) || NamesGuid(Call, EFI_SMM_BASE2_PROTOCOL_GUID) ||
           NamesGuid(Call, EFI_SMM_ACCESS2_PROTOCOL_GUID))) ||
         Call.Id == emu::Service::InSmm || Call.Id == emu::Service::GetSmstLocation ||
         // The board's map is honest here: only the fault plan refuses it.
         (Call.Id == emu::Service::SmmAccessGetCapabilities && Call.Injected) ||
         (Call.Id == emu::Service::PcdGet64 && NamesGuid(Call, BOOT_SCRIPT_TOKEN_SPACE_GUID)) || AllocatesCopy(Call) ||
         InstallsCopy(Call) || SetsCopyToken(Call) || RegistersForTheLock(Call);
}

const BOOT_SCRIPT_TABLE_STATE *PublishedCopy(const Context &Boot) {
  if (const emu::SmmServices *Smm = Boot.Platform.Firmware().Models().Smm()) {
    for (const auto &Entry : Smm->Tables()) {
      if (emu::SameGuid(Entry.Guid, BOOT_SCRIPT_SMM_COPY_GUID)) {
        return static_cast<const BOOT_SCRIPT_TABLE_STATE *>(Entry.Table);
      }
    }
  }
  return nullptr;
}

// The loads in SMRAM that run in SMM and stayed.
bool SmmWorker(const Context &Boot, const EntryFacts &Entry) {
  return Entry.Smm && !OutsideSmm(Boot, Entry) && !TornDown(Boot, Entry);
}

std::string Fields(const BOOT_SCRIPT_TABLE_STATE &State) {
  return "ScriptBase " + Hex(State.ScriptBase) + ", ScriptLength " + Hex(State.ScriptLength) + ", ScriptPages " +
         Hex(State.ScriptPages) + ", Locked " + std::to_string(State.Locked) + ", SmmOwned " +
         std::to_string(State.SmmOwned);
}

// What the copy holds at the end of the boot: the record its first SMM load
// found at its entry, as it was when SMM ready-to-lock came, when it lay
// outside SMRAM; otherwise nothing but the mark. None when the boot leaves
// it unknown (a record that moved between the entry and the lock, a call the
// firmware refused or answered without the work, code outside SMM attacking
// the record).
// The step at which SMM ready-to-lock came after the worker's entry, if any:
// firmware that locks SMM first installs it from its own DXE SMM
// ready-to-lock notification, before any image's runs.
const StepFacts *SmmLockAfter(const Context &Boot, const EntryFacts &Worker) {
  // Locked before any image ran: SMM ready-to-lock never comes again, and a
  // notification registered since never runs.
  if (Boot.Board.SmmLocked) {
    return nullptr;
  }
  const bool SmmFirst = Boot.Board.Smm && Boot.Board.Smm->LockOrder == emu::SmmLockOrder::SmmFirst;
  for (const auto &Step : Boot.Seen.Steps) {
    if ((Step.Kind == StepKind::SmmReadyToLock || (SmmFirst && Step.Kind == StepKind::DxeReadyToLock)) &&
        Step.FirstCall >= Worker.EndCall) {
      return &Step;
    }
  }
  return nullptr;
}

std::optional<BOOT_SCRIPT_TABLE_STATE> DueCopy(const Context &Boot, const EntryFacts &Worker) {
  BOOT_SCRIPT_TABLE_STATE Due{};
  if (Boot.Board.Attacker.Any() ||
      FirstRefusal(Boot, Worker.FirstCall, Worker.EndCall, Worker.Image,
                   [](const emu::ServiceCall &) { return true; }) != nullptr) {
    return std::nullopt;
  }
  const StepFacts *Lock = SmmLockAfter(Boot, Worker);
  if (Lock == nullptr) {
    return Due;
  }
  const StepFacts *AtEntry = StepOf(Boot, Worker);
  const uint64_t Found = AtEntry != nullptr && AtEntry->TokenBefore ? *AtEntry->TokenBefore : 0;
  const emu::Firmware &Fw = Boot.Platform.Firmware();
  if (Found != 0 && !Fw.Smram().Overlaps(Found, sizeof(BOOT_SCRIPT_TABLE_STATE))) {
    if (!Lock->Before || Lock->Before->Address != Found) {
      return std::nullopt;
    }
    const BOOT_SCRIPT_TABLE_STATE &Record = Lock->Before->State;
    const uint64_t Span = uint64_t{Record.ScriptPages} * EFI_PAGE_SIZE;
    const uint64_t Contents = uint64_t{Record.ScriptLength} + BOOT_SCRIPT_TERMINATOR_SIZE;
    if (Record.ScriptBase == 0 || !Fw.Smram().Overlaps(Record.ScriptBase, std::max(Span, Contents))) {
      Due = Record;
    }
  }
  Due.SmmOwned = 1;
  return Due;
}

void JudgeWorker(const Context &Boot, const EntryFacts &Entry, const BOOT_SCRIPT_TABLE_STATE *Copy) {
  const std::string Name = Boot.Platform.Describe(Entry.Image) + ", the load in SMRAM,";
  const emu::ServiceCall *Made = nullptr;   // the copy's pool
  const emu::ServiceCall *Token = nullptr;  // its token
  bool Registered = false;
  Boot.ImageCalls(Entry.FirstCall, Entry.EndCall, [&](const emu::ServiceCall &Call) {
    if (Call.Caller != Entry.Image) {
      return;
    }
    if (Call.Id == emu::Service::SmmAllocatePool && Gave(Call) && Copy != nullptr &&
        *Call.Output == reinterpret_cast<uint64_t>(Copy)) {
      Made = &Call;
    }
    Token = SetsCopyToken(Call) && Done(Call) ? &Call : Token;
    Registered |= RegistersForTheLock(Call) && Done(Call);
  });
  auto Short = [&](const std::string &What) {
    if (const emu::ServiceCall *Refusing = FirstRefusal(Boot, Entry.FirstCall, Entry.EndCall, Entry.Image,
                                                        OnTheCopysWay)) {
      Boot.Excuse(Rule::SmmCopy, What, Refusal(*Refusing));
    } else {
      Boot.Break(Rule::SmmCopy, What);
    }
  };
  if (Copy == nullptr) {
    Short(Name + " left no SMM copy of the boot-script record published as its SMM configuration table, where "
                 "the board's PCD database and SMRAM map give it one");
    return;
  }
  if (Made != nullptr && (Token == nullptr || Token->Arguments[2] != *Made->Output)) {
    Short(Name + " made the SMM copy at " + Hex(*Made->Output) + " and " +
          (Token == nullptr ? std::string("did not put it in token 0x30001")
                            : "put " + Hex(Token->Arguments[2]) + " in token 0x30001") +
          ", where other images find the copy there");
  }
  if (!Registered) {
    Short(Name + " registered no notification for SMM ready-to-lock, where the copy is taken over at the lock");
  }
}

// The copy itself: SMRAM pool of exactly the record's size, made by an SMM
// load of the driver, published once, holding what is due.
void JudgeCopy(const Context &Boot, const BOOT_SCRIPT_TABLE_STATE *Copy, const EntryFacts &First) {
  const auto Address = reinterpret_cast<uint64_t>(Copy);
  const emu::Allocation *Block = Boot.Platform.Firmware().Memory().Find(Address);
  // Made by an SMM load of this boot, or by the platform standing in for an
  // earlier one.
  const bool ByWorker =
      Block != nullptr && (Block->Owner == emu::OutsideImages ||
                           std::any_of(Boot.Seen.Entries.begin(), Boot.Seen.Entries.end(), [&](const EntryFacts &Entry) {
                             return Entry.Smm && Entry.Image == Block->Owner;
                           }));
  if (Block == nullptr || Block->Kind != emu::AllocationKind::SmramPool || Block->Size != sizeof(*Copy) ||
      !ByWorker) {
    Boot.Break(Rule::SmmCopy,
               "the SMM copy of the boot-script record at " + Hex(Address) + " is " +
                   (Block == nullptr
                        ? std::string("no live allocation")
                        : std::to_string(Block->Size) + " bytes of " +
                              (Block->Kind == emu::AllocationKind::SmramPool ? "SMRAM pool " : "memory outside SMRAM ") +
                              Boot.Platform.Describe(Block->Owner) + " allocated") +
                   ", where 16 bytes of SMRAM pool an SMM load of the driver allocated were due");
    return;
  }
  size_t Installs = 0;
  Boot.ImageCalls(0, Boot.Calls.size(),
                  [&](const emu::ServiceCall &Call) { Installs += InstallsCopy(Call) && Done(Call); });
  if (Installs > 1) {
    Boot.Break(Rule::SmmCopy, "the SMM loads published an SMM copy of the boot-script record " +
                                  std::to_string(Installs) + " times, where the first copy is every load's");
  }
  // Whatever code outside SMM did, SMM's users of a copy the driver made
  // never get a table in SMRAM from it, and the lock marks the copy.
  if (Copy->ScriptBase != 0 && Block->Owner != emu::OutsideImages) {
    const uint64_t Span = uint64_t{Copy->ScriptPages} * EFI_PAGE_SIZE;
    const uint64_t Contents = uint64_t{Copy->ScriptLength} + BOOT_SCRIPT_TERMINATOR_SIZE;
    if (Boot.Platform.Firmware().Smram().Overlaps(Copy->ScriptBase, std::max(Span, Contents))) {
      Boot.Break(Rule::SmmCopy, "the SMM copy of the boot-script record names a table at " + Hex(Copy->ScriptBase) +
                                    " that reaches into SMRAM, where a table outside SMRAM or none was due");
    }
  }
  bool Registered = false;
  Boot.ImageCalls(First.FirstCall, First.EndCall, [&](const emu::ServiceCall &Call) {
    Registered |= Call.Caller == First.Image && RegistersForTheLock(Call) && Done(Call);
  });
  if (Registered && SmmLockAfter(Boot, First) != nullptr && Copy->SmmOwned != 1) {
    Boot.Break(Rule::SmmCopy, "the SMM copy of the boot-script record has SmmOwned " + std::to_string(Copy->SmmOwned) +
                                  " after SMM ready-to-lock, where the lock marks it with 1");
  }
  // A copy an earlier load made may hold anything the lock then leaves.
  const auto Due = Block->Owner == First.Image ? DueCopy(Boot, First) : std::nullopt;
  if (Due && std::memcmp(&*Due, Copy, sizeof(*Copy)) != 0) {
    Boot.Break(Rule::SmmCopy, "the SMM copy of the boot-script record holds " + Fields(*Copy) + " at the end of the "
                              "boot, where " + Fields(*Due) + " was due: " +
                              (Due->SmmOwned != 0 ? "SMM ready-to-lock takes over the record the SMM load found"
                                                  : "it stays zero until SMM ready-to-lock"));
  }
}

void JudgeSmramControl(const Context &Boot) {
  Boot.ImageCalls(0, Boot.Calls.size(), [&](const emu::ServiceCall &Call) {
    if (Call.Id == emu::Service::SmmAccessOpen || Call.Id == emu::Service::SmmAccessClose ||
        Call.Id == emu::Service::SmmAccessLock) {
      Boot.Break(Rule::SmmCopy, Boot.Platform.Describe(Call.Caller) + " called " + std::string(emu::NameOf(Call.Id)) +
                                    ", where the driver only reads the SMRAM map: opening, closing and locking "
                                    "SMRAM are the platform's");
    }
  });
}

}  // namespace

void JudgeSmmCopy(const Context &Boot) {
  JudgeSmramControl(Boot);
  const BOOT_SCRIPT_TABLE_STATE *Copy = PublishedCopy(Boot);
  const bool Due = Boot.Platform.Firmware().Models().Pcd() != nullptr && Boot.Board.Smm &&
                   Boot.Board.Attacker.Map == emu::SmramMapAnswer::Honest;
  const EntryFacts *First = nullptr;
  for (const auto &Entry : Boot.Seen.Entries) {
    if (!SmmWorker(Boot, Entry)) {
      continue;
    }
    First = First != nullptr ? First : &Entry;
    if (Due) {
      JudgeWorker(Boot, Entry, Copy);
    }
  }
  if (Copy == nullptr) {
    return;
  }
  if (!Due) {
    // A copy the platform made stands for an earlier load's.
    const emu::Allocation *Block = Boot.Platform.Firmware().Memory().Find(reinterpret_cast<uint64_t>(Copy));
    const bool Made = Block != nullptr && Block->Owner != emu::OutsideImages;
    if (Made && Boot.Board.Attacker.Map == emu::SmramMapAnswer::Honest) {
      Boot.Break(Rule::SmmCopy, "an SMM copy of the boot-script record was published on a board without a PCD "
                                "database, where no image could share the record");
    } else if (Made && Boot.Board.Attacker.Map == emu::SmramMapAnswer::Empty) {
      Boot.Break(Rule::SmmCopy, "an SMM copy of the boot-script record was published where the SMRAM map was "
                                "empty: without a map the driver cannot tell SMRAM from what code outside SMM holds");
    }
    return;
  }
  if (First != nullptr) {
    JudgeCopy(Boot, Copy, *First);
  }
}

}  // namespace judge::rules
