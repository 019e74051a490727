// Port, PCI configuration and memory-mapped register access, checked as the
// exact accesses the emulated machine sees.
#include "BootFixture.h"
#include "Mmio.h"
#include "PciConfig.h"
#include "PcieWindow.h"
#include "PortIo.h"

#include <gmock/gmock.h>

namespace dpdtest {
namespace {

using emu::Access;
using emu::AccessKind;

class RegisterAccess : public BootTest {
 protected:
  void SetUp() override {
    Boot();
    Load();
  }
  const std::vector<Access> &Accesses() { return P().Machine().Trace().Accesses(); }
  void ClearAccesses() { P().Machine().Trace().Clear(); }
  emu::PciFunction &Pmc() { return *P().Pch().PowerManagement(); }
};

enum class ConfigOperation { Read8, Or8, Read16, Write16 };

struct ConfigCase {
  const char *Name;
  ConfigOperation Operation;
  UINTN Address;
  uint32_t AddressPortValue;
  uint16_t DataPort;
};

class ConfigCycle : public RegisterAccess,
                    public ::testing::WithParamInterface<std::tuple<ConfigCase, bool>> {};

// The whole cycle: flags read, interrupts off, address port saved, address,
// the data access (a read; a write; or a read and a write of the same port),
// address port put back, interrupts as found. Every access after the flags
// read happens with interrupts off.
TEST_P(ConfigCycle, RunsTheSevenStepsWithInterruptsHeldOff) {
  const auto &[Case, InterruptsOn] = GetParam();
  P().Machine().SetInterruptsEnabled(InterruptsOn);
  const uint32_t Before = 0x8001A5F8;  // some other agent's address, left in the latch
  P().Pci().SetAddressLatch(Before);
  ClearAccesses();

  struct DataAccess {
    AccessKind Kind;
    uint8_t Width;
  };
  std::vector<DataAccess> Expected;
  switch (Case.Operation) {
    case ConfigOperation::Read8:
      DRIVER_ROUTINE(Image(), PciConfigRead8)(Case.Address);
      Expected = {{AccessKind::PortRead, 1}};
      break;
    case ConfigOperation::Or8:
      DRIVER_ROUTINE(Image(), PciConfigOr8)(Case.Address, 0x10);
      Expected = {{AccessKind::PortRead, 1}, {AccessKind::PortWrite, 1}};
      break;
    case ConfigOperation::Read16:
      DRIVER_ROUTINE(Image(), PciConfigRead16)(Case.Address);
      Expected = {{AccessKind::PortRead, 2}};
      break;
    case ConfigOperation::Write16:
      DRIVER_ROUTINE(Image(), PciConfigWrite16)(Case.Address, 0x1C01);
      Expected = {{AccessKind::PortWrite, 2}};
      break;
  }

  const auto &Seen = Accesses();
  ASSERT_EQ(Seen.size(), 6u + Expected.size());
  EXPECT_EQ(Seen[0].Kind, AccessKind::ReadFlags);
  EXPECT_EQ(Seen[0].InterruptsEnabled, InterruptsOn);
  EXPECT_EQ(Seen[1].Kind, AccessKind::DisableInterrupts);
  EXPECT_EQ(Seen[2].Kind, AccessKind::PortRead);
  EXPECT_EQ(Seen[2].Address, 0xCF8u);
  EXPECT_EQ(Seen[2].Width, 4);
  EXPECT_EQ(Seen[2].Value, Before);
  EXPECT_EQ(Seen[3].Kind, AccessKind::PortWrite);
  EXPECT_EQ(Seen[3].Address, 0xCF8u);
  EXPECT_EQ(Seen[3].Width, 4);
  EXPECT_EQ(Seen[3].Value, Case.AddressPortValue);
  for (size_t Index = 0; Index < Expected.size(); Index++) {
    EXPECT_EQ(Seen[4 + Index].Kind, Expected[Index].Kind) << "data access " << Index;
    EXPECT_EQ(Seen[4 + Index].Address, Case.DataPort) << "data access " << Index;
    EXPECT_EQ(Seen[4 + Index].Width, Expected[Index].Width) << "data access " << Index;
  }
  const size_t Restore = 4 + Expected.size();
  EXPECT_EQ(Seen[Restore].Kind, AccessKind::PortWrite);
  EXPECT_EQ(Seen[Restore].Address, 0xCF8u);
  EXPECT_EQ(Seen[Restore].Value, Before);
  EXPECT_EQ(Seen[Restore + 1].Kind, InterruptsOn ? AccessKind::EnableInterrupts : AccessKind::DisableInterrupts);
  for (size_t Index = 1; Index <= Restore; Index++) {
    EXPECT_FALSE(Seen[Index].InterruptsEnabled) << "access " << Index;
  }
  EXPECT_EQ(P().Machine().InterruptsEnabled(), InterruptsOn);
  EXPECT_EQ(P().Pci().AddressLatch(), Before);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, ConfigCycle,
    ::testing::Combine(
        ::testing::Values(
            ConfigCase{"Byte44", ConfigOperation::Read8, 0xFA044, 0x8000FA44, 0xCFC},
            ConfigCase{"Byte47", ConfigOperation::Read8, 0xFA047, 0x8000FA44, 0xCFF},
            ConfigCase{"Byte45", ConfigOperation::Read8, 0xFA045, 0x8000FA44, 0xCFD},
            ConfigCase{"Word40", ConfigOperation::Read16, 0xFA040, 0x8000FA40, 0xCFC},
            ConfigCase{"Word42", ConfigOperation::Read16, 0xFA042, 0x8000FA40, 0xCFE},
            ConfigCase{"OddWord41", ConfigOperation::Read16, 0xFA041, 0x8000FA40, 0xCFC},
            ConfigCase{"Register144LosesBits8To11", ConfigOperation::Read8, 0xFA144, 0x8000FA44, 0xCFC},
            ConfigCase{"Bus255Device31Function7", ConfigOperation::Read8, PCI_REGISTER_ADDRESS(255, 31, 7, 0xFF),
                       0x80FFFFFC, 0xCFF},
            ConfigCase{"Bus1Device2Function3", ConfigOperation::Read16, PCI_REGISTER_ADDRESS(1, 2, 3, 0x10), 0x80011310,
                       0xCFC},
            ConfigCase{"OrByte44", ConfigOperation::Or8, 0xFA044, 0x8000FA44, 0xCFC},
            ConfigCase{"OrByte45", ConfigOperation::Or8, 0xFA045, 0x8000FA44, 0xCFD},
            ConfigCase{"OrByte46", ConfigOperation::Or8, 0xFA046, 0x8000FA44, 0xCFE},
            ConfigCase{"OrByte47", ConfigOperation::Or8, 0xFA047, 0x8000FA44, 0xCFF},
            ConfigCase{"WriteWord40", ConfigOperation::Write16, 0xFA040, 0x8000FA40, 0xCFC},
            ConfigCase{"WriteWord42", ConfigOperation::Write16, 0xFA042, 0x8000FA40, 0xCFE},
            ConfigCase{"WriteOddWord41", ConfigOperation::Write16, 0xFA041, 0x8000FA40, 0xCFC},
            ConfigCase{"WriteOddWord43", ConfigOperation::Write16, 0xFA043, 0x8000FA40, 0xCFE}),
        ::testing::Bool()),
    [](const auto &Info) {
      return std::string(std::get<0>(Info.param).Name) + (std::get<1>(Info.param) ? "InterruptsOn" : "InterruptsOff");
    });

struct UnalignedWriteCase {
  const char *Name;
  ConfigOperation Operation;
  UINTN Address;
  uint16_t Register;  // of the PMC that changes
  uint8_t Width;
  uint32_t After;
};

class UnalignedConfigWrite : public RegisterAccess, public ::testing::WithParamInterface<UnalignedWriteCase> {};

// The written bytes land where the address says and nowhere else.
TEST_P(UnalignedConfigWrite, ReachesTheAddressedBytesOnly) {
  Pmc().Preset(0x60, 4, 0x44332211);
  const uint32_t Neighbours = Pmc().Read(0x60, 4);
  if (GetParam().Operation == ConfigOperation::Or8) {
    EXPECT_EQ(DRIVER_ROUTINE(Image(), PciConfigOr8)(GetParam().Address, 0x80), GetParam().After);
  } else {
    EXPECT_EQ(DRIVER_ROUTINE(Image(), PciConfigWrite16)(GetParam().Address, 0xBEEF), GetParam().After);
  }
  EXPECT_EQ(Pmc().Read(GetParam().Register, GetParam().Width), GetParam().After);
  const uint32_t Mask = GetParam().Width == 1 ? 0xFFu : 0xFFFFu;
  const uint32_t Shift = (GetParam().Register - 0x60) * 8;
  EXPECT_EQ(Pmc().Read(0x60, 4) & ~(Mask << Shift), Neighbours & ~(Mask << Shift));
}

INSTANTIATE_TEST_SUITE_P(
    Writes, UnalignedConfigWrite,
    ::testing::Values(UnalignedWriteCase{"OrByte61", ConfigOperation::Or8, 0xFA061, 0x61, 1, 0xA2},
                      UnalignedWriteCase{"OrByte63", ConfigOperation::Or8, 0xFA063, 0x63, 1, 0xC4},
                      UnalignedWriteCase{"WriteWord62", ConfigOperation::Write16, 0xFA062, 0x62, 2, 0xBEEF},
                      // An odd address writes the aligned word that holds it.
                      UnalignedWriteCase{"WriteOddWord63", ConfigOperation::Write16, 0xFA063, 0x62, 2, 0xBEEF},
                      UnalignedWriteCase{"WriteOddWord61", ConfigOperation::Write16, 0xFA061, 0x60, 2, 0xBEEF}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(RegisterAccess, ConfigurationBytesAreTheSameThroughPortsAndThroughTheWindow) {
  Pmc().Preset(0x40, 2, 0x1235);
  Pmc().Preset(0x44, 1, 0x9A);
  EXPECT_EQ(DRIVER_ROUTINE(Image(), PciConfigRead16)(0xFA040), 0x1235);
  EXPECT_EQ(DRIVER_ROUTINE(Image(), PciConfigRead8)(0xFA044), 0x9A);
  EXPECT_EQ(DRIVER_ROUTINE(Image(), PciConfigRead8)(0xFA041), 0x12);
  EXPECT_EQ(DRIVER_ROUTINE(Image(), MmioRead16)(0xE00FA040), 0x1235);
  EXPECT_EQ(DRIVER_ROUTINE(Image(), MmioRead32)(0xE00FA044) & 0xFF, 0x9Au);
  // The window reaches registers above 0xFF that the ports cannot.
  Pmc().Preset(0x144, 1, 0x77);
  EXPECT_EQ(DRIVER_ROUTINE(Image(), MmioRead32)(0xE00FA144) & 0xFF, 0x77u);
  EXPECT_EQ(DRIVER_ROUTINE(Image(), PciConfigRead8)(0xFA144), 0x9A);
}

TEST_F(RegisterAccess, WritesReachTheRegisterAndReturnWhatTheyWrote) {
  Pmc().Preset(0x44, 1, 0x05);
  EXPECT_EQ(DRIVER_ROUTINE(Image(), PciConfigWrite16)(0xFA040, 0x1800), 0x1800);
  EXPECT_EQ(Pmc().Read(0x40, 2) & 0xFFFC, 0x1800u);
  EXPECT_EQ(DRIVER_ROUTINE(Image(), PciConfigOr8)(0xFA044, 0x80), 0x85);
  EXPECT_EQ(Pmc().Read(0x44, 1), 0x85u);

  // An OR that adds no bit still writes the byte back.
  ClearAccesses();
  EXPECT_EQ(DRIVER_ROUTINE(Image(), PciConfigOr8)(0xFA044, 0x04), 0x85);
  std::vector<Access> DataAccesses;
  for (const auto &Seen : Accesses()) {
    if ((Seen.Kind == AccessKind::PortRead || Seen.Kind == AccessKind::PortWrite) && Seen.Address != 0xCF8) {
      DataAccesses.push_back(Seen);
    }
  }
  ASSERT_EQ(DataAccesses.size(), 2u);
  EXPECT_EQ(DataAccesses[0].Kind, AccessKind::PortRead);
  EXPECT_EQ(DataAccesses[1].Kind, AccessKind::PortWrite);
  EXPECT_EQ(DataAccesses[1].Address, 0xCFCu);
  EXPECT_EQ(DataAccesses[1].Width, 1);
  EXPECT_EQ(DataAccesses[1].Value, 0x85u);
  for (const auto &Seen : DataAccesses) {
    EXPECT_FALSE(Seen.InterruptsEnabled);
  }
}

TEST_F(RegisterAccess, WriteSixteenLeavesTheInterruptFlagAndTheLatchAsFound) {
  for (bool InterruptsOn : {false, true}) {
    P().Machine().SetInterruptsEnabled(InterruptsOn);
    P().Pci().SetAddressLatch(0);
    DRIVER_ROUTINE(Image(), PciConfigWrite16)(0xFA040, 0x1C00);
    EXPECT_EQ(P().Machine().InterruptsEnabled(), InterruptsOn);
    EXPECT_EQ(P().Pci().AddressLatch(), 0u);
  }
}

struct PortCase {
  const char *Name;
  std::function<uint64_t(emu::LoadedImage &)> Call;
  AccessKind Kind;
  uint8_t Width;
  uint16_t Port;
  uint64_t Value;
  uint64_t Result;
};

class PortPrimitive : public RegisterAccess, public ::testing::WithParamInterface<PortCase> {};

TEST_P(PortPrimitive, IsOneAccessOfItsWidth) {
  P().Machine().Ports().Claim({"scratch", 0x80, 0x87, [](uint16_t Port, uint8_t Width) { return 0x44332211u; },
                               [](uint16_t, uint8_t, uint32_t) {}});
  ClearAccesses();
  EXPECT_EQ(GetParam().Call(Image()), GetParam().Result);
  ASSERT_EQ(Accesses().size(), 1u);
  EXPECT_EQ(Accesses()[0].Kind, GetParam().Kind);
  EXPECT_EQ(Accesses()[0].Width, GetParam().Width);
  EXPECT_EQ(Accesses()[0].Address, GetParam().Port);
  EXPECT_EQ(Accesses()[0].Value, GetParam().Value);
}

INSTANTIATE_TEST_SUITE_P(
    Ports, PortPrimitive,
    ::testing::Values(
        PortCase{"Read8", [](emu::LoadedImage &I) { return uint64_t{DRIVER_ROUTINE(I, PortRead8)(0x80)}; },
                 AccessKind::PortRead, 1, 0x80, 0x11, 0x11},
        PortCase{"Read16", [](emu::LoadedImage &I) { return uint64_t{DRIVER_ROUTINE(I, PortRead16)(0x80)}; },
                 AccessKind::PortRead, 2, 0x80, 0x2211, 0x2211},
        PortCase{"Read32", [](emu::LoadedImage &I) { return uint64_t{DRIVER_ROUTINE(I, PortRead32)(0x80)}; },
                 AccessKind::PortRead, 4, 0x80, 0x44332211, 0x44332211},
        PortCase{"OnlyTheLow16BitsSelectThePort",
                 [](emu::LoadedImage &I) { return uint64_t{DRIVER_ROUTINE(I, PortRead8)(0xABCD0080)}; },
                 AccessKind::PortRead, 1, 0x80, 0x11, 0x11},
        PortCase{"UnclaimedReadsAllOnes", [](emu::LoadedImage &I) { return uint64_t{DRIVER_ROUTINE(I, PortRead16)(0x90)}; },
                 AccessKind::PortRead, 2, 0x90, 0xFFFF, 0xFFFF},
        PortCase{"Write8", [](emu::LoadedImage &I) { return uint64_t{DRIVER_ROUTINE(I, PortWrite8)(0x84, 0x5A)}; },
                 AccessKind::PortWrite, 1, 0x84, 0x5A, 0x5A},
        PortCase{"Write16", [](emu::LoadedImage &I) { return uint64_t{DRIVER_ROUTINE(I, PortWrite16)(0x84, 0xBEEF)}; },
                 AccessKind::PortWrite, 2, 0x84, 0xBEEF, 0xBEEF},
        PortCase{"Write32",
                 [](emu::LoadedImage &I) { return uint64_t{DRIVER_ROUTINE(I, PortWrite32)(0x84, 0xCAFEF00D)}; },
                 AccessKind::PortWrite, 4, 0x84, 0xCAFEF00D, 0xCAFEF00D}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(RegisterAccess, PortOrWritesBackEvenWhenTheMaskAddsNothing) {
  uint8_t Register = 0x81;
  P().Machine().Ports().Claim({"latch", 0x70, 0x70, [&](uint16_t, uint8_t) { return uint32_t{Register}; },
                               [&](uint16_t, uint8_t, uint32_t Value) { Register = static_cast<uint8_t>(Value); }});
  ClearAccesses();
  EXPECT_EQ(DRIVER_ROUTINE(Image(), PortOr8)(0x70, 0x01), 0x81);
  EXPECT_EQ(DRIVER_ROUTINE(Image(), PortOr8)(0x70, 0x42), 0xC3);
  EXPECT_EQ(Register, 0xC3);
  ASSERT_EQ(Accesses().size(), 4u);
  EXPECT_EQ(Accesses()[1].Kind, AccessKind::PortWrite);
  EXPECT_EQ(Accesses()[1].Value, 0x81u);
}

TEST_F(RegisterAccess, TheWindowAddressOfEachFunction) {
  auto Address = DRIVER_ROUTINE(Image(), PcieConfigAddress);
  EXPECT_EQ(Address(0, 31, 0), 0xE00F8000u);
  EXPECT_EQ(Address(0, 31, 2), 0xE00FA000u);
  EXPECT_EQ(Address(0, 0, 0), 0xE0000000u);
  EXPECT_EQ(Address(255, 31, 7), 0xEFFFF000u);
  EXPECT_EQ(Address(1, 0, 0), 0xE0100000u);
  // Each shift is made in 32 bits: bus 4096 wraps to nothing, and the sum is
  // still carried in 64 bits.
  EXPECT_EQ(Address(4096, 0, 0), 0xE0000000u);
  EXPECT_EQ(Address(2048, 0, 0), 0x160000000ull);
}

TEST_F(RegisterAccess, MemoryReadsAreOneLoadOfTheirWidth) {
  ClearAccesses();
  const UINT16 DeviceId = DRIVER_ROUTINE(Image(), MmioRead16)(0xE00F8002);
  EXPECT_EQ(DeviceId, P().Board().Chipset.LpcDeviceId);
  const UINT32 Identity = DRIVER_ROUTINE(Image(), MmioRead32)(0xE00F8000);
  EXPECT_EQ(Identity, (uint32_t{P().Board().Chipset.LpcDeviceId} << 16) | 0x8086u);
  // Nothing decodes this address: the bus floats.
  EXPECT_EQ(DRIVER_ROUTINE(Image(), MmioRead32)(0x10000000), 0xFFFFFFFFu);
  ASSERT_EQ(Accesses().size(), 3u);
  EXPECT_EQ(Accesses()[0].Kind, AccessKind::MemoryRead);
  EXPECT_EQ(Accesses()[0].Width, 2);
  EXPECT_EQ(Accesses()[0].Address, 0xE00F8002u);
  EXPECT_EQ(Accesses()[1].Width, 4);
  EXPECT_EQ(Accesses()[2].Width, 4);
}

// The configuration mechanism as the board implements it, reached with
// interrupts off as every agent must.
class ConfigurationMechanism : public RegisterAccess {
 protected:
  void SetUp() override {
    RegisterAccess::SetUp();
    P().Machine().SetInterruptsEnabled(false);
  }
};

TEST_F(ConfigurationMechanism, OnlyDoublewordAccessesReachTheAddressLatch) {
  emu::Machine &Board = P().Machine();
  Board.Out(0xCF8, 4, 0x8000FA47);
  EXPECT_EQ(P().Pci().AddressLatch(), 0x8000FA44u);  // register bits 1:0 read zero
  Board.Out(0xCF8, 1, 0x00);
  Board.Out(0xCFA, 2, 0x0000);
  EXPECT_EQ(P().Pci().AddressLatch(), 0x8000FA44u);
  EXPECT_EQ(Board.In(0xCF8, 2), 0xFFFFu);
  EXPECT_EQ(Board.In(0xCF8, 4), 0x8000FA44u);
}

TEST_F(ConfigurationMechanism, DataPortsNeedTheEnableBitAndAPresentFunction) {
  emu::Machine &Board = P().Machine();
  Board.Out(0xCF8, 4, 0x0000F800);  // LPC bridge vendor ID, enable bit clear
  EXPECT_EQ(Board.In(0xCFC, 2), 0xFFFFu);
  Board.Out(0xCF8, 4, 0x8000F800);
  EXPECT_EQ(Board.In(0xCFC, 2), 0x8086u);
  EXPECT_EQ(Board.In(0xCFE, 2), P().Board().Chipset.LpcDeviceId);
  EXPECT_EQ(Board.In(0xCFD, 1), 0x80u);
  Board.Out(0xCF8, 4, 0x80001000);  // bus 0, device 2: absent
  EXPECT_EQ(Board.In(0xCFC, 4), 0xFFFFFFFFu);
  EXPECT_EQ(Board.Load(0xE0010000, 4), 0xFFFFFFFFu);
  // Identification registers ignore writes.
  Board.Out(0xCF8, 4, 0x8000F800);
  Board.Out(0xCFE, 2, 0x1234);
  EXPECT_EQ(Board.In(0xCFE, 2), P().Board().Chipset.LpcDeviceId);
}

}  // namespace
}  // namespace dpdtest
