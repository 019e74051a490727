// Long by design: one row per board setting, and each setting is declared only here.
#include "BoardSchema.h"

#include "Names.h"
#include "Promises.h"

#include <algorithm>
#include <array>
#include <vector>

namespace dpdsim {
namespace {

using Type = SettingType;

// One of the shared tests for a row's Refuses. An empty view accepts the setting; otherwise the
// text is a predicate that reads on from the key's name. The value is ignored, so giving the key
// at all is refused without the controller. The views point at string literals and do not dangle.
std::string_view NeedsPmc(const BoardState &Board, uint64_t) {
  return Board.Config.Chipset.PowerManagementController
             ? std::string_view()
             : "describes the power-management controller, which chipset.pmc = false leaves out";
}

// The setters of smm.communication, smm.access and smm.lock-order dereference Config.Smm without a
// test, so this has to be asked, and has to accept, before they run.
std::string_view NeedsSmm(const BoardState &Board, uint64_t) {
  return Board.Config.Smm ? std::string_view() : "describes SMM, which smm.present = false leaves out";
}

// Looks at the fault as the board holds it now, so pm-timer.fault must be applied before jump-at
// and jump-by are checked.
std::string_view NeedsJump(const BoardState &Board, uint64_t) {
  return Board.Config.PmTimer.Injected == emu::PmTimerConfig::Fault::Jump ? std::string_view()
                                                                          : "needs pm-timer.fault = \"jump\"";
}

// False both without a PCD protocol and with one whose token list was emptied. The first test
// guards the dereference in the second.
bool HasBootScriptTokens(const BoardState &Board) { return Board.Config.Pcd && !Board.Config.Pcd->Tokens.empty(); }

// Ports other devices of the board answer; a fuzzed ACPI block stays clear of
// them (a PM timer over the PCI configuration ports would stop every
// configuration cycle, which no board does).
bool ClashesWithFixedPorts(uint16_t Base) {
  // The low two bits of the base are dropped and the timer sits 8 bytes above: 0x1801 gives port
  // 0x1808. The sum is 32 bits wide, so a base of 0xFFFC gives 0x10004 and does not wrap round
  // into the low ports.
  const uint32_t Timer = static_cast<uint32_t>(Base & 0xFFFC) + 8;
  // The timer takes four ports, hence the +3. A base of 0xCF0 puts it at 0xCF8 and clashes, while
  // 0xCEC puts it at 0xCF4 to 0xCF7 and just misses. Everything below 0x100 counts as taken.
  return Timer < 0x100 || (Timer + 3 >= 0xCF8 && Timer <= 0xCFF);
}

// The fuzzer's fixed head: a flags byte, a chip byte, then the numbers.
constexpr FuzzField FlagBit(uint8_t Bit) { return {0, 1, Bit, 1}; }
// Bits of byte 1. The rows below use bit 0 for a missing power-management controller and bits 2:1
// for the timer fault.
constexpr FuzzField ChipBits(uint8_t Shift, uint8_t Width) { return {1, 1, Shift, Width}; }
// A little-endian number that fills whole bytes. The rows below lay these out from byte 2 to byte
// 34 with no gap and no overlap, so a new number has to start after them or it would share bytes
// with an existing setting.
constexpr FuzzField Number(uint8_t Offset, uint8_t Size) { return {Offset, Size, 0, static_cast<uint8_t>(Size * 8)}; }
// The extension block's settings: bits of its flags word and of its attacker byte.
constexpr FuzzField BlockFlag(uint8_t Bit) { return {FuzzBlockFlags, 2, Bit, 1}; }
// Bits of the block byte at FuzzBlockAttacker; the rows here use bits 3:2 for smm.map-answer and
// bit 4 for boot-script.fill-at-record-install.
constexpr FuzzField AttackerBits(uint8_t Shift, uint8_t Width) { return {FuzzBlockAttacker, 1, Shift, Width}; }

// Each row pairs the word a board file uses with its enumerator, widened to uint64_t because that
// is the type Get and Set exchange for all kinds of settings.
constexpr SettingChoice TimerFaults[] = {{"none", static_cast<uint64_t>(emu::PmTimerConfig::Fault::None)},
                                         {"stuck", static_cast<uint64_t>(emu::PmTimerConfig::Fault::Stuck)},
                                         {"absent", static_cast<uint64_t>(emu::PmTimerConfig::Fault::Absent)},
                                         {"jump", static_cast<uint64_t>(emu::PmTimerConfig::Fault::Jump)}};
constexpr SettingChoice LockOrders[] = {{"dxe-first", static_cast<uint64_t>(emu::SmmLockOrder::DxeFirst)},
                                        {"smm-first", static_cast<uint64_t>(emu::SmmLockOrder::SmmFirst)}};

// A value added to emu::SmramMapAnswer needs a row here to have a word, and the row's Expect text
// lists the words a second time.
constexpr SettingChoice MapAnswers[] = {{"honest", static_cast<uint64_t>(emu::SmramMapAnswer::Honest)},
                                        {"empty", static_cast<uint64_t>(emu::SmramMapAnswer::Empty)},
                                        {"refused", static_cast<uint64_t>(emu::SmramMapAnswer::Refused)},
                                        {"too-large", static_cast<uint64_t>(emu::SmramMapAnswer::TooLarge)}};

constexpr emu::Femtoseconds CostLimit = emu::Microseconds(1000);

// The order of rows carries meaning. Fuzz decoding walks them from top to bottom, so a row that
// creates or removes something (embedded-controller.present, pm-timer.fault, pcd.present,
// smm.present) must stand before the rows that test it. The generated tables list the keys in this
// order too. The value limit of boot-script.table-length comes from the page count, 8192 bytes for
// 2 pages, which is why that row names table-pages in After.
constexpr BoardSetting Settings[] = {
    // The top level: read by ParseBoardText itself.
    {.Key = "name",
     .Type = Type::Custom,
     .Default = "the file name without `.toml`",
     .Meaning = "the board's name in the report"},
    {.Key = "description",
     .Type = Type::Custom,
     .Default = "empty",
     .Meaning = "one line, shown by `--list-boards` and under the report's first line"},
    {.Key = "phases",
     .Type = Type::Custom,
     .Default = "each image's `load:N` and `entry:N`, then `locate-policy`, `get-lid-state`, `get-video-table`, "
                "`unsupported-service`, `fill-boot-script`, `dxe-ready-to-lock`, `smm-ready-to-lock` (on a board with "
                "SMM), `exit-boot-services`",
     .Meaning = "what the boot does, in order ([Phases](#phases))"},

    {.Section = "firmware",
     .Key = "boot-mode",
     .Type = Type::Custom,
     .Line = ReportLine::Firmware,
     .ReportPlace = 40,
     .Get = [](const BoardState &B) -> uint64_t { return B.Config.BootMode; },
     .Default = "`\"BOOT_WITH_FULL_CONFIGURATION\"`",
     .Meaning = "the boot mode in the HOB list's hand-off HOB: a PI name (`\"BOOT_IN_RECOVERY_MODE\"`, "
                "`\"BOOT_ON_S3_RESUME\"`, ...) or a 32-bit number. `--boot-mode` replaces it.",
     .ReportKey = "boot_mode",
     .Words = [](const BoardState &B) { return "boot mode " + DescribeBootMode(B.Config.BootMode); },
     .Fuzz = {.First = Number(2, 4),
              .Decode = [](BoardState &B, uint64_t V, uint64_t) { B.Config.BootMode = static_cast<EFI_BOOT_MODE>(V); },
              .Encode = [](const BoardState &B, uint64_t &V, uint64_t &) { V = B.Config.BootMode; }}},
    {.Section = "firmware",
     .Key = "hob-list",
     .Line = ReportLine::Firmware,
     .ReportPlace = 50,
     .Get = [](const BoardState &B) -> uint64_t { return B.Config.HobList; },
     .Set = [](BoardState &B, uint64_t V) { B.Config.HobList = V != 0; },
     .Default = "`true`",
     .Meaning = "`false`: no HOB list among the configuration tables",
     .ReportKey = "hob_list",
     .Words = [](const BoardState &B) { return std::string("HOB list ") + (B.Config.HobList ? "yes" : "no"); },
     .Fuzz = {.First = FlagBit(0),
              .Decode = [](BoardState &B, uint64_t V, uint64_t) { B.Config.HobList = V != 0; },
              .Encode = [](const BoardState &B, uint64_t &V, uint64_t &) { V = B.Config.HobList; }}},

    {.Section = "cpu",
     .Key = "interrupts",
     .Line = ReportLine::Firmware,
     .ReportPlace = 70,
     .Get = [](const BoardState &B) -> uint64_t { return B.Config.InterruptsEnabled; },
     .Set = [](BoardState &B, uint64_t V) { B.Config.InterruptsEnabled = V != 0; },
     .Default = "`true`",
     .Meaning = "the interrupt flag when the driver is entered; every call into the driver must hand it back as it "
                "found it, and the driver holds it clear around each PCI configuration access",
     .ReportKey = "interrupts_enabled",
     .Words = [](const BoardState &B) {
       return std::string("interrupts ") + (B.Config.InterruptsEnabled ? "enabled" : "disabled") + " at entry";
     },
     .Fuzz = {.First = FlagBit(2),
              .Decode = [](BoardState &B, uint64_t V, uint64_t) { B.Config.InterruptsEnabled = V != 0; },
              .Encode = [](const BoardState &B, uint64_t &V, uint64_t &) { V = B.Config.InterruptsEnabled; }}},

    {.Section = "chipset",
     .Key = "lpc-device-id",
     .Type = Type::Unsigned,
     .Line = ReportLine::Chip,
     .ReportPlace = 10,
     .Max = 0xFFFF,
     .Expect = "a 16-bit PCI device ID",
     .Get = [](const BoardState &B) -> uint64_t { return B.Config.Chipset.LpcDeviceId; },
     .Set = [](BoardState &B, uint64_t V) { B.Config.Chipset.LpcDeviceId = static_cast<uint16_t>(V); },
     .Default = "`0x9D48`",
     .Meaning = "the device ID of the LPC bridge at 0:31.0, which names the chip: the driver knows series A14x "
                "(0xA140-0xA150 but 0xA14C) and series 9D4x (0x9D40-0x9D43, 0x9D46, 0x9D48); with any other ID it "
                "reads no GPIO pad",
     .ReportKey = "lpc_device_id",
     .Words = [](const BoardState &B) { return "LPC device ID " + Hex(B.Config.Chipset.LpcDeviceId); },
     .Fuzz = {.First = Number(7, 2),
              .Decode = [](BoardState &B, uint64_t V, uint64_t) {
                // Bytes 7 and 8 of the head, low byte first: 0x48 then 0x9D give 0x9D48. The field
                // is 16 bits wide, so the cast loses nothing.
                B.Config.Chipset.LpcDeviceId = static_cast<uint16_t>(V);
              },
              .Encode = [](const BoardState &B, uint64_t &V, uint64_t &) { V = B.Config.Chipset.LpcDeviceId; }}},
    {.Section = "chipset",
     .Key = "pmc",
     .Line = ReportLine::Chip,
     .ReportPlace = 20,
     .Get = [](const BoardState &B) -> uint64_t { return B.Config.Chipset.PowerManagementController; },
     .Set = [](BoardState &B, uint64_t V) { B.Config.Chipset.PowerManagementController = V != 0; },
     .Default = "`true`",
     .Meaning = "`false`: 0:31.2 holds a SATA controller instead of the power-management controller, as on a Q35 "
                "virtual machine; the three keys below then may not be given",
     .ReportKey = "pmc",
     .Words = [](const BoardState &B) {
       const emu::PchConfig &Chipset = B.Config.Chipset;
       // Bit 0 is set for display because register 0x40 reads it as 1: an AcpiBase of 0x1800 is
       // shown like 0x1801. Without the controller its ID and registers are left out, since they
       // then describe nothing.
       return Chipset.PowerManagementController
                  ? "PMC " + Hex(Chipset.PmcDeviceId) + " with register 0x40 = " + Hex(Chipset.AcpiBase | 1) +
                        " and 0x44 = " + Hex(Chipset.AcpiControl)
                  : std::string("no PMC at 0:31.2");
     },
     // A board of a chip the driver knows always has its PMC.
     .Fuzz = {.First = ChipBits(0, 1),
              .Decode = [](BoardState &B, uint64_t V, uint64_t) { B.Config.Chipset.PowerManagementController = V == 0; },
              .Encode = [](const BoardState &B, uint64_t &V, uint64_t &) {
                // Stored inverted: a set bit means no controller, so the default board writes 0
                // here, and Decode turns it round again.
                V = !B.Config.Chipset.PowerManagementController;
              },
              .Fit = [](BoardState &B) {
                // The device ID and this bit come from separate parts of the input and can
                // contradict each other. This step settles it by switching the controller on for
                // an ID that KnownChip accepts. It does not switch one off: with another ID the
                // decoded bit stands.
                B.Config.Chipset.PowerManagementController = B.Config.Chipset.PowerManagementController ||
                                                             judge::KnownChip(B.Config.Chipset.LpcDeviceId);
              }}},
    {.Section = "chipset",
     .Key = "pmc-device-id",
     .Type = Type::Unsigned,
     .Max = 0xFFFF,
     .Expect = "a 16-bit PCI device ID",
     .Get = [](const BoardState &B) -> uint64_t { return B.Config.Chipset.PmcDeviceId; },
     .Set = [](BoardState &B, uint64_t V) { B.Config.Chipset.PmcDeviceId = static_cast<uint16_t>(V); },
     .Refuses = NeedsPmc,
     .Default = "`0x9D21`",
     .Meaning = "the PMC's device ID"},
    {.Section = "chipset",
     .Key = "acpi-base",
     .Type = Type::Unsigned,
     .Max = 0xFFFF,
     .Expect = "the 16-bit value of PMC register 0x40",
     .Get = [](const BoardState &B) -> uint64_t { return B.Config.Chipset.AcpiBase; },
     .Set = [](BoardState &B, uint64_t V) { B.Config.Chipset.AcpiBase = static_cast<uint16_t>(V); },
     .Refuses = NeedsPmc,
     .Default = "`0x1801`",
     .Meaning = "PMC register 0x40 as earlier firmware left it (bits 15:2 the ACPI I/O base; bit 0 always reads 1)",
     .Fuzz = {.First = Number(9, 2),
              .Decode = [](BoardState &B, uint64_t V, uint64_t) { B.Config.Chipset.AcpiBase = static_cast<uint16_t>(V); },
              .Encode = [](const BoardState &B, uint64_t &V, uint64_t &) { V = B.Config.Chipset.AcpiBase; },
              .Fit = [](BoardState &B) {
                const uint16_t Base = B.Config.Chipset.AcpiBase;
                // One flip of bit 12 is enough. Both clashing ranges come from bases below 0x1000,
                // so the flip adds 0x1000: 0x0CF1 becomes 0x1CF1, whose timer is at 0x1CF8. A base
                // that does not clash is kept as decoded.
                B.Config.Chipset.AcpiBase = ClashesWithFixedPorts(Base) ? static_cast<uint16_t>(Base ^ 0x1000) : Base;
              }}},
    {.Section = "chipset",
     .Key = "acpi-control",
     .Type = Type::Unsigned,
     .Max = 0xFF,
     .Expect = "the 8-bit value of PMC register 0x44",
     .Get = [](const BoardState &B) -> uint64_t { return B.Config.Chipset.AcpiControl; },
     .Set = [](BoardState &B, uint64_t V) { B.Config.Chipset.AcpiControl = static_cast<uint8_t>(V); },
     .Refuses = NeedsPmc,
     .Default = "`0x80`",
     .Meaning = "PMC register 0x44 as earlier firmware left it (bit 7: the ACPI block is decoded)",
     .Fuzz = {.First = Number(11, 1),
              .Decode = [](BoardState &B, uint64_t V, uint64_t) {
                B.Config.Chipset.AcpiControl = static_cast<uint8_t>(V);
              },
              .Encode = [](const BoardState &B, uint64_t &V, uint64_t &) { V = B.Config.Chipset.AcpiControl; }}},
    {.Section = "chipset",
     .Key = "gpio-communities",
     .Type = Type::Custom,
     .Line = ReportLine::Chip,
     .ReportPlace = 25,
     .Default = "`[0xAC, 0xAD, 0xAE, 0xAF]`",
     .Meaning = "the sideband ports that have a GPIO register block",
     .Words = [](const BoardState &B) {
       std::string Communities;
       // Every port brings its own leading space, so the list follows the heading directly, and an
       // empty list can be told apart and reported as "none".
       for (uint8_t Port : B.Config.Chipset.GpioCommunities) {
         Communities += " " + Hex(Port);
       }
       return "GPIO communities" + (Communities.empty() ? std::string(" none") : Communities);
     },
     // The fuzzer's boards have every community or none.
     .Fuzz = {.First = FlagBit(7),
              .Decode = [](BoardState &B, uint64_t V, uint64_t) {
                // A set bit empties the list and a clear bit leaves it alone. The full default
                // list is therefore what comes out only when the board being decoded into still
                // has it.
                if (V != 0) {
                  B.Config.Chipset.GpioCommunities.clear();
                }
              },
              .Encode = [](const BoardState &B, uint64_t &V, uint64_t &) {
                // A list with some of the communities is not empty, so it encodes as 0 and comes
                // back from FuzzedBoard as the default list.
                V = B.Config.Chipset.GpioCommunities.empty();
              }}},
    {.Section = "chipset",
     .Key = "video-strap",
     .Type = Type::Unsigned,
     .Line = ReportLine::Chip,
     .ReportPlace = 30,
     .Max = 1,
     .Expect = "the strap pad's input level, 0 or 1",
     .Get = [](const BoardState &B) -> uint64_t { return B.Config.VideoStrapHigh ? 1 : 0; },
     .Set = [](BoardState &B, uint64_t V) { B.Config.VideoStrapHigh = V == 1; },
     .Default = "`0`",
     .Meaning = "the input level of the video strap pad (community 0xAE, register 0x530): 1 selects video table file "
                "B, anything else file A",
     .ReportKey = "video_strap",
     .Words = [](const BoardState &B) { return std::string("video strap ") + (B.Config.VideoStrapHigh ? "1" : "0"); },
     .Fuzz = {.First = FlagBit(3),
              .Decode = [](BoardState &B, uint64_t V, uint64_t) { B.Config.VideoStrapHigh = V != 0; },
              .Encode = [](const BoardState &B, uint64_t &V, uint64_t &) { V = B.Config.VideoStrapHigh; }}},
    {.Section = "chipset",
     .Key = "pads",
     .Type = Type::Custom,
     .Default = "none",
     .Meaning = "more pad inputs: an array of `{ community = 0xAE, offset = 0x4C0, input = 1 }`, `offset` the pad's "
                "first configuration register (4-byte aligned), `community` one of `gpio-communities`"},

    {.Section = "embedded-controller",
     .Key = "present",
     .Line = ReportLine::Firmware,
     .ReportPlace = 60,
     .Get = [](const BoardState &B) -> uint64_t { return B.Config.EmbeddedControllerStatus.has_value(); },
     .Set = [](BoardState &B, uint64_t V) {
       // Setting true on a board that already has a controller keeps its status byte; a controller
       // that is newly created starts with status 0.
       if (V == 0) {
         B.Config.EmbeddedControllerStatus.reset();
       } else if (!B.Config.EmbeddedControllerStatus) {
         B.Config.EmbeddedControllerStatus = 0;
       }
     },
     .Default = "`true`",
     .Meaning = "`false`: nothing answers at ports 0x62 and 0x66, which read 0xFF",
     .Words = [](const BoardState &B) {
       // Speaks for the status row as well: that row has a ReportKey but no Words, and shares this
       // row's ReportPlace.
       return "embedded controller " + (B.Config.EmbeddedControllerStatus
                                            ? "status " + Hex(*B.Config.EmbeddedControllerStatus, 2)
                                            : std::string("absent"));
     },
     .Fuzz = {.First = FlagBit(1),
              .Decode = [](BoardState &B, uint64_t V, uint64_t) {
                // Replaces any earlier status with 0. The status row further down fills in the
                // real byte, and so has to be decoded after this one.
                B.Config.EmbeddedControllerStatus = V != 0 ? std::optional<uint8_t>(0) : std::nullopt;
              },
              .Encode = [](const BoardState &B, uint64_t &V, uint64_t &) {
                V = B.Config.EmbeddedControllerStatus.has_value();
              }}},
    {.Section = "embedded-controller",
     .Key = "status",
     .Type = Type::Unsigned,
     .ReportPlace = 60,
     .Max = 0xFF,
     .Expect = "the status byte that port 0x66 reads",
     .Get = [](const BoardState &B) -> uint64_t { return B.Config.EmbeddedControllerStatus.value_or(0); },
     .Set = [](BoardState &B, uint64_t V) { B.Config.EmbeddedControllerStatus = static_cast<uint8_t>(V); },
     .Refuses = [](const BoardState &B, uint64_t) {
       // Assigning to an empty optional creates its value, so without this refusal the setter
       // would bring back a controller that the board leaves out.
       return B.Config.EmbeddedControllerStatus ? std::string_view() : "an absent controller has no status byte";
     },
     .Default = "`0x00`",
     .Meaning = "what the status port 0x66 reads; 0xFF looks to the driver like no controller",
     .ReportKey = "embedded_controller_status",
     .Fuzz = {.First = Number(6, 1),
              .Decode = [](BoardState &B, uint64_t V, uint64_t) {
                // Fuzz decoding does not ask Refuses, so a Decode that depends on another setting
                // has to test it itself. Here the byte is dropped when there is no controller to
                // hold it.
                if (B.Config.EmbeddedControllerStatus) {
                  B.Config.EmbeddedControllerStatus = static_cast<uint8_t>(V);
                }
              },
              .Encode = [](const BoardState &B, uint64_t &V, uint64_t &) {
                // 0 stands both for a status of 0 and for no controller; the flag written by the
                // row above tells the two apart.
                V = B.Config.EmbeddedControllerStatus.value_or(0);
              }}},

    {.Section = "clock",
     .Key = "tsc-hz",
     .Type = Type::Unsigned,
     .Line = ReportLine::Clock,
     .ReportPlace = 80,
     // Up to 10 GHz the clock's tick arithmetic holds for half an hour of
     // simulated time, far beyond any boot.
     .Min = 1'000'000,
     .Max = 10'000'000'000,
     .Expect = "a TSC frequency from 1 MHz to 10 GHz",
     .Get = [](const BoardState &B) -> uint64_t { return B.Config.Clock.TscHz; },
     .Set = [](BoardState &B, uint64_t V) { B.Config.Clock.TscHz = V; },
     .Default = "`2_400_000_000`",
     .Meaning = "the time-stamp counter's frequency, 1 MHz to 10 GHz; the summary compares the published frequency "
                "with it",
     .ReportKey = "tsc_hz",
     .Words = [](const BoardState &B) {
       // With the host's clock the configured frequency is not in use, so it is not printed. This
       // also speaks for the clock.real-time row, which has no Words.
       return B.Config.Clock.RealTime ? std::string("real-time clock (the host's TSC)")
                                      : "TSC " + Thousands(B.Config.Clock.TscHz) + " Hz";
     },
     // In whole megahertz, at least one.
     .Fuzz = {.First = Number(22, 2),
              .Decode = [](BoardState &B, uint64_t V, uint64_t) {
                // 2400 becomes 2,400,000,000 Hz. An input of 0 is raised to 1 MHz, because a
                // counter with a frequency of 0 would never advance.
                B.Config.Clock.TscHz = std::max<uint64_t>(V, 1) * 1'000'000;
              },
              .Encode = [](const BoardState &B, uint64_t &V, uint64_t &) {
                // What lies below a whole megahertz is dropped: 2,400,500,000 Hz encodes as 2400.
                // The range a board file may give, 1 MHz to 10 GHz, becomes 1 to 10000 and fits
                // the 16 bits.
                V = static_cast<uint16_t>(B.Config.Clock.TscHz / 1'000'000);
              }}},
    {.Section = "clock",
     .Key = "real-time",
     .ReportPlace = 90,
     .Get = [](const BoardState &B) -> uint64_t { return B.Config.Clock.RealTime; },
     .Set = [](BoardState &B, uint64_t V) { B.Config.Clock.RealTime = V != 0; },
     .Default = "`false`",
     .Meaning = "`true`: the host's clock and TSC instead of simulated time (the TSC is then not compared)",
     .ReportKey = "real_time"},
    {.Section = "clock",
     .Key = "port-read",
     .Type = Type::Duration,
     .Line = ReportLine::Clock,
     .ReportPlace = 84,
     .Longest = CostLimit,
     .Get = [](const BoardState &B) -> uint64_t { return B.Config.Clock.PortReadCost; },
     .Set = [](BoardState &B, uint64_t V) { B.Config.Clock.PortReadCost = V; },
     .Default = "`\"700 ns\"`",
     .Meaning = "what one read of a PCH I/O port costs in simulated time (up to 1 ms)",
     .Words = [](const BoardState &B) { return "port read " + FormatDuration(B.Config.Clock.PortReadCost); },
     // In nanoseconds, at least MinFuzzPortReadNanoseconds.
     .Fuzz = {.First = Number(24, 2),
              .Decode = [](BoardState &B, uint64_t V, uint64_t) {
                // The input counts nanoseconds. A smaller one is raised to the minimum, so a
                // fuzzed board cannot have port reads that cost nothing or next to nothing.
                B.Config.Clock.PortReadCost = emu::Nanoseconds(std::max<uint64_t>(V, uint64_t{MinFuzzPortReadNanoseconds}));
              },
              .Encode = [](const BoardState &B, uint64_t &V, uint64_t &) {
                // Dividing by the length of one nanosecond gives whole nanoseconds: 700 ns encodes
                // as 700, and a fraction is dropped.
                V = static_cast<uint16_t>(B.Config.Clock.PortReadCost / emu::Nanoseconds(1));
              }}},
    {.Section = "clock",
     .Key = "pause",
     .Type = Type::Duration,
     .Line = ReportLine::Clock,
     .ReportPlace = 85,
     .Longest = CostLimit,
     .Get = [](const BoardState &B) -> uint64_t { return B.Config.Clock.PauseCost; },
     .Set = [](BoardState &B, uint64_t V) { B.Config.Clock.PauseCost = V; },
     .Default = "`\"40 ns\"`",
     .Meaning = "what one PAUSE costs (up to 1 ms)",
     .Words = [](const BoardState &B) { return "pause " + FormatDuration(B.Config.Clock.PauseCost); },
     .Fuzz = {.First = Number(26, 1),
              .Decode = [](BoardState &B, uint64_t V, uint64_t) { B.Config.Clock.PauseCost = emu::Nanoseconds(V); },
              .Encode = [](const BoardState &B, uint64_t &V, uint64_t &) {
                // One byte of whole nanoseconds, so the default of 40 ns encodes as 40.
                V = static_cast<uint8_t>(B.Config.Clock.PauseCost / emu::Nanoseconds(1));
              }}},
    {.Section = "clock",
     .Key = "service-call",
     .Type = Type::Duration,
     .Line = ReportLine::Clock,
     .ReportPlace = 86,
     .Longest = CostLimit,
     .Get = [](const BoardState &B) -> uint64_t { return B.Config.Clock.ServiceCallCost; },
     .Set = [](BoardState &B, uint64_t V) { B.Config.Clock.ServiceCallCost = V; },
     .Default = "`\"1 us\"`",
     .Meaning = "what one firmware service call costs in simulated time, before what it runs (a notify function, a "
                "nested call) (up to 1 ms): the phases and calls take their length from it on the timeline; `\"0\"`: "
                "calls take no time",
     .Words = [](const BoardState &B) { return "service call " + FormatDuration(B.Config.Clock.ServiceCallCost); }},
    {.Section = "pm-timer",
     .Key = "bits",
     .Type = Type::Custom,
     .Line = ReportLine::Clock,
     .ReportPlace = 82,
     .Get = [](const BoardState &B) -> uint64_t { return B.Config.PmTimer.Wide32 ? 32 : 24; },
     .Default = "`24`",
     .Meaning = "24 or 32: the width of the ACPI PM timer's count",
     .Words = [](const BoardState &B) { return std::string(B.Config.PmTimer.Wide32 ? "32" : "24") + "-bit PM timer"; },
     .Fuzz = {.First = FlagBit(4),
              .Decode = [](BoardState &B, uint64_t V, uint64_t) { B.Config.PmTimer.Wide32 = V != 0; },
              .Encode = [](const BoardState &B, uint64_t &V, uint64_t &) { V = B.Config.PmTimer.Wide32; }}},
    {.Section = "pm-timer",
     .Key = "start-count",
     .Type = Type::Unsigned,
     .MaxOf = [](const BoardState &B) -> uint64_t { return B.Config.PmTimer.Wide32 ? 0xFFFFFFFF : 0xFFFFFF; },
     .Expect = "a count the timer can hold",
     .Get = [](const BoardState &B) -> uint64_t { return B.Config.PmTimer.StartCount; },
     .Set = [](BoardState &B, uint64_t V) { B.Config.PmTimer.StartCount = static_cast<uint32_t>(V); },
     .Default = "`0`",
     .Meaning = "the count at power-on",
     .Fuzz = {.First = Number(12, 4),
              .Decode = [](BoardState &B, uint64_t V, uint64_t) {
                B.Config.PmTimer.StartCount = static_cast<uint32_t>(V);
              },
              .Encode = [](const BoardState &B, uint64_t &V, uint64_t &) { V = B.Config.PmTimer.StartCount; }}},
    {.Section = "pm-timer",
     .Key = "fault",
     .Type = Type::Choice,
     .Line = ReportLine::Clock,
     .ReportPlace = 88,
     .Expect = "none, stuck, absent or jump",
     .Choices = TimerFaults,
     .Get = [](const BoardState &B) -> uint64_t { return static_cast<uint64_t>(B.Config.PmTimer.Injected); },
     .Set = [](BoardState &B, uint64_t V) { B.Config.PmTimer.Injected = static_cast<emu::PmTimerConfig::Fault>(V); },
     .Default = "`\"none\"`",
     .Meaning = "`\"stuck\"`: the count never moves; `\"absent\"`: nothing answers at the timer's port; `\"jump\"`: "
                "the count leaps forward once",
     .Words = [](const BoardState &B) {
       // The empty string makes BoardLine skip this row, so a board without a fault says nothing
       // about one.
       return B.Config.PmTimer.Injected == emu::PmTimerConfig::Fault::None ? std::string()
                                                                           : std::string("PM timer fault injected");
     },
     // Bits 2:1 of the chip byte a timer that is stuck (1) or absent (2), 3
     // none; the jump a flag of its own, which wins over either.
     .Fuzz = {.First = ChipBits(1, 2),
              .Second = FlagBit(5),
              .Decode = [](BoardState &B, uint64_t Kind, uint64_t Jump) {
                using Fault = emu::PmTimerConfig::Fault;
                // Jump is tested first, so Kind = 1 with the flag set still gives a jump. Kind 0
                // has no name of its own and ends as None, the same as 3.
                B.Config.PmTimer.Injected = Jump != 0   ? Fault::Jump
                                            : Kind == 1 ? Fault::Stuck
                                            : Kind == 2 ? Fault::Absent
                                                        : Fault::None;
              },
              .Encode = [](const BoardState &B, uint64_t &Kind, uint64_t &Jump) {
                using Fault = emu::PmTimerConfig::Fault;
                // None and Jump both write 0 here; Jump is told apart by its flag below. The value
                // 3 is not written, so a decoded 3 encodes back as 0 and still means no fault.
                Kind = B.Config.PmTimer.Injected == Fault::Stuck ? 1 : B.Config.PmTimer.Injected == Fault::Absent ? 2 : 0;
                Jump = B.Config.PmTimer.Injected == Fault::Jump;
              }}},
    {.Section = "pm-timer",
     .Key = "jump-at",
     .Type = Type::Duration,
     .Longest = emu::Microseconds(1'000'000),
     .Get = [](const BoardState &B) -> uint64_t { return B.Config.PmTimer.JumpAt; },
     .Set = [](BoardState &B, uint64_t V) { B.Config.PmTimer.JumpAt = V; },
     .Refuses = NeedsJump,
     .Default = "`\"0\"`",
     .Meaning = "with `fault = \"jump\"`: when, in simulated time",
     // In whole microseconds.
     .Fuzz = {.First = Number(16, 2),
              .Decode = [](BoardState &B, uint64_t V, uint64_t) {
                // Depends on the fault row above having been decoded already. With no jump the two
                // bytes are ignored and JumpAt keeps its default.
                if (B.Config.PmTimer.Injected == emu::PmTimerConfig::Fault::Jump) {
                  B.Config.PmTimer.JumpAt = emu::Microseconds(V);
                }
              },
              .Encode = [](const BoardState &B, uint64_t &V, uint64_t &) {
                // Capped rather than cut off: a board file may ask for up to 1 s, which is
                // 1,000,000 microseconds, and that is stored as 0xFFFF. Parts of a microsecond are
                // dropped.
                V = B.Config.PmTimer.Injected == emu::PmTimerConfig::Fault::Jump
                        ? std::min<uint64_t>(B.Config.PmTimer.JumpAt / emu::Microseconds(1), 0xFFFF)
                        : 0;
              }}},
    {.Section = "pm-timer",
     .Key = "jump-by",
     .Type = Type::Unsigned,
     .Max = 0xFFFFFFFF,
     .Expect = "a 32-bit number of timer ticks",
     .Get = [](const BoardState &B) -> uint64_t { return B.Config.PmTimer.JumpBy; },
     .Set = [](BoardState &B, uint64_t V) { B.Config.PmTimer.JumpBy = static_cast<uint32_t>(V); },
     .Refuses = NeedsJump,
     .Default = "`0`",
     .Meaning = "with `fault = \"jump\"`: by how many ticks",
     .Fuzz = {.First = Number(18, 4),
              .Decode = [](BoardState &B, uint64_t V, uint64_t) {
                // The same condition as for jump-at, so the two values are taken together or not
                // at all.
                if (B.Config.PmTimer.Injected == emu::PmTimerConfig::Fault::Jump) {
                  B.Config.PmTimer.JumpBy = static_cast<uint32_t>(V);
                }
              },
              .Encode = [](const BoardState &B, uint64_t &V, uint64_t &) {
                // Without a jump 0 is written, so a leftover JumpBy does not show in the encoded
                // bytes.
                V = B.Config.PmTimer.Injected == emu::PmTimerConfig::Fault::Jump ? B.Config.PmTimer.JumpBy : 0;
              }}},

    {.Section = "tables",
     .Key = "tsc-frequency",
     .Type = Type::Unsigned,
     .Line = ReportLine::Published,
     .ReportPlace = 100,
     .Max = INT64_MAX,
     .Expect = "a frequency in Hz",
     .Get = [](const BoardState &B) -> uint64_t { return B.PublishedTscHz.value_or(0); },
     .Set = [](BoardState &B, uint64_t V) { B.PublishedTscHz = V; },
     .Default = "none",
     .Meaning = "a TSC frequency table (`TSC_FREQUENCY_TABLE_GUID`, one UINT64 in Hz) published before the boot, as "
                "an earlier image would have",
     .Words = [](const BoardState &B) {
       // Nothing published gives an empty string, and BoardLine then leaves the row out. A
       // published frequency of 0 is still reported.
       return B.PublishedTscHz
                  ? "published before the boot: TSC_FREQUENCY_TABLE_GUID = " + Thousands(*B.PublishedTscHz) + " Hz"
                  : std::string();
     },
     .Fuzz = {.First = Number(27, 8),
              .Second = FlagBit(6),
              .Decode = [](BoardState &B, uint64_t V, uint64_t Published) {
                // The flag decides, not the number: with the flag set a V of 0 is a published
                // table that holds 0, which differs from having no table.
                B.PublishedTscHz = Published != 0 ? std::optional(V) : std::nullopt;
              },
              .Encode = [](const BoardState &B, uint64_t &V, uint64_t &Published) {
                // The number alone cannot say whether a table exists, since a missing one also
                // reads as 0 here; the second field carries that.
                V = B.PublishedTscHz.value_or(0);
                Published = B.PublishedTscHz.has_value();
              }}},

    {.Section = "pcd",
     .Key = "present",
     .Get = [](const BoardState &B) -> uint64_t { return B.Config.Pcd.has_value(); },
     .Set = [](BoardState &B, uint64_t V) {
       // Setting false drops the whole configuration, its tokens included. Setting true creates a
       // default one only where there is none, so an existing token list survives.
       if (V == 0) {
         B.Config.Pcd.reset();
       } else if (!B.Config.Pcd) {
         B.Config.Pcd = emu::PcdConfig{};
       }
     },
     .Default = "`true`",
     .Meaning = "`false`: no `EFI_PCD_PROTOCOL`; the driver then keeps no shared boot-script record at all",
     .Fuzz = {.First = BlockFlag(0),
              .InBlock = true,
              .Decode = [](BoardState &B, uint64_t V, uint64_t) {
                // The bit means "absent", so a clear bit leaves the protocol as the board had it.
                // Decoding does not create one, which is another reason to start from a fresh
                // board.
                if (V != 0) {
                  B.Config.Pcd.reset();
                }
              },
              .Encode = [](const BoardState &B, uint64_t &V, uint64_t &) { V = !B.Config.Pcd.has_value(); }}},
    {.Section = "pcd",
     .Key = "boot-script-tokens",
     .Get = [](const BoardState &B) -> uint64_t { return HasBootScriptTokens(B); },
     .Set = [](BoardState &B, uint64_t V) {
       // Empties the list for false and does nothing for true, which relies on PcdConfig coming
       // with the tokens. The dereference relies on the Refuses below having accepted the key.
       if (V == 0) {
         B.Config.Pcd->Tokens.clear();
       }
     },
     .Refuses = [](const BoardState &B, uint64_t) {
       // Asked whatever the value, so a board without the protocol may not even say
       // boot-script-tokens = false.
       return B.Config.Pcd ? std::string_view() : "a board without a PCD protocol has no tokens";
     },
     .Default = "`true`",
     .Meaning = "the database carries tokens 0x30000 and 0x30001 of `BOOT_SCRIPT_TOKEN_SPACE_GUID` (64-bit, 0 until "
                "set); `false`: it lacks them, as OVMF's does, and a `Get64` of one is a defect (its answer is "
                "undefined)"},

    {.Section = "smm",
     .Key = "present",
     .Get = [](const BoardState &B) -> uint64_t { return B.Config.Smm.has_value(); },
     .Set = [](BoardState &B, uint64_t V) {
       // Setting false discards communication, access and lock-order along with SMM, because they
       // live inside the optional. Setting true on a board that has SMM changes nothing.
       if (V == 0) {
         B.Config.Smm.reset();
       } else if (!B.Config.Smm) {
         B.Config.Smm = emu::SmmConfig{};
       }
     },
     .Default = "`true`",
     .Meaning = "`false`: no SMM at all (no `EFI_SMM_BASE2_PROTOCOL`), as on OVMF's ordinary build; `[lockbox]`, "
                "`images.smm`, `protocols.smm-variable` and the SMM phases then may not be used",
     .Fuzz = {.First = BlockFlag(1),
              .InBlock = true,
              .Decode = [](BoardState &B, uint64_t V, uint64_t) {
                // The smm rows below test Config.Smm while they decode, so this row has to come
                // before them. The same goes for protocols.smm-variable.
                if (V != 0) {
                  B.Config.Smm.reset();
                }
              },
              .Encode = [](const BoardState &B, uint64_t &V, uint64_t &) { V = !B.Config.Smm.has_value(); }}},
    {.Section = "smm",
     .Key = "communication",
     .Get = [](const BoardState &B) -> uint64_t { return B.Config.Smm && B.Config.Smm->Communication; },
     .Set = [](BoardState &B, uint64_t V) { B.Config.Smm->Communication = V != 0; },
     .Refuses = NeedsSmm,
     .Default = "`true`",
     .Meaning = "`EFI_SMM_COMMUNICATION_PROTOCOL` with the LockBox handler behind it; it takes a message only from "
                "runtime-services data, ACPI NVS or reserved memory",
     .Fuzz = {.First = BlockFlag(2),
              .InBlock = true,
              .Decode = [](BoardState &B, uint64_t V, uint64_t) {
                // The bit means "no communication", hence the comparison with 0. Without SMM there
                // is nowhere to store it, and it is dropped.
                if (B.Config.Smm) {
                  B.Config.Smm->Communication = V == 0;
                }
              },
              .Encode = [](const BoardState &B, uint64_t &V, uint64_t &) {
                // A board without SMM writes 0, although its communication is missing too; the
                // flag of smm.present already says so.
                V = B.Config.Smm && !B.Config.Smm->Communication;
              }}},
    {.Section = "smm",
     .Key = "locked",
     .Get = [](const BoardState &B) -> uint64_t { return B.Config.SmmLocked; },
     .Set = [](BoardState &B, uint64_t V) { B.Config.SmmLocked = V != 0; },
     .Refuses = NeedsSmm,
     .Default = "`false`",
     .Meaning = "`true`: the platform locked SMM before any image of the board runs (a driver loaded from the "
                "shell): the LockBox refuses every change",
     .Fuzz = {.First = BlockFlag(3),
              .InBlock = true,
              .Decode = [](BoardState &B, uint64_t V, uint64_t) {
                // The flag sits outside the optional, so it could be set on a board without SMM.
                // Combining the two keeps a locked SMM from being claimed where there is none.
                B.Config.SmmLocked = V != 0 && B.Config.Smm.has_value();
              },
              .Encode = [](const BoardState &B, uint64_t &V, uint64_t &) { V = B.Config.SmmLocked; }}},
    {.Section = "smm",
     .Key = "access",
     .Get = [](const BoardState &B) -> uint64_t { return B.Config.Smm && B.Config.Smm->Access; },
     .Set = [](BoardState &B, uint64_t V) { B.Config.Smm->Access = V != 0; },
     .Refuses = NeedsSmm,
     .Default = "`true`",
     .Meaning = "`EFI_SMM_ACCESS2_PROTOCOL`, whose `GetCapabilities` describes SMRAM (the SMM pool arena and each "
                "image loaded into SMRAM so far); `false`: none, and an SMM load cannot tell SMRAM from other memory, "
                "so it takes no SMM copy of the boot-script record"},
    {.Section = "smm",
     .Key = "lock-order",
     .Type = Type::Choice,
     .Expect = "dxe-first or smm-first",
     .Choices = LockOrders,
     .Get = [](const BoardState &B) -> uint64_t {
       // A board without SMM still needs an answer here, and gets the default order instead of a
       // read through an empty optional.
       return static_cast<uint64_t>(B.Config.Smm ? B.Config.Smm->LockOrder : emu::SmmLockOrder::DxeFirst);
     },
     .Set = [](BoardState &B, uint64_t V) { B.Config.Smm->LockOrder = static_cast<emu::SmmLockOrder>(V); },
     .Refuses = NeedsSmm,
     .Default = "`\"dxe-first\"`",
     .Meaning = "`\"dxe-first\"`: OVMF's order, every image's DXE SMM ready-to-lock notification runs before SMM "
                "ready-to-lock is installed in SMM (the `smm-ready-to-lock` phase); `\"smm-first\"`: the platform's "
                "own DXE SMM ready-to-lock notification, registered before any image's, enters SMM and installs SMM "
                "ready-to-lock there first, inside the `dxe-ready-to-lock` phase, so the LockBox is locked before the "
                "driver's DXE notification saves (the `smm-ready-to-lock` phase then finds it installed and does "
                "nothing)",
     .Fuzz = {.First = BlockFlag(11),
              .InBlock = true,
              .Decode = [](BoardState &B, uint64_t V, uint64_t) {
                // The order is stored inside the SMM configuration, so the bit is ignored when
                // smm.present decoded as absent.
                if (B.Config.Smm) {
                  B.Config.Smm->LockOrder = V != 0 ? emu::SmmLockOrder::SmmFirst : emu::SmmLockOrder::DxeFirst;
                }
              },
              .Encode = [](const BoardState &B, uint64_t &V, uint64_t &) {
                // The first test short-circuits, so the order is not read through an empty
                // optional.
                V = B.Config.Smm && B.Config.Smm->LockOrder == emu::SmmLockOrder::SmmFirst;
              }}},
    {.Section = "smm",
     .Key = "map-answer",
     .Type = Type::Choice,
     .Expect = "honest, empty, refused or too-large",
     .Choices = MapAnswers,
     .Get = [](const BoardState &B) -> uint64_t { return static_cast<uint64_t>(B.Config.Attacker.Map); },
     .Set = [](BoardState &B, uint64_t V) { B.Config.Attacker.Map = static_cast<emu::SmramMapAnswer>(V); },
     .Refuses = [](const BoardState &B, uint64_t V) {
       // SMM is tested first because the second test dereferences it. The value itself is not
       // looked at: without SMM or without the access protocol even "honest" is refused.
       return !B.Config.Smm      ? NeedsSmm(B, V)
              : B.Config.Smm->Access ? std::string_view()
                                     : "is what EFI_SMM_ACCESS2_PROTOCOL answers, and smm.access = false leaves it out";
     },
     .Default = "`\"honest\"`",
     .Meaning = "what `EFI_SMM_ACCESS2_PROTOCOL`'s `GetCapabilities` answers an image: `\"honest\"` the map; "
                "`\"empty\"` success with a size of 0; `\"refused\"` `EFI_DEVICE_ERROR`; `\"too-large\"` "
                "`EFI_BUFFER_TOO_SMALL` and a size one region larger than the room",
     // The fuzzer's attacker, this answer with it, needs SMM and the PCD tokens.
     .Fuzz = {.First = AttackerBits(2, 2),
              .InBlock = true,
              .Decode = [](BoardState &B, uint64_t V, uint64_t) {
                // Both smm.present and pcd.present stand higher in the table and are already
                // decoded. When either is missing the answer keeps its default.
                if (B.Config.Smm && B.Config.Pcd) {
                  // The field is two bits wide, so V runs from 0 to 3. The remainder keeps the
                  // cast below Count, whatever number of answers the enum has.
                  B.Config.Attacker.Map =
                      static_cast<emu::SmramMapAnswer>(V % static_cast<uint8_t>(emu::SmramMapAnswer::Count));
                }
              },
              .Encode = [](const BoardState &B, uint64_t &V, uint64_t &) {
                // Writes 0 under the same condition in which Decode ignores the bits, so an answer
                // that takes no effect does not show in the encoding.
                V = B.Config.Smm && B.Config.Pcd ? static_cast<uint64_t>(B.Config.Attacker.Map) : 0;
              }}},
    {.Section = "lockbox",
     .Key = "rules",
     .Type = Type::Custom,
     .Default = "`[]`",
     .Meaning = "how it answers: an array of `{ message = N, action = \"refuse\", status = \"EFI_ACCESS_DENIED\" }`; "
                "`message` counts from 1 over the boot (0 or left out: every message), `action` `\"answer\"`, "
                "`\"refuse\"` (answer `status`) or `\"ignore\"` (leave the return status all ones); the first rule "
                "naming a message decides it"},
    {.Section = "lockbox",
     .Key = "entries",
     .Type = Type::Custom,
     .Default = "`[]`",
     .Meaning = "entries the platform's own code saved before any driver: `{ guid = \"...\", size = 16384, "
                "restore-in-place = true }`"},

    {.Section = "protocols",
     .Key = "pointer-registry",
     .Get = [](const BoardState &B) -> uint64_t { return B.Config.PointerRegistry; },
     .Set = [](BoardState &B, uint64_t V) { B.Config.PointerRegistry = V != 0; },
     .Default = "`false`",
     .Meaning = "`POINTER_REGISTRY_PROTOCOL`; it keeps the addresses handed to `AddPointer` and reports a "
                "`RemovePointer` of one it never got",
     .Fuzz = {.First = BlockFlag(4),
              .InBlock = true,
              .Decode = [](BoardState &B, uint64_t V, uint64_t) { B.Config.PointerRegistry = V != 0; },
              .Encode = [](const BoardState &B, uint64_t &V, uint64_t &) { V = B.Config.PointerRegistry; }}},
    {.Section = "protocols",
     .Key = "smm-variable",
     .Get = [](const BoardState &B) -> uint64_t { return B.Config.SmmVariable; },
     .Set = [](BoardState &B, uint64_t V) { B.Config.SmmVariable = V != 0; },
     .Refuses = [](const BoardState &B, uint64_t V) {
       // Grouped as (V == 0 || Smm) ? ... : ..., so switching the protocol off is accepted on any
       // board and only switching it on needs SMM.
       return V == 0 || B.Config.Smm ? std::string_view()
                                     : "lives inside SMM, which this board leaves out ([smm] present = false)";
     },
     .Default = "`false`",
     .Meaning = "the SMM variable protocol, inside SMM",
     .Fuzz = {.First = BlockFlag(5),
              .InBlock = true,
              .Decode = [](BoardState &B, uint64_t V, uint64_t) {
                // Without SMM the bit decodes to false. That gives the same outcome as the refusal
                // above, which fuzz decoding does not ask.
                B.Config.SmmVariable = V != 0 && B.Config.Smm.has_value();
              },
              .Encode = [](const BoardState &B, uint64_t &V, uint64_t &) { V = B.Config.SmmVariable; }}},

    {.Section = "boot-script",
     .Key = "record",
     .Get = [](const BoardState &B) -> uint64_t { return B.BootScript.Record; },
     .Set = [](BoardState &B, uint64_t V) { B.BootScript.Record = V != 0; },
     .Default = "`false`",
     .Meaning = "an earlier image created the shared record: a page of ACPI NVS, its address in token 0x30000"},
    {.Section = "boot-script",
     .Key = "smm-record",
     .Get = [](const BoardState &B) -> uint64_t { return B.BootScript.SmmRecord; },
     .Set = [](BoardState &B, uint64_t V) { B.BootScript.SmmRecord = V != 0; },
     .Refuses = [](const BoardState &B, uint64_t V) {
       // Saying false is accepted without SMM, since it asks for nothing. Whether the PCD tokens
       // are there as well is tested once for the whole section, further down.
       return V == 0 || B.Config.Smm ? std::string_view() : "is SMM pool, and this board has no SMM";
     },
     .Default = "`false`",
     .Meaning = "an earlier SMM load of the driver created the SMM copy: SMM pool, published as its SMM configuration "
                "table and in token 0x30001"},
    {.Section = "boot-script",
     .Key = "table-length",
     .Type = Type::Unsigned,
     .Min = 9,
     .MaxOf = [](const BoardState &B) -> uint64_t { return uint64_t{B.BootScript.TablePages} * 4096; },
     .Expect = "from 9 bytes up to what boot-script.table-pages hold",
     .After = "table-pages",
     .Get = [](const BoardState &B) -> uint64_t { return B.BootScript.TableLength; },
     .Set = [](BoardState &B, uint64_t V) { B.BootScript.TableLength = static_cast<uint32_t>(V); },
     .Default = "`0x100`",
     .Meaning = "what `fill-boot-script` puts on pages of its own: that many bytes of table on `table-pages` pages"},
    {.Section = "boot-script",
     .Key = "table-pages",
     .Type = Type::Unsigned,
     .Min = 1,
     .Max = 256,
     .Expect = "from 1 to 256 pages",
     .Get = [](const BoardState &B) -> uint64_t { return B.BootScript.TablePages; },
     .Set = [](BoardState &B, uint64_t V) { B.BootScript.TablePages = static_cast<uint16_t>(V); },
     .Default = "`1`",
     .Meaning = "the pages of that table"},
    {.Section = "boot-script",
     .Key = "claimed-length",
     .Type = Type::Unsigned,
     .Max = UINT32_MAX,
     .Expect = "a 32-bit length",
     .Get = [](const BoardState &B) -> uint64_t { return B.BootScript.ClaimedLength.value_or(0); },
     .Set = [](BoardState &B, uint64_t V) { B.BootScript.ClaimedLength = static_cast<uint32_t>(V); },
     .Default = "none",
     .Meaning = "what the record then claims of the table's length, when it claims otherwise (a table without room "
                "for its terminator, say)"},
    {.Section = "boot-script",
     .Key = "claimed-pages",
     .Type = Type::Unsigned,
     .Max = 0xFFFF,
     .Expect = "a 16-bit page count",
     .Get = [](const BoardState &B) -> uint64_t { return B.BootScript.ClaimedPages.value_or(0); },
     .Set = [](BoardState &B, uint64_t V) { B.BootScript.ClaimedPages = static_cast<uint16_t>(V); },
     .Default = "none",
     .Meaning = "what the record then claims of the table's pages, when it claims otherwise"},
    {.Section = "boot-script",
     .Key = "fill-at-record-install",
     .Get = [](const BoardState &B) -> uint64_t { return B.BootScript.FillAtRecordInstall; },
     .Set = [](BoardState &B, uint64_t V) { B.BootScript.FillAtRecordInstall = V != 0; },
     .Refuses = [](const BoardState &B, uint64_t V) {
       // Needs the tokens, not merely a PCD protocol: with pcd.boot-script-tokens = false the
       // value true is refused as well.
       return V == 0 || HasBootScriptTokens(B)
                  ? std::string_view()
                  : "fills the record the PCD tokens name, which this board's [pcd] does not carry";
     },
     .Default = "`false`",
     .Meaning = "`true`: the table-building image also runs when the display policy record is installed, inside the "
                "entry of the image that installs it, and puts its table into a shared record that has none and is "
                "not locked",
     .Fuzz = {.First = AttackerBits(4, 1),
              .InBlock = true,
              .Decode = [](BoardState &B, uint64_t V, uint64_t) { B.BootScript.FillAtRecordInstall = V != 0; },
              .Encode = [](const BoardState &B, uint64_t &V, uint64_t &) { V = B.BootScript.FillAtRecordInstall; }}},
};

// The sections a board file may have, the empty name being the top level. A section's Refuses
// concerns the section as a whole, and its Check looks at settings in combination, which a single
// row cannot do. A setting in Settings should name one of these sections.
constexpr BoardSection Sections[] = {
    {.Name = ""},
    {.Name = "firmware"},
    {.Name = "cpu"},
    {.Name = "chipset"},
    {.Name = "embedded-controller"},
    {.Name = "clock"},
    {.Name = "pm-timer"},
    {.Name = "tables"},
    {.Name = "pcd"},
    {.Name = "smm"},
    {.Name = "lockbox",
     .Refuses = [](const BoardState &B) {
       // The test for SMM comes first because the second one dereferences it. Either missing part
       // refuses the section with the same message, which therefore names both keys.
       return B.Config.Smm && B.Config.Smm->Communication
                  ? std::string_view()
                  : "the LockBox handler sits behind SMM communication: it needs [smm] with present = true and "
                    "communication = true";
     }},
    {.Name = "protocols"},
    {.Name = "boot-script",
     .Check = [](const BoardState &B) -> std::pair<std::string_view, std::string_view> {
       // Tests the finished combination. The row for boot-script.record has no refusal of its own,
       // and the one for smm-record looks at SMM alone, so the missing tokens are caught here.
       if ((B.BootScript.Record || B.BootScript.SmmRecord) && !HasBootScriptTokens(B)) {
         return {"boot-script", "an earlier image's record is found through the PCD tokens, which this board's [pcd] "
                                "does not carry"};
       }
       // A pair of empty views means the section is consistent.
       return {};
     }},
};

// Reads a field as a little-endian number, shifts it down and masks it to its width. For Shift 2
// and Width 2 a byte of 0x0C gives 3. Offset plus Size has to lie within Head, because the span
// does not check its index.
uint64_t Field(std::span<const uint8_t> Head, const FuzzField &Where) {
  uint64_t Value = 0;
  // A field with Size 0 reads as 0, since the loop does not run.
  for (size_t Index = 0; Index < Where.Size; Index++) {
    Value |= uint64_t{Head[Where.Offset + Index]} << (8 * Index);
  }
  Value >>= Where.Shift;
  // Shifting a 64-bit 1 by 64 is undefined, so a full-width field is returned unmasked. The
  // eight-byte published TSC frequency is such a field.
  return Where.Width >= 64 ? Value : Value & ((uint64_t{1} << Where.Width) - 1);
}

// The reverse of Field. It rewrites just the bits of its own field and keeps the others, because
// several settings share a byte. Writing 1 to bit 5 of a byte holding 0x03 gives 0x23.
void PutField(std::span<uint8_t> Head, const FuzzField &Where, uint64_t Value) {
  const uint64_t Mask = Where.Width >= 64 ? ~uint64_t{0} : (uint64_t{1} << Where.Width) - 1;
  for (size_t Index = 0; Index < Where.Size; Index++) {
    const unsigned Shift = 8 * static_cast<unsigned>(Index);
    // The value is masked before it is shifted, so one that is too large loses its high bits and
    // cannot spill into a neighbouring field. For 0x9D48 in two bytes, index 0 yields 0x48 after
    // the final mask and index 1 yields 0x9D.
    const uint64_t Bits = ((Value & Mask) << Where.Shift) >> Shift;
    // Marks the bits of this byte that belong to other fields. For bit 11 of a two-byte word,
    // index 0 keeps all eight bits and index 1 keeps all but its bit 3.
    const uint64_t Keep = ~((Mask << Where.Shift) >> Shift);
    Head[Where.Offset + Index] = static_cast<uint8_t>((Head[Where.Offset + Index] & Keep) | (Bits & 0xFF));
  }
}

}  // namespace

// The dotted form used for a key, such as "clock.tsc-hz"; a key of the top level stands without a
// dot.
std::string BoardSetting::Name() const {
  return Section.empty() ? std::string(Key) : std::string(Section) + "." + std::string(Key);
}

// The span refers to a constant table, so it and the pointers the functions below return stay
// valid for the whole run.
std::span<const BoardSetting> BoardSettings() { return Settings; }

std::span<const BoardSection> BoardSections() { return Sections; }

// Both parts have to match, because a key can occur in several sections: "present" stands in
// embedded-controller, pcd and smm. An unknown key gives null, which callers have to test.
const BoardSetting *FindBoardSetting(std::string_view Section, std::string_view Key) {
  for (const auto &Each : Settings) {
    if (Each.Section == Section && Each.Key == Key) {
      return &Each;
    }
  }
  return nullptr;
}

std::vector<const BoardSetting *> ReportedSettings() {
  std::vector<const BoardSetting *> Told;
  for (const auto &Each : Settings) {
    // A setting takes part in the report if it has a key of its own there or words for a line;
    // either is enough.
    if (!Each.ReportKey.empty() || Each.Words != nullptr) {
      Told.push_back(&Each);
    }
  }
  // The report's order comes from ReportPlace and not from the table: the PM timer's width, 82,
  // falls between the TSC, 80, and the port read, 84. The sort has to be stable because
  // embedded-controller.present and its status share place 60 and should stay in table order.
  std::stable_sort(Told.begin(), Told.end(),
                   [](const BoardSetting *Left, const BoardSetting *Right) { return Left->ReportPlace < Right->ReportPlace; });
  return Told;
}

// Joins what the settings of one line say, in report order, with commas between them. A line whose
// settings are all silent comes back empty, as the published tables do when there is no TSC
// frequency.
std::string BoardLine(const BoardState &Board, ReportLine Line) {
  std::string Text;
  for (const BoardSetting *Each : ReportedSettings()) {
    // Some reported settings have just a key, clock.real-time for one, so Words can be null and
    // must be tested before the call.
    if (Each->Line != Line || Each->Words == nullptr) {
      continue;
    }
    const std::string Words = Each->Words(Board);
    // An empty answer is a setting with nothing to tell; skipping it avoids a stray comma.
    if (!Words.empty()) {
      Text += (Text.empty() ? "" : ", ") + Words;
    }
  }
  return Text;
}

namespace {

// Applies the rows of one half, head or block, in table order, so a row can rely on those above
// it. Refuses and the Min and Max limits play no part here: what a Decode needs from the board or
// from its value it has to see to itself.
void DecodeFuzz(std::span<const uint8_t> Bytes, bool InBlock, BoardState &Board) {
  for (const auto &Each : Settings) {
    if (Each.Fuzz.Decode != nullptr && Each.Fuzz.InBlock == InBlock) {
      // Both fields are read for every row taken; a Decode that uses just one leaves its last
      // parameter unnamed.
      Each.Fuzz.Decode(Board, Field(Bytes, Each.Fuzz.First), Field(Bytes, Each.Fuzz.Second));
    }
  }
}

void EncodeFuzz(const BoardState &Board, bool InBlock, std::span<uint8_t> Bytes) {
  // PutField keeps the bits around its field, so the bytes have to start out clear. Bits that
  // belong to no row then stay 0, and equal settings give equal bytes.
  std::fill(Bytes.begin(), Bytes.end(), 0);
  for (const auto &Each : Settings) {
    if (Each.Fuzz.Encode != nullptr && Each.Fuzz.InBlock == InBlock) {
      // Encode fills these by reference. Many rows write just the first, so the second has to
      // start at 0.
      uint64_t First = 0;
      uint64_t Second = 0;
      Each.Fuzz.Encode(Board, First, Second);
      PutField(Bytes, Each.Fuzz.First, First);
      PutField(Bytes, Each.Fuzz.Second, Second);
    }
  }
}

}  // namespace

// The fixed extent of the span makes the compiler insist on a head of the right size, which the
// unchecked indexing in Field relies on. Settings that belong to the block are left as they were.
void DecodeFuzzHead(std::span<const uint8_t, FuzzHeadSize> Head, BoardState &Board) { DecodeFuzz(Head, false, Board); }

void EncodeFuzzHead(const BoardState &Board, std::span<uint8_t, FuzzHeadSize> Head) { EncodeFuzz(Board, false, Head); }

// The rows of the block test SMM and PCD, which are decoded from the block itself, so they do not
// depend on what the head held.
void DecodeFuzzBlock(std::span<const uint8_t, FuzzBlockSize> Block, BoardState &Board) { DecodeFuzz(Block, true, Board); }

void EncodeFuzzBlock(const BoardState &Board, std::span<uint8_t, FuzzBlockSize> Block) { EncodeFuzz(Board, true, Block); }

// Gives the board that a fuzz input can express and that comes closest to Board, by encoding it
// and decoding the bytes again. Details finer than the encoding are lost: a TSC of 2,400,500,000
// Hz comes back as 2,400,000,000.
BoardState FuzzedBoard(const BoardState &Board) {
  std::array<uint8_t, FuzzHeadSize> Head{};
  std::array<uint8_t, FuzzBlockSize> Block{};
  EncodeFuzzHead(Board, Head);
  EncodeFuzzBlock(Board, Block);
  // Starts from the defaults of BoardState and not from a copy of Board. A setting without a fuzz
  // field, such as smm.access or clock.service-call, therefore comes back at its default whatever
  // Board says.
  BoardState Fuzzed;
  DecodeFuzzHead(Head, Fuzzed);
  DecodeFuzzBlock(Block, Fuzzed);
  // The adjustments run after both halves are decoded, since one may weigh settings that come from
  // different fields, as the power-management controller does with the LPC device ID. The plain
  // decode functions do not apply them, so a caller that uses those directly gets the board
  // unadjusted.
  for (const auto &Each : Settings) {
    if (Each.Fuzz.Fit != nullptr) {
      Each.Fuzz.Fit(Fuzzed);
    }
  }
  return Fuzzed;
}

// Writes a section's rows as a Markdown table, in the order of Settings. An empty name picks the
// top-level keys, and an unknown one gives the heading without rows.
std::string SettingsTable(std::string_view Section) {
  std::string Text = "| Key | Default | Meaning |\n|---|---|---|\n";
  for (const auto &Each : Settings) {
    if (Each.Section == Section) {
      // The texts go in unescaped, so Default and Meaning must hold neither a vertical bar nor a
      // newline, which would break the table's row. They may use Markdown of their own.
      Text += "| `" + std::string(Each.Key) + "` | " + std::string(Each.Default) + " | " + std::string(Each.Meaning) +
              " |\n";
    }
  }
  return Text;
}

}  // namespace dpdsim
