// The time-stamp counter's frequency, measured against the PM timer on the
// clocked board and shared through a configuration table.
#include "BootFixture.h"
#include "DisplayPolicyProtocol.h"
#include "Guid/TscFrequencyTable.h"
#include "Guids.h"
#include "StartupRoutines.h"
#include "TscFrequency.h"

#include <gmock/gmock.h>

namespace dpdtest {
namespace {

using emu::Access;
using emu::AccessKind;
using emu::Service;

class TscCalibration : public BootTest {
 protected:
  // The published frequency, if a table is there.
  std::optional<uint64_t> Published() {
    auto *Table = static_cast<const uint64_t *>(P().Firmware().Tables().Find(TSC_FREQUENCY_TABLE_GUID));
    return Table == nullptr ? std::nullopt : std::optional<uint64_t>(*Table);
  }
  std::vector<Access> PortAccessesIn(uint16_t First, uint16_t Last) {
    std::vector<Access> Found;
    for (const auto &Seen : P().Machine().Trace().Accesses()) {
      if ((Seen.Kind == AccessKind::PortRead || Seen.Kind == AccessKind::PortWrite) && Seen.Address >= First &&
          Seen.Address <= Last) {
        Found.push_back(Seen);
      }
    }
    return Found;
  }
  std::vector<uint32_t> TimerReads(uint16_t Port) {
    std::vector<uint32_t> Values;
    for (const auto &Seen : PortAccessesIn(Port, Port)) {
      EXPECT_EQ(Seen.Kind, AccessKind::PortRead);
      EXPECT_EQ(Seen.Width, 4);
      Values.push_back(static_cast<uint32_t>(Seen.Value));
    }
    return Values;
  }
  // The value and width of each write to a data port, in order.
  std::vector<std::pair<uint32_t, uint8_t>> ConfigWrites() {
    std::vector<std::pair<uint32_t, uint8_t>> Writes;
    for (const auto &Seen : PortAccessesIn(0xCFC, 0xCFF)) {
      if (Seen.Kind == AccessKind::PortWrite) {
        Writes.emplace_back(static_cast<uint32_t>(Seen.Value), Seen.Width);
      }
    }
    return Writes;
  }
};

TEST_F(TscCalibration, TheFirstImageOfABootMeasuresAndPublishesEightBytesOfPool) {
  Load();
  // What the buffer holds at the moment the table is installed.
  std::optional<uint64_t> AtInstall;
  P().Firmware().ObserveCalls([&](const emu::ServiceCall &Call) {
    if (Call.Id == Service::InstallConfigurationTable && Call.Arguments[1] != 0) {
      AtInstall = *reinterpret_cast<const uint64_t *>(Call.Arguments[1]);
    }
  });
  ASSERT_EQ(Start(), EFI_SUCCESS);
  const auto Frequency = Published();
  ASSERT_TRUE(Frequency.has_value());
  const auto *Table = P().Firmware().Tables().Find(TSC_FREQUENCY_TABLE_GUID);
  const emu::Allocation *Block = P().Firmware().Memory().Find(reinterpret_cast<uint64_t>(Table));
  ASSERT_NE(Block, nullptr);
  EXPECT_EQ(Block->Size, 8u);
  EXPECT_EQ(Block->Type, EfiBootServicesData);
  // The wait spans 3580 ticks or a loop more, while the result takes it for
  // 3579: the 2.4 GHz counter reads that much high.
  const double TicksPerLoop = (0.7e-6 + 0.04e-6) * 3579545.0;
  EXPECT_GE(static_cast<double>(*Frequency), 2.4e9 * 3580.0 / 3579.545);
  EXPECT_LE(static_cast<double>(*Frequency), 2.4e9 * (3580.0 + TicksPerLoop) / 3579.545);
  // The buffer was allocated before the wait, and held the frequency when it
  // was published after it.
  const auto &Calls = P().Trace().Calls();
  ASSERT_GE(Calls.size(), 2u);
  EXPECT_EQ(Calls[0].Id, Service::AllocatePool);
  EXPECT_EQ(Calls[0].Arguments[1], 8u);
  EXPECT_EQ(Calls[1].Id, Service::InstallConfigurationTable);
  const auto Timer = PortAccesses(0x1808);
  ASSERT_FALSE(Timer.empty());
  EXPECT_LT(Calls[0].Stamp, Timer.front().Stamp);
  EXPECT_GT(Calls[1].Stamp, Timer.back().Stamp);
  EXPECT_EQ(AtInstall, Frequency);
  // The start-up routines run in order: the calibration's hardware accesses
  // all come before the embedded controller's probe.
  const auto Probe = PortAccesses(0x66);
  ASSERT_EQ(Probe.size(), 1u);
  for (const auto &Seen : P().Machine().Trace().Accesses()) {
    if (Seen.Address == 0x1808) {
      EXPECT_LT(Seen.Stamp, Probe[0].Stamp);
    }
  }
}

TEST_F(TscCalibration, ATablePresentAlreadyMeansNoHardwareAccessNoPoolAndNoSecondTable) {
  static uint64_t Earlier = 1'234'567'890;
  Boot();
  P().Firmware().System().InstallConfigurationTable(TSC_FREQUENCY_TABLE_GUID, &Earlier);
  Load();
  DRIVER_ROUTINE(Image(), SaveBootServicesTables)(Image().Handle(), P().SystemTable());
  EXPECT_EQ(DRIVER_ROUTINE(Image(), ShareTscFrequency)(Image().Handle(), P().SystemTable()), EFI_SUCCESS);
  EXPECT_TRUE(P().Machine().Trace().Accesses().empty());
  EXPECT_TRUE(P().Trace().Calls().empty());
  EXPECT_EQ(Published(), Earlier);
}

TEST_F(TscCalibration, ASecondImageOfTheBootFindsTheFirstOnesTable) {
  Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  const auto First = Published();
  const size_t Entries = P().SystemTable()->NumberOfTableEntries;
  P().Machine().Trace().Clear();
  emu::LoadedImage &Second = Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(Published(), First);
  EXPECT_EQ(P().SystemTable()->NumberOfTableEntries, Entries);
  EXPECT_TRUE(PortAccessesIn(0xCF8, 0xCFF).empty());
  EXPECT_TRUE(TimerReads(0x1808).empty());
  for (const auto &Call : P().Trace().Calls()) {
    if (Call.Caller == Second.Number()) {
      EXPECT_NE(Call.Id, Service::InstallConfigurationTable);
    }
  }
}

struct DecodeCase {
  const char *Name;
  uint16_t AcpiBase;     // as earlier firmware left register 0x40
  uint8_t AcpiControl;   // and register 0x44
  bool Programs;         // the driver must program the fallback
  uint8_t ControlAfter;  // register 0x44 after the entry
  uint16_t TimerPort;
};

class PmcDecode : public TscCalibration, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(PmcDecode, FindsOrProgramsTheAcpiBlockAndReadsTheTimerThere) {
  emu::BoardConfig Board;
  Board.Chipset.AcpiBase = GetParam().AcpiBase;
  Board.Chipset.AcpiControl = GetParam().AcpiControl;
  Boot(Board);
  Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  if (GetParam().Programs) {
    // The base first (a 16-bit write of the fallback), then the decode bit
    // ORed into the control byte.
    EXPECT_THAT(ConfigWrites(), ::testing::ElementsAre(std::pair<uint32_t, uint8_t>{0x1800, 2},
                                                       std::pair<uint32_t, uint8_t>{GetParam().ControlAfter, 1}));
  } else {
    EXPECT_TRUE(ConfigWrites().empty());
  }
  emu::PciFunction &Pmc = *P().Pch().PowerManagement();
  EXPECT_EQ(Pmc.Read(0x44, 1), GetParam().ControlAfter);
  EXPECT_EQ(Pmc.Read(0x40, 2) & 0xFFFC, GetParam().Programs ? 0x1800u : GetParam().AcpiBase & 0xFFFCu);
  EXPECT_EQ(P().PmTimer().Port(), GetParam().TimerPort);
  EXPECT_FALSE(TimerReads(GetParam().TimerPort).empty());
  EXPECT_TRUE(Published().has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Registers, PmcDecode,
    ::testing::Values(DecodeCase{"DecodeOff", 0x0001, 0x00, true, 0x80, 0x1808},
                      DecodeCase{"DecodeOffOtherBitsKept", 0x0501, 0x05, true, 0x85, 0x1808},
                      DecodeCase{"DecodeOffBaseElsewhere", 0x0401, 0x7F, true, 0xFF, 0x1808},
                      DecodeCase{"DecodeOnAt1801", 0x1801, 0x80, false, 0x80, 0x1808},
                      DecodeCase{"DecodeOnElsewhere", 0x0401, 0x80, false, 0x80, 0x0408},
                      DecodeCase{"DecodeOnLowBitsIgnored", 0x0503, 0x85, false, 0x85, 0x0508}),
    [](const auto &Info) { return std::string(Info.param.Name); });

struct WaitCase {
  const char *Name;
  bool Wide32;
  uint32_t Start;  // the count when the driver reads the timer first
};

class WaitBoundary : public TscCalibration, public ::testing::WithParamInterface<WaitCase> {};

// Reads come faster than the timer ticks, so every count is seen: the read
// 3579 ticks after the start keeps the wait going and the first read 3580
// ticks after it ends the wait, across a wrap of the 24-bit count too.
TEST_P(WaitBoundary, EndsAtTheFirstReadMoreThan3579TicksAfterTheStart) {
  emu::BoardConfig Board;
  Board.PmTimer.Wide32 = GetParam().Wide32;
  Board.Clock.PortReadCost = emu::Nanoseconds(50);
  Board.Clock.PauseCost = emu::Nanoseconds(10);
  Boot(Board);
  // The timer's count at power-on, chosen so that it reads Start when the
  // driver reads it first; the time until then is that of the accesses before.
  Load();
  DRIVER_ROUTINE(Image(), SaveBootServicesTables)(Image().Handle(), P().SystemTable());
  const uint32_t Mask = GetParam().Wide32 ? 0xFFFFFFFFu : 0xFFFFFFu;
  // Probe run: where the first read lands.
  ASSERT_NE(DRIVER_ROUTINE(Image(), MeasureTscFrequency)(), 0u);
  const uint32_t FirstSeen = TimerReads(0x1808).front();

  Board.PmTimer.StartCount = (GetParam().Start - FirstSeen) & Mask;
  Boot(Board);
  Load();
  DRIVER_ROUTINE(Image(), SaveBootServicesTables)(Image().Handle(), P().SystemTable());
  ASSERT_NE(DRIVER_ROUTINE(Image(), MeasureTscFrequency)(), 0u);
  const auto Reads = TimerReads(0x1808);
  ASSERT_GE(Reads.size(), 3u);
  EXPECT_EQ(Reads.front(), GetParam().Start);
  EXPECT_EQ((Reads.back() - Reads.front()) & Mask, 3580u);
  EXPECT_EQ((Reads[Reads.size() - 2] - Reads.front()) & Mask, 3579u);
  if (!GetParam().Wide32) {
    for (uint32_t Value : Reads) {
      EXPECT_EQ(Value & 0xFF000000u, 0u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, WaitBoundary,
                         ::testing::Values(WaitCase{"Plain24Bit", false, 0x001000},
                                           WaitCase{"AcrossThe24BitWrap", false, 0xFFFF00},
                                           WaitCase{"Plain32Bit", true, 0x00123456},
                                           WaitCase{"AcrossBit24Of32", true, 0x00FFFF00},
                                           WaitCase{"AcrossThe32BitWrap", true, 0xFFFFFF00}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// With no pause cost and reads 1.0005 us apart, the 1000th read after the
// start is the first more than 3579 ticks later whatever the phase (3580.26
// ticks after it, the 999th at 3576.68). The TSC then counts exactly
// 1000 x 2001 ticks at 2 GHz.
TEST_F(TscCalibration, PublishesExactlyTheTicksCountedTimesAThousand) {
  struct Case {
    uint64_t TscHz;
    emu::Femtoseconds Read;
    emu::Femtoseconds Pause;
    uint64_t Expected;
  };
  const Case Cases[] = {
      {2'000'000'000, 1'000'500'000, 0, 2'001'000'000},
      // Reads of 0.7 us and pauses of 0.3005 us: the TSC counts
      // 1000 x 1400 + 999 x 601 ticks.
      {2'000'000'000, 700'000'000, 300'500'000, 2'000'399'000},
      {3'000'000'000, 1'000'500'000, 0, 3'001'500'000},
  };
  for (const auto &Case : Cases) {
    emu::BoardConfig Board;
    Board.Clock.TscHz = Case.TscHz;
    Board.Clock.PortReadCost = Case.Read;
    Board.Clock.PauseCost = Case.Pause;
    Boot(Board);
    Load();
    ASSERT_EQ(Start(), EFI_SUCCESS);
    EXPECT_EQ(Published(), Case.Expected);
  }
}

TEST_F(TscCalibration, ATscDifferenceOf2400000TicksPublishes2400000000) {
  // Reads of 1 us with no pause: the simulated time of the start read makes
  // the 1000th read after it the first past 3579 ticks, and 1000 reads span
  // exactly 2,400,000 ticks of a 2.4 GHz counter.
  emu::BoardConfig Board;
  Board.Clock.TscHz = 2'400'000'000;
  Board.Clock.PortReadCost = emu::Microseconds(1);
  Board.Clock.PauseCost = 0;
  Boot(Board);
  Load();
  DRIVER_ROUTINE(Image(), SaveBootServicesTables)(Image().Handle(), P().SystemTable());
  const UINT64 Measured = DRIVER_ROUTINE(Image(), MeasureTscFrequency)();
  ASSERT_EQ(TimerReads(0x1808).size(), 1001u);  // the start read and 1000 in the wait
  EXPECT_EQ(Measured, 2'400'000'000u);
}

struct BrokenTimerCase {
  const char *Name;
  emu::PmTimerConfig::Fault Fault;
};

class BrokenTimer : public TscCalibration, public ::testing::WithParamInterface<BrokenTimerCase> {};

TEST_P(BrokenTimer, EndsTheWaitAtItsBoundAndPublishesNothing) {
  emu::BoardConfig Board;
  Board.PmTimer.Injected = GetParam().Fault;
  Boot(Board);
  Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_FALSE(Published().has_value());
  // The start read, then the bounded wait.
  EXPECT_EQ(TimerReads(0x1808).size(), size_t{PmTimerReadLimit} + 1);
  size_t Pauses = 0;
  for (const auto &Seen : P().Machine().Trace().Accesses()) {
    Pauses += Seen.Kind == AccessKind::Pause ? 1 : 0;
  }
  EXPECT_EQ(Pauses, size_t{PmTimerReadLimit} - 1);
  // The buffer went back; the driver entry still ran.
  EXPECT_EQ(P().Trace().Count(Service::FreePool), 1u);
  EXPECT_EQ(P().Firmware().Handles().HandlesWith(NORMAL_BOOT_SIGNAL_GUID).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Faults, BrokenTimer,
                         ::testing::Values(BrokenTimerCase{"Stuck", emu::PmTimerConfig::Fault::Stuck},
                                           BrokenTimerCase{"Absent", emu::PmTimerConfig::Fault::Absent}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(TscCalibration, ATimerThatJumpsEndsTheWaitEarlyAndTheResultShowsIt) {
  emu::BoardConfig Board;
  Board.PmTimer.Injected = emu::PmTimerConfig::Fault::Jump;
  Board.PmTimer.JumpAt = emu::Microseconds(200);
  Board.PmTimer.JumpBy = 10'000;
  Boot(Board);
  Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  const auto Frequency = Published();
  ASSERT_TRUE(Frequency.has_value());
  // The wait believes a millisecond passed; the counter saw less.
  EXPECT_LT(*Frequency, 2'400'000'000u / 2);
}

class NoPoolForTheTable : public TscCalibration, public ::testing::WithParamInterface<EFI_STATUS> {};

// An error, or a warning that hands back no buffer: nothing is stored or
// installed, and the controller is programmed all the same.
TEST_P(NoPoolForTheTable, InstallsNoTableButStillProgramsTheController) {
  emu::BoardConfig Board;
  Board.Chipset.AcpiControl = 0x00;
  Boot(Board);
  Load();
  P().Faults().Fail(Service::AllocatePool, 1, GetParam());
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_FALSE(Published().has_value());
  EXPECT_EQ(P().Trace().Count(Service::InstallConfigurationTable), 0u);
  EXPECT_EQ(P().Pch().PowerManagement()->Read(0x44, 1) & 0x80, 0x80u);
  EXPECT_FALSE(TimerReads(0x1808).empty());
}

INSTANTIATE_TEST_SUITE_P(Answers, NoPoolForTheTable, ::testing::Values(EFI_OUT_OF_RESOURCES, EFI_WARN_STALE_DATA),
                         [](const auto &Info) { return std::string(emu::StatusName(Info.param)); });

struct UnknownChipCase {
  const char *Name;
  uint16_t LpcDeviceId;
  bool Pmc;  // a PMC-like function at 0:31.2; otherwise a SATA controller
};

class UnknownChip : public TscCalibration, public ::testing::WithParamInterface<UnknownChipCase> {};

// Only the LPC bridge's ID is read: nothing goes to 0:31.2 through the ports,
// no timer is read, nothing is allocated or published, and the entry goes on.
TEST_P(UnknownChip, LeavesTheFunctionAt31Point2AloneAndPublishesNothing) {
  emu::BoardConfig Board;
  Board.Chipset.LpcDeviceId = GetParam().LpcDeviceId;
  Board.Chipset.PowerManagementController = GetParam().Pmc;
  Board.Chipset.AcpiControl = 0x00;
  Boot(Board);
  emu::PciFunction &Function = *P().Pci().Find({0, 31, 2});
  const uint32_t Before40 = Function.Read(0x40, 4);
  const uint32_t Before44 = Function.Read(0x44, 4);
  Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(Function.Read(0x40, 4), Before40);
  EXPECT_EQ(Function.Read(0x44, 4), Before44);
  EXPECT_TRUE(PortAccessesIn(0xCF8, 0xCFF).empty());
  EXPECT_TRUE(TimerReads(0x1808).empty());
  EXPECT_FALSE(Published().has_value());
  for (const auto &Call : P().Trace().Of(Service::AllocatePool)) {
    EXPECT_NE(Call.Arguments[1], 8u) << "a buffer for the frequency";
  }
  EXPECT_EQ(P().Trace().Count(Service::InstallConfigurationTable), 0u);
  EXPECT_EQ(P().Firmware().Handles().HandlesWith(NORMAL_BOOT_SIGNAL_GUID).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Boards, UnknownChip,
                         ::testing::Values(UnknownChipCase{"Q35WithSataAt31Point2", 0x2918, false},
                                           UnknownChipCase{"UnlistedIdBetweenKnownOnes", 0x9D44, true},
                                           UnknownChipCase{"BridgeThatDoesNotAnswer", 0xFFFF, true}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(TscCalibration, ARefusedTableLeavesItsBufferBehind) {
  Load();
  P().Faults().Fail(Service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_FALSE(Published().has_value());
  const auto Allocations = P().Trace().Of(Service::AllocatePool);
  ASSERT_FALSE(Allocations.empty());
  EXPECT_EQ(Allocations[0].Arguments[1], 8u);
  ExpectLeak(reinterpret_cast<void *>(*Allocations[0].Output));
}

TEST_F(TscCalibration, TheWaitLeavesInterruptsAsTheyWere) {
  for (bool On : {false, true}) {
    emu::BoardConfig Board;
    Board.InterruptsEnabled = On;
    Boot(Board);
    Load();
    ASSERT_EQ(Start(), EFI_SUCCESS);
    for (const auto &Seen : P().Machine().Trace().Accesses()) {
      if (Seen.Address == 0x1808) {
        EXPECT_EQ(Seen.InterruptsEnabled, On);
      }
    }
  }
}

TEST_F(TscCalibration, TheFirstEntryTakesAboutTheMillisecondOfTheWait) {
  Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  const double Milliseconds = static_cast<double>(P().Machine().Clock().Now()) / 1e12;
  // 3580 ticks is the floor; a read of 0.7 us and a pause adds at most one
  // loop, plus the few accesses before the wait.
  EXPECT_GE(Milliseconds, 3580.0 / 3579545.0 * 1000.0);
  EXPECT_LT(Milliseconds, 1.01);
}

}  // namespace
}  // namespace dpdtest
