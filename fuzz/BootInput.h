// What one fuzzed boot is made of, and the bytes that describe it. The boot
// fuzzer decodes its input into a BootScenario; the seed writer encodes the
// example boards. Decoding never fails: missing bytes read as zero and every
// value is brought into its range, so any input is a boot.
#pragma once

#include "Board.h"
#include "BoardSchema.h"
#include "Uefi/UefiBaseType.h"
#include "firmware/SmmAttack.h"
#include "firmware/Services.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace dpdfuzz {

struct VolumeInput {
  // Raw: Image is handed to the platform as it stands (one the firmware would
  // not publish is left out). Otherwise the volume is built of the files below.
  bool Raw = false;
  std::vector<uint8_t> Image;
  bool FileA = false;
  bool FileB = false;
  bool OtherFile = false;
  bool Freeform = false;  // the tables as freeform files of one RAW section
  uint16_t SizeA = 0;
  uint16_t SizeB = 0;
  uint8_t Fill = 0;          // the tables' bytes start from it
  uint8_t ReadFileAnswer = 0;  // 0: what the volume holds; else one of ReadFileAnswers(), wrapped
};

struct FaultInput {
  uint8_t Service = 0;     // into FaultServices(), wrapped
  uint8_t Occurrence = 1;  // counted from 1
  uint8_t Status = 0;      // into FaultStatuses(the service), wrapped
  bool AnyService = false;  // the Occurrence-th call, whichever service
  bool AnyCaller = false;   // counted over every caller's calls
  bool SecondImage = false;  // otherwise over the first driver image's calls
};

// The graphics driver's calls (WithoutOutputs passes NULL for the outputs),
// then what the platform and other drivers do after the entries, in any
// order: a table-building image fills the shared boot-script record, the lock
// in its two steps, the pointer registry and the SMM variable protocol
// arriving, the end of boot services. Nothing fills the unused slots before
// the extension block (BootScenario).
enum class Operation : uint8_t {
  GetLidState,
  GetVideoTable,
  UnsupportedService,
  WithoutOutputs,
  FillBootScript,
  DxeReadyToLock,
  SmmReadyToLock,
  InstallPointerRegistry,
  InstallSmmVariable,
  ExitBootServices,
  Nothing,
  Count
};

// How the LockBox handler treats a message: as the handler does, refused
// with a status, or left unanswered (the return status stays all ones).
struct LockBoxRuleInput {
  uint8_t Action = 0;   // 0 answer, 1 refuse, 2 ignore (wrapped)
  uint8_t Message = 0;  // which message over the boot, from 1; 0 every one
  uint8_t Status = 0;   // into LockBoxRefusals(), wrapped
};

// A shared boot-script record that an earlier image created (token 0x30000
// set before the driver runs), with a table of its own on pages of its own.
struct RecordInput {
  bool Table = false;
  uint16_t Length = 0;  // the table's contents; the pages hold at least that
  uint8_t Pages = 1;
  uint8_t Locked = 0;
  // What SMM must not take from code outside it: the record, or its table,
  // left in SMRAM.
  bool InSmram = false;
  bool TableInSmram = false;
};

// An SMM copy of the record that an earlier SMM image (or something that
// only claims to be one) left in token 0x30001.
enum class SmmCopyInput : uint8_t {
  None,
  Genuine,     // 16 bytes of SMM pool, empty
  Filled,      // the same, holding a table an earlier SMM image took over
  Outside,     // memory outside SMRAM
  Straddling,  // its last bytes beyond the end of SMRAM
  Wrapping,    // its 16 bytes running past the top of the address space
  Count
};

struct BootScenario {
  // The board's settings the input carries (BoardSchema.h): in its fixed
  // head the chip, the firmware, the clock and the PM timer, a TSC table an
  // earlier image left; in the extension block the PCD database, SMM, the
  // other drivers' protocols, the SMRAM map's answer and the fill at the
  // record's installation.
  dpdsim::BoardState Board;
  uint8_t Loads = 1;
  std::vector<VolumeInput> Volumes;
  std::vector<FaultInput> Faults;
  std::vector<Operation> Operations;

  // The extension block, after all MaxOperations operation slots: the board
  // settings above, the LockBox handler, the images, the table the
  // table-building image puts in and the attacker. Inputs without it boot
  // with the defaults below and the board settings' own.
  bool SecondLoadInSmm = false;    // the second load goes into SMRAM
  bool RuntimeImages = false;      // the images load as runtime code and data
  bool LoaderImages = false;       // (not runtime) the images load as loader code and data
  // The table-building image marks the record locked itself, with a value of
  // its own (any but 0 is locked), when it fills the table.
  std::optional<uint8_t> FillLocked;
  uint8_t PreloadedEntries = 0;    // the platform's own LockBox entries: data, contents, header (bits)
  std::vector<LockBoxRuleInput> LockBoxRules;
  std::vector<emu::SmmAttack> Attacks;  // code outside SMM attacking the SMM half
  std::optional<RecordInput> EarlierRecord;
  uint16_t FillLength = 0x100;     // what FillBootScript puts on FillPages pages
  uint8_t FillPages = 1;
  std::optional<uint16_t> ClaimedLength;  // what the record then claims, when it claims otherwise
  SmmCopyInput EarlierSmmCopy = SmmCopyInput::None;
  bool Extended() const;           // anything of the block differs from its defaults
  bool Attacked() const;           // anything of the attacker differs from its defaults
};

BootScenario Decode(std::span<const uint8_t> Bytes);
std::vector<uint8_t> Encode(const BootScenario &Scenario);

// The scenario of an example board with two volumes (tables A and B in the
// second) and the graphics driver's calls.
BootScenario FromBoard(const dpdsim::BoardState &Board);
// The board a scenario boots, with its ranges applied.
emu::BoardConfig ToBoard(const BootScenario &Scenario);

// What faults and volume answers choose from.
std::span<const emu::Service> FaultServices();
std::vector<EFI_STATUS> FaultStatuses(emu::Service Id);
std::span<const EFI_STATUS> ReadFileAnswers();
std::span<const EFI_STATUS> LockBoxRefusals();

// Bounds that keep a boot short and its devices apart.
inline constexpr uint8_t MaxLoads = 2;
inline constexpr size_t MaxVolumes = 3;
inline constexpr size_t MaxFaults = 4;
inline constexpr size_t MaxOperations = 8;
inline constexpr size_t MaxRawVolume = 4096;
inline constexpr uint16_t MaxTableSize = 2048;
inline constexpr size_t MaxLockBoxRules = 3;
inline constexpr uint8_t MaxTablePages = 4;
inline constexpr size_t MaxAttacks = 3;

}  // namespace dpdfuzz
