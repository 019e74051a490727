// The display policy record and the boot signal installed after it.
#include "BootFixture.h"
#include "BootScriptBuilder.h"
#include "DisplayPolicy.h"
#include "DisplayPolicyProtocol.h"
#include "Guids.h"

#include <gmock/gmock.h>

#include <cstring>

namespace dpdtest {
namespace {

using emu::Service;

class DisplayPolicy : public BootTest {
 protected:
  DISPLAY_POLICY_PROTOCOL *Policy() {
    VOID *Interface = nullptr;
    return EFI_ERROR(Bs()->HandleProtocol(Image().Handle(), &DISPLAY_POLICY_PROTOCOL_GUID, &Interface))
               ? nullptr
               : static_cast<DISPLAY_POLICY_PROTOCOL *>(Interface);
  }
  std::vector<EFI_HANDLE> Signals(const EFI_GUID &Guid) { return P().Firmware().Handles().HandlesWith(Guid); }
  // Another record on the image handle before the entry, so the driver's own
  // installation is refused.
  DISPLAY_POLICY_PROTOCOL *InstallEarlierRecord() {
    static DISPLAY_POLICY_PROTOCOL Earlier{};
    EFI_HANDLE Handle = Image().Handle();
    EXPECT_EQ(Bs()->InstallProtocolInterface(&Handle, &DISPLAY_POLICY_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &Earlier),
              EFI_SUCCESS);
    return &Earlier;
  }
};

TEST_F(DisplayPolicy, TheInstalledRecordReadsAsTheGraphicsDriverExpects) {
  Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  DISPLAY_POLICY_PROTOCOL *Record = Policy();
  ASSERT_NE(Record, nullptr);

  // Pool arrives filled with a pattern, so every byte the driver leaves must
  // have been zeroed on purpose.
  const auto *Bytes = reinterpret_cast<const uint8_t *>(Record);
  EXPECT_EQ(Record->Revision, 3u);
  EXPECT_THAT(std::vector<uint8_t>(Bytes + 4, Bytes + 8), ::testing::Each(0));
  EXPECT_THAT(std::vector<uint8_t>(Bytes + 32, Bytes + 48), ::testing::Each(0));
  EXPECT_EQ(reinterpret_cast<uint64_t>(Record->GetLidState), Image().AddressOf("GetLidState"));
  EXPECT_EQ(reinterpret_cast<uint64_t>(Record->GetVideoTable), Image().AddressOf("GetVideoTable"));
  EXPECT_EQ(reinterpret_cast<uint64_t>(Record->UnsupportedService), Image().AddressOf("UnsupportedService"));

  const emu::Allocation *Block = P().Firmware().Memory().Find(reinterpret_cast<uint64_t>(Record));
  ASSERT_NE(Block, nullptr);
  EXPECT_EQ(Block->Kind, emu::AllocationKind::Pool);
  EXPECT_EQ(Block->Type, EfiBootServicesData);
  EXPECT_EQ(Block->Size, sizeof(DISPLAY_POLICY_PROTOCOL));
  EXPECT_EQ(Block->Owner, Image().Number());
}

struct BootModeCase {
  EFI_BOOT_MODE Mode;
  bool Recovery;
};

class BootSignal : public DisplayPolicy, public ::testing::WithParamInterface<BootModeCase> {};

TEST_P(BootSignal, ExactlyOneSignalOnAHandleOfItsOwn) {
  emu::BoardConfig Board;
  Board.BootMode = GetParam().Mode;
  Boot(Board);
  Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  const auto Installed = Signals(GetParam().Recovery ? RECOVERY_BOOT_SIGNAL_GUID : NORMAL_BOOT_SIGNAL_GUID);
  const auto Other = Signals(GetParam().Recovery ? NORMAL_BOOT_SIGNAL_GUID : RECOVERY_BOOT_SIGNAL_GUID);
  ASSERT_EQ(Installed.size(), 1u);
  EXPECT_TRUE(Other.empty());
  EXPECT_NE(Installed[0], Image().Handle());
  // The signal's handle carries the signal alone, with no interface behind it.
  const emu::HandleRecord *Handle = P().Firmware().Handles().Find(Installed[0]);
  ASSERT_NE(Handle, nullptr);
  ASSERT_EQ(Handle->Protocols.size(), 1u);
  EXPECT_EQ(Handle->Protocols[0].Interface, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Modes, BootSignal,
                         ::testing::Values(BootModeCase{BOOT_IN_RECOVERY_MODE, true},
                                           BootModeCase{BOOT_WITH_FULL_CONFIGURATION, false},
                                           BootModeCase{BOOT_ON_S3_RESUME, false},
                                           BootModeCase{BOOT_ON_FLASH_UPDATE, false},
                                           BootModeCase{0x21, false},
                                           // The whole 32 bits are compared.
                                           BootModeCase{0x120, false}, BootModeCase{0xFFFFFF20, false}),
                         [](const auto &Info) { return "Mode" + std::to_string(Info.param.Mode); });

TEST_F(DisplayPolicy, NoPoolForTheRecordInstallsNothing) {
  Load();
  PublishTscFrequency();
  P().Faults().Fail(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Start(), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(P().Firmware().Handles().HandlesWith(DISPLAY_POLICY_PROTOCOL_GUID).empty());
  EXPECT_TRUE(Signals(NORMAL_BOOT_SIGNAL_GUID).empty());
  EXPECT_TRUE(Signals(RECOVERY_BOOT_SIGNAL_GUID).empty());
  EXPECT_EQ(P().Trace().Count(Service::InstallProtocolInterface), 0u);
}

TEST_F(DisplayPolicy, ARecordAlreadyOnTheImageHandleStillLetsTheSignalIn) {
  Load();
  PublishTscFrequency();
  DISPLAY_POLICY_PROTOCOL *Earlier = InstallEarlierRecord();

  EXPECT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(Policy(), Earlier);
  EXPECT_EQ(Signals(NORMAL_BOOT_SIGNAL_GUID).size(), 1u);
  // The refused record stays allocated for the rest of boot.
  const auto Allocations = P().Trace().Of(Service::AllocatePool);
  ASSERT_EQ(Allocations.size(), 1u);
  ExpectLeak(reinterpret_cast<void *>(*Allocations[0].Output));
}

TEST_F(DisplayPolicy, AFailedSignalTakesTheRecordBackBeforeTheImageIsUnloaded) {
  Load();
  PublishTscFrequency();
  P().Faults().Fail(Service::InstallProtocolInterface, 2, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Start(), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(Image().Unloaded());
  // Nothing points into the unloaded image (the fixture would report it),
  // the record's pool went back, and the firmware took the image handle's
  // protocols with the image.
  EXPECT_TRUE(P().Firmware().Handles().HandlesWith(DISPLAY_POLICY_PROTOCOL_GUID).empty());
  EXPECT_FALSE(P().Firmware().Handles().IsHandle(Image().Handle()));
  const auto Records = P().Trace().Of(Service::AllocatePool);
  ASSERT_EQ(Records.size(), 1u);
  EXPECT_EQ(P().Firmware().Memory().Find(*Records[0].Output), nullptr);
}

class RefusedUninstall : public DisplayPolicy, public ::testing::WithParamInterface<EFI_STATUS> {};

// Refused, or answered with a warning that may mean it was not done: the
// record stays installed and its operations in the image, so the image stays
// loaded under it, whole (nothing is torn down), and answers a warning.
TEST_P(RefusedUninstall, KeepsTheImageLoadedUnderTheRecord) {
  Load();
  PublishTscFrequency();
  P().Faults().Fail(Service::InstallProtocolInterface, 2, EFI_OUT_OF_RESOURCES);
  P().Faults().Fail(Service::UninstallProtocolInterface, 1, GetParam());
  EXPECT_EQ(Start(), EFI_WARN_DELETE_FAILURE);
  EXPECT_FALSE(Image().Unloaded());
  EXPECT_EQ(P().Trace().Count(Service::FreePool), 0u);
  EXPECT_EQ(P().Trace().Count(Service::CloseEvent), 0u);
  // What another driver locates is the record, in pool that is still its own,
  // and its operations work.
  const auto Records = P().Trace().Of(Service::AllocatePool);
  ASSERT_EQ(Records.size(), 1u);
  auto *Located = P().Locate<DISPLAY_POLICY_PROTOCOL>(DISPLAY_POLICY_PROTOCOL_GUID);
  ASSERT_NE(Located, nullptr);
  EXPECT_EQ(reinterpret_cast<uint64_t>(Located), *Records[0].Output);
  EXPECT_EQ(Located->Revision, 3u);
  UINT32 Lid = 0;
  EXPECT_EQ(Located->GetLidState(&Lid), EFI_SUCCESS);
  EXPECT_EQ(Image().Variable<DISPLAY_POLICY_PROTOCOL *>("InstalledPolicy"), Located);
  // The lock still finds the notification of the image that stayed.
  P().LockSmm();
  ASSERT_NE(emu::BootScriptBuilder(P()).Record(), nullptr);
  EXPECT_EQ(emu::BootScriptBuilder(P()).Record()->Locked, 1);
}

INSTANTIATE_TEST_SUITE_P(Answers, RefusedUninstall,
                         ::testing::Values(EFI_ACCESS_DENIED, EFI_NOT_FOUND, EFI_WARN_STALE_DATA),
                         [](const auto &Info) { return emu::StatusName(Info.param); });

TEST_F(DisplayPolicy, ARecordRefusedAndASignalFailedUninstallNothingOfAnotherImage) {
  Load();
  PublishTscFrequency();
  InstallEarlierRecord();
  P().Faults().Fail(Service::InstallProtocolInterface, 3, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Start(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(P().Trace().Count(Service::UninstallProtocolInterface), 0u);
  const auto Records = P().Trace().Of(Service::AllocatePool);
  ASSERT_EQ(Records.size(), 1u);
  ExpectLeak(reinterpret_cast<void *>(*Records[0].Output));
}

TEST_F(DisplayPolicy, GetLidStateWritesOneIntoExactlyThirtyTwoBits) {
  Load();
  PublishTscFrequency();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  for (int Call = 0; Call < 2; Call++) {
    alignas(4) uint8_t Around[12];
    std::memset(Around, 0xCC, sizeof(Around));
    EXPECT_EQ(Policy()->GetLidState(reinterpret_cast<UINT32 *>(Around + 4)), EFI_SUCCESS);
    UINT32 Value;
    std::memcpy(&Value, Around + 4, 4);
    EXPECT_EQ(Value, 1u);
    EXPECT_THAT(std::vector<uint8_t>(Around, Around + 4), ::testing::Each(0xCC));
    EXPECT_THAT(std::vector<uint8_t>(Around + 8, Around + 12), ::testing::Each(0xCC));
  }
  EXPECT_EQ(P().Machine().Trace().Accesses().size(), 1u);  // the probe of the entry only
}

TEST_F(DisplayPolicy, GetLidStateRefusesANullPointer) {
  Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(Policy()->GetLidState(nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(DisplayPolicy, UnsupportedServiceAnswersUnsupportedWhateverItIsGiven) {
  Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  DISPLAY_POLICY_PROTOCOL *Record = Policy();
  const size_t CallsBefore = P().Trace().Calls().size();
  EXPECT_EQ(Record->UnsupportedService(), EFI_UNSUPPORTED);
  // Callers may pass arguments; in the x64 convention they are simply ignored.
  using WithArguments = EFI_STATUS(EFIAPI *)(VOID *, UINTN, VOID *, UINT64);
  auto Called = reinterpret_cast<WithArguments>(Record->UnsupportedService);
  EXPECT_EQ(Called(nullptr, 0, nullptr, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(Called(Record, ~UINTN{0}, reinterpret_cast<VOID *>(1), 0xDEADBEEF), EFI_UNSUPPORTED);
  EXPECT_EQ(P().Trace().Calls().size(), CallsBefore);
}

}  // namespace
}  // namespace dpdtest
