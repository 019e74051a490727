// Every board setting, declared once: its section and key, its type and
// range, where it lands on the emulated board, its line in docs/boards.md,
// its words in the report's board section and its place in the boot
// fuzzer's input. The board file reader (BoardFile.cpp), the report's board
// section (Report.cpp) and the boot fuzzer's converters (fuzz/BootInput.cpp)
// all work from this table.
#pragma once

#include "Board.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dpdsim {

// The shared S3 boot-script table as other images leave it.
struct BootScriptSpec {
  bool Record = false;     // an earlier image created the record (token 0x30000 set)
  bool SmmRecord = false;  // an earlier SMM image created its SMM copy (token 0x30001 set)
  // What the table-building image of fill-boot-script puts on pages of its
  // own, and what the record then claims, when it claims otherwise.
  uint32_t TableLength = 0x100;
  uint16_t TablePages = 1;
  std::optional<uint32_t> ClaimedLength;
  std::optional<uint16_t> ClaimedPages;
  // The table-building image also runs when the display policy record is
  // installed, inside the entry of the image that installs it, and fills a
  // record that has no table yet.
  bool FillAtRecordInstall = false;
};

// What the settings land on: the emulated board, and what the simulator
// puts on it before the driver runs.
struct BoardState {
  emu::BoardConfig Config;
  // A TSC frequency table published before the driver runs, in Hz.
  std::optional<uint64_t> PublishedTscHz;
  BootScriptSpec BootScript;
};

enum class SettingType : uint8_t {
  Boolean,
  Unsigned,  // an integer from Min to Max (MaxOf, when the range rests on another setting)
  Choice,    // one of Choices, by name
  Duration,  // a string such as "700 ns", up to Longest
  Custom,    // read by its own function in BoardFile.cpp
};

struct SettingChoice {
  std::string_view Name;
  uint64_t Value;
};

// Which line of the report's board section a setting's words go on, and in
// what place; the volumes, the warnings and the fault plan have lines of
// their own between and after these.
enum class ReportLine : uint8_t { None, Chip, Firmware, Clock, Published };

// A field of the boot fuzzer's fixed head: Width bits from bit Shift of the
// little-endian number of Size bytes at Offset.
struct FuzzField {
  uint8_t Offset = 0;
  uint8_t Size = 0;  // 0: no field
  uint8_t Shift = 0;
  uint8_t Width = 0;
};

// How a setting rides in the boot fuzzer's input: up to two fields of the
// fixed head (or, InBlock, of the extension block's settings), the
// setting's value made from them (Decode, which brings any bits into the
// setting's range, so that any input is a boot) and back (Encode), and what
// the fuzzer's boards hold to besides (Fit, applied to the board a boot is
// built from: the input keeps what it says). All bits clear decode as the
// setting's default, which an input without the block boots with.
struct FuzzCoding {
  FuzzField First;
  FuzzField Second;
  bool InBlock = false;
  void (*Decode)(BoardState &Board, uint64_t First, uint64_t Second) = nullptr;
  void (*Encode)(const BoardState &Board, uint64_t &First, uint64_t &Second) = nullptr;
  void (*Fit)(BoardState &Board) = nullptr;
};

struct BoardSetting {
  std::string_view Section;  // "chipset"; empty at the top level
  std::string_view Key;
  SettingType Type = SettingType::Boolean;
  // The report's board section: which line its words go on, and in what
  // place (the JSON properties and each line's words both in this order).
  ReportLine Line = ReportLine::None;
  uint8_t ReportPlace = 0;
  uint64_t Min = 0;
  uint64_t Max = 0;
  uint64_t (*MaxOf)(const BoardState &Board) = nullptr;
  // Unsigned: what a value out of range is told to be ("a 16-bit PCI device
  // ID"); Choice: the names, as a refusal lists them ("none, stuck, absent or
  // jump").
  std::string_view Expect;
  std::span<const SettingChoice> Choices;
  emu::Femtoseconds Longest = 0;
  // A key of the same section read first, whatever the order above.
  std::string_view After;
  // Where it lands. A Duration's value is in femtoseconds, a Choice's the
  // value of its name.
  uint64_t (*Get)(const BoardState &Board) = nullptr;
  void (*Set)(BoardState &Board, uint64_t Value) = nullptr;
  // Why the board cannot take this value (another setting leaves it out), or
  // nothing when it can.
  std::string_view (*Refuses)(const BoardState &Board, uint64_t Value) = nullptr;
  // Its row in docs/boards.md.
  std::string_view Default;
  std::string_view Meaning;
  // The report's board section: the JSON property (null where Refuses
  // refuses the value it holds) and its words in the text.
  std::string_view ReportKey;
  std::string (*Words)(const BoardState &Board) = nullptr;
  FuzzCoding Fuzz;

  std::string Name() const;  // "chipset.lpc-device-id"
};

struct BoardSection {
  std::string_view Name;  // "chipset"; empty for the top level
  // Why the board cannot have this section at all (a LockBox without SMM
  // communication), or nothing.
  std::string_view (*Refuses)(const BoardState &Board) = nullptr;
  // What the section's settings together must hold, checked once all are
  // read: the key it concerns and why not, or an empty key.
  std::pair<std::string_view, std::string_view> (*Check)(const BoardState &Board) = nullptr;
};

// The settings, section by section in the order a board file is read (and
// docs/boards.md lists them).
std::span<const BoardSetting> BoardSettings();
std::span<const BoardSection> BoardSections();
const BoardSetting *FindBoardSetting(std::string_view Section, std::string_view Key);

// The settings the report's board section tells, in its order.
std::vector<const BoardSetting *> ReportedSettings();
// The board section's line of one kind: its settings' words in order.
std::string BoardLine(const BoardState &Board, ReportLine Line);

// The fuzzer's fixed head: every setting's fields, laid out as the input
// holds them.
inline constexpr size_t FuzzHeadSize = 35;
// A fuzzed port read costs at least this, so that a boot's PM timer waits stay short.
inline constexpr uint16_t MinFuzzPortReadNanoseconds = 200;
void DecodeFuzzHead(std::span<const uint8_t, FuzzHeadSize> Head, BoardState &Board);
void EncodeFuzzHead(const BoardState &Board, std::span<uint8_t, FuzzHeadSize> Head);
// The settings of the fuzzer's extension block, in the bytes that carry
// them: its flags word (bytes 0 and 1, little-endian) and its attacker byte
// (byte 2). The fuzzer's own bits share these bytes; Encode leaves them
// clear and Decode ignores them. Decode runs on a board whose block settings
// are still their defaults.
inline constexpr size_t FuzzBlockSize = 3;
inline constexpr uint8_t FuzzBlockFlags = 0;
inline constexpr uint8_t FuzzBlockAttacker = 2;
void DecodeFuzzBlock(std::span<const uint8_t, FuzzBlockSize> Block, BoardState &Board);
void EncodeFuzzBlock(const BoardState &Board, std::span<uint8_t, FuzzBlockSize> Block);
// The board a fuzzed boot is built from: the head's and the block's
// settings as an input carries them, each held to what the fuzzer's boards
// allow.
BoardState FuzzedBoard(const BoardState &Board);

// The settings' table in docs/boards.md for one section, as the doc must hold it.
std::string SettingsTable(std::string_view Section);

}  // namespace dpdsim
