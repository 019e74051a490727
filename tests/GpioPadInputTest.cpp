// GPIO pad reads through the group tables and the sideband register window.
#include "BootFixture.h"
#include "GpioPadInput.h"

#include <gmock/gmock.h>

namespace dpdtest {
namespace {

constexpr uint16_t Chip9D4x = 0x9D46;
constexpr uint16_t ChipA14x = 0xA150;

class GpioPads : public BootTest {
 protected:
  void BootChip(uint16_t DeviceId) {
    emu::BoardConfig Board;
    Board.Chipset.LpcDeviceId = DeviceId;
    Boot(Board);
    Load();
  }
  // Addresses of the sideband registers read since the last clear.
  std::vector<uint64_t> PadReads() {
    std::vector<uint64_t> Reads;
    for (const auto &Seen : P().Machine().Trace().Accesses()) {
      if (Seen.Kind == emu::AccessKind::MemoryRead && Seen.Address >= 0xFD000000 && Seen.Address < 0xFE000000) {
        EXPECT_EQ(Seen.Width, 4);
        Reads.push_back(Seen.Address);
      }
    }
    P().Machine().Trace().Clear();
    return Reads;
  }
  // Sets a pad's first configuration register directly in the community.
  void SetRegister(uint64_t Address, uint32_t Value) {
    emu::GpioCommunity *Community = P().Pch().Gpio(static_cast<uint8_t>(Address >> 16));
    ASSERT_NE(Community, nullptr);
    Community->SetRegister(static_cast<uint16_t>(Address & 0xFFFF), Value);
  }
};

struct PadCase {
  const char *Name;
  uint16_t Chip;
  uint32_t Pad;
  std::optional<uint64_t> Register;  // none: refused without a read
};

class PadAddress : public GpioPads, public ::testing::WithParamInterface<PadCase> {};

TEST_P(PadAddress, IsReadAtItsRegisterOrRefusedWithoutARead) {
  BootChip(GetParam().Chip);
  if (GetParam().Register) {
    SetRegister(*GetParam().Register, 0xA5A5A5A7);
  }
  P().Machine().Trace().Clear();
  UINT32 Value = 0x12345678;
  const EFI_STATUS Status = DRIVER_ROUTINE(Image(), ReadPadConfig)(GetParam().Pad, 0xFFFFFFFF, &Value);
  const auto Reads = PadReads();
  if (GetParam().Register) {
    EXPECT_EQ(Status, EFI_SUCCESS);
    EXPECT_THAT(Reads, ::testing::ElementsAre(*GetParam().Register));
    EXPECT_EQ(Value, 0xA5A5A5A7u);
  } else {
    EXPECT_EQ(Status, EFI_INVALID_PARAMETER);
    EXPECT_TRUE(Reads.empty());
    EXPECT_EQ(Value, 0x12345678u);  // not written
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pads, PadAddress,
    ::testing::Values(
        PadCase{"StrapOn9D4x", Chip9D4x, 0x0203000E, 0xFDAE0530}, PadCase{"StrapOnA14x", ChipA14x, 0x0203000E, 0xFDAE0530},
        PadCase{"SeriesBitsIgnored", Chip9D4x, 0x0103000E, 0xFDAE0530},
        PadCase{"SeriesBitsIgnoredOnA14x", ChipA14x, 0xFF03000E, 0xFDAE0530},
        PadCase{"Group8On9D4x", Chip9D4x, 0x00080000, std::nullopt},
        PadCase{"Group9On9D4x", Chip9D4x, 0x0009000B, std::nullopt},
        PadCase{"Group8OnA14x", ChipA14x, 0x0008000A, 0xFDAC0450},
        PadCase{"Group8PastItsPadsOnA14x", ChipA14x, 0x0008000B, std::nullopt},
        PadCase{"Group9Pad11OnA14x", ChipA14x, 0x0009000B, 0xFDAD0458},
        PadCase{"Group10OnA14x", ChipA14x, 0x000A0000, std::nullopt},
        PadCase{"Group4Pad12OnA14x", ChipA14x, 0x0004000C, 0xFDAE05E0},
        PadCase{"Group4Pad13OnA14x", ChipA14x, 0x0004000D, std::nullopt},
        PadCase{"Group6Pad7On9D4x", Chip9D4x, 0x00060007, 0xFDAC04F8},
        PadCase{"Group6Pad8On9D4x", Chip9D4x, 0x00060008, std::nullopt},
        PadCase{"Pad256", Chip9D4x, 0x00030100, std::nullopt}, PadCase{"Pad256OnA14x", ChipA14x, 0x00030100, std::nullopt},
        PadCase{"GroupFF", ChipA14x, 0x00FF0000, std::nullopt}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// Every row through the three fields the reads use: the last pad of each
// group is read at its register, the next one is refused.
struct GroupCase {
  uint8_t PortId;
  uint32_t PadConfigOffset;
  uint32_t PadCount;
};

const std::vector<GroupCase> Groups9D4x = {{0xAF, 0x400, 24}, {0xAF, 0x4C0, 24}, {0xAE, 0x400, 24}, {0xAE, 0x4C0, 24},
                                           {0xAE, 0x580, 24}, {0xAC, 0x400, 24}, {0xAC, 0x4C0, 8},  {0xAD, 0x400, 12}};
const std::vector<GroupCase> GroupsA14x = {{0xAF, 0x400, 24}, {0xAF, 0x4C0, 24}, {0xAE, 0x400, 24}, {0xAE, 0x4C0, 24},
                                           {0xAE, 0x580, 13}, {0xAE, 0x5E8, 24}, {0xAE, 0x6A8, 24}, {0xAE, 0x768, 24},
                                           {0xAC, 0x400, 11}, {0xAD, 0x400, 12}};

TEST_F(GpioPads, EveryGroupOfBothSeriesEndsAtItsPadCount) {
  for (const auto &[Chip, Groups] : {std::pair{Chip9D4x, Groups9D4x}, std::pair{ChipA14x, GroupsA14x}}) {
    BootChip(Chip);
    auto Read = DRIVER_ROUTINE(Image(), ReadPadConfig);
    for (uint32_t Group = 0; Group < Groups.size(); Group++) {
      const GroupCase &Row = Groups[Group];
      for (uint32_t Pad : {0u, Row.PadCount - 1}) {
        UINT32 Value = 0;
        EXPECT_EQ(Read(Group << 16 | Pad, 0xFFFFFFFF, &Value), EFI_SUCCESS);
        EXPECT_THAT(PadReads(), ::testing::ElementsAre(0xFD000000u | uint32_t{Row.PortId} << 16 |
                                                       (Row.PadConfigOffset + Pad * 8)))
            << "chip " << Chip << " group " << Group << " pad " << Pad;
      }
      UINT32 Value = 0;
      EXPECT_EQ(Read(Group << 16 | Row.PadCount, 0xFFFFFFFF, &Value), EFI_INVALID_PARAMETER);
      EXPECT_TRUE(PadReads().empty());
    }
    UINT32 Value = 0;
    EXPECT_EQ(Read(static_cast<uint32_t>(Groups.size()) << 16, 0xFFFFFFFF, &Value), EFI_INVALID_PARAMETER);
  }
}

TEST_F(GpioPads, TheTableChosenFollowsTheChip) {
  for (const auto &[Chip, Rows] : {std::pair{Chip9D4x, UINTN{8}}, std::pair{ChipA14x, UINTN{10}}}) {
    BootChip(Chip);
    UINTN Count = 99;
    const GPIO_GROUP_ENTRY *Table = DRIVER_ROUTINE(Image(), GetGpioGroupTable)(&Count);
    EXPECT_EQ(Count, Rows);
    EXPECT_EQ(reinterpret_cast<uint64_t>(Table),
              Image().AddressOf(Chip == Chip9D4x ? "GpioGroupTable9D4x" : "GpioGroupTableA14x"));
  }
}

TEST_F(GpioPads, AForeignChipRefusesEveryPadAndReadsItsIdAgainEachTime) {
  BootChip(0x2918);
  UINTN Count = 99;
  EXPECT_EQ(DRIVER_ROUTINE(Image(), GetGpioGroupTable)(&Count), nullptr);
  EXPECT_EQ(Count, 0u);
  P().Machine().Trace().Clear();
  for (uint32_t Pad : {0x0203000Eu, 0x00000000u, 0x00010005u}) {
    UINT32 Value = 7;
    EXPECT_EQ(DRIVER_ROUTINE(Image(), ReadPadConfig)(Pad, 0xFFFFFFFF, &Value), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Value, 7u);
  }
  size_t IdReads = 0;
  for (const auto &Seen : P().Machine().Trace().Accesses()) {
    EXPECT_NE(Seen.Address >> 24, 0xFDu) << "a pad register was read";
    IdReads += Seen.Address == 0xE00F8002 ? 1 : 0;
  }
  EXPECT_EQ(IdReads, 3u);
}

struct InputCase {
  const char *Name;
  uint32_t Register;
  UINT32 Expected;
};

class PadInput : public GpioPads, public ::testing::WithParamInterface<InputCase> {};

TEST_P(PadInput, IsBitOneOfTheFirstRegister) {
  BootChip(Chip9D4x);
  SetRegister(0xFDAE0530, GetParam().Register);
  UINT32 Value = 0xFFFFFFFF;
  EXPECT_EQ(DRIVER_ROUTINE(Image(), ReadPadInput)(0x0203000E, &Value), EFI_SUCCESS);
  EXPECT_EQ(Value, GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(Registers, PadInput,
                         ::testing::Values(InputCase{"High", 0x44000102, 1}, InputCase{"Low", 0x44000100, 0},
                                           InputCase{"OnlyTheInputBit", 0x00000002, 1},
                                           InputCase{"EveryOtherBitSet", 0xFFFFFFFD, 0}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(GpioPads, TheBoardsStrapReachesThePad) {
  for (bool High : {false, true}) {
    emu::BoardConfig Board;
    Board.VideoStrapHigh = High;
    Boot(Board);
    Load();
    UINT32 Value = 5;
    EXPECT_EQ(DRIVER_ROUTINE(Image(), ReadPadInput)(0x0203000E, &Value), EFI_SUCCESS);
    EXPECT_EQ(Value, High ? 1u : 0u);
  }
}

TEST_F(GpioPads, AFailedInputReadShiftsWhatTheCallerHeld) {
  BootChip(Chip9D4x);
  UINT32 Value = 6;
  EXPECT_EQ(DRIVER_ROUTINE(Image(), ReadPadInput)(0x00090000, &Value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Value, 3u);
}

TEST_F(GpioPads, TheMaskSelectsBitsOfTheRegister) {
  BootChip(ChipA14x);
  SetRegister(0xFDAE05E0, 0x8421F00F);
  UINT32 Value = 0;
  EXPECT_EQ(DRIVER_ROUTINE(Image(), ReadPadConfig)(0x0004000C, 0x0000FF00, &Value), EFI_SUCCESS);
  EXPECT_EQ(Value, 0x0000F000u);
}

TEST_F(GpioPads, PadValueFields) {
  BootChip(Chip9D4x);
  EXPECT_EQ(DRIVER_ROUTINE(Image(), PadGroupIndex)(0x0203000E), 3u);
  EXPECT_EQ(DRIVER_ROUTINE(Image(), PadNumberInGroup)(0x0203000E), 14u);
  EXPECT_EQ(DRIVER_ROUTINE(Image(), PadGroupIndex)(0xFFFFFFFF), 0xFFu);
  EXPECT_EQ(DRIVER_ROUTINE(Image(), PadNumberInGroup)(0xFFFFFFFF), 0xFFFFu);
}

}  // namespace
}  // namespace dpdtest
