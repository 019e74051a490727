// What code outside SMM does to the driver's SMM half on a board
// (SmmAttacker carries it out): the PCD tokens of the boot-script records,
// the record outside SMRAM and its table rewritten to addresses inside and
// around SMRAM at chosen moments, and what the SMM access protocol answers.
#pragma once

#include <cstdint>
#include <vector>

namespace emu {

struct SmmAttack {
  enum class Field : uint8_t {
    RecordToken,   // token 0x30000
    SmmCopyToken,  // token 0x30001
    RecordBase,    // the record's ScriptBase (a table of 0x10 bytes on one page there)
    Record,        // the record's 16 bytes: ScriptBase there, lengths that fill memory, SmmOwned set
    Table,         // the table's first bytes and its length field
    Count
  };
  enum class Target : uint8_t {
    OwnSmmCopy,          // the SMM copy the driver published
    AnotherImagesPool,   // SMM pool of another SMM image (a protocol interface of its own)
    SmmCoresMemory,      // SMM pool of the SMM core's own
    SmramStartStraddle,  // 8 bytes before SMRAM's start, 8 in it
    SmramEndStraddle,    // 8 bytes in SMRAM, 8 beyond its end
    Wrapping,            // the last 8 bytes of the address space, and past them
    OutsidePage,         // a page of ACPI NVS of the attacker's own, outside SMRAM
    Count
  };
  enum class Moment : uint8_t {
    EntryPoints,  // as each SMM entry point begins
    CallOuts,     // before each service call SMM code makes outside SMRAM
    Reads,        // at each read SMM code makes outside SMRAM: rewritten, then back, then rewritten...
    Count
  };
  Field What = Field::SmmCopyToken;
  Target Where = Target::AnotherImagesPool;
  Moment When = Moment::EntryPoints;
};

// What EFI_SMM_ACCESS2_PROTOCOL's GetCapabilities answers an image.
enum class SmramMapAnswer : uint8_t {
  Honest,
  Empty,     // success with a size of 0
  Refused,   // EFI_DEVICE_ERROR, nothing written
  TooLarge,  // more regions than any room: EFI_BUFFER_TOO_SMALL and the size
  Count
};

struct AttackerConfig {
  std::vector<SmmAttack> Attacks;
  SmramMapAnswer Map = SmramMapAnswer::Honest;
  bool Any() const { return !Attacks.empty() || Map != SmramMapAnswer::Honest; }
};

}  // namespace emu
