// The image entry: start-up routines in order, the module state they leave,
// the embedded-controller probe, and what a failing driver entry returns.
#include "BootFixture.h"
#include "DisplayPolicyProtocol.h"
#include "Guid/HobList.h"
#include "ModuleState.h"
#include "StartupRoutines.h"

#include <gmock/gmock.h>

namespace dpdtest {
namespace {

using emu::Service;
using ::testing::ElementsAre;

class EntrySequence : public BootTest {};

TEST_F(EntrySequence, StartupRoutinesLeaveTheModuleStateBeforeTheDriverEntryRuns) {
  Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);

  EXPECT_EQ(Image().Variable<EFI_HANDLE>("ImageHandle"), Image().Handle());
  EXPECT_EQ(Image().Variable<EFI_SYSTEM_TABLE *>("SystemTable"), P().SystemTable());
  EXPECT_EQ(Image().Variable<EFI_BOOT_SERVICES *>("BootServices"), P().BootServices());
  EXPECT_EQ(Image().Variable<EFI_RUNTIME_SERVICES *>("RuntimeServices"), P().SystemTable()->RuntimeServices);
  EXPECT_EQ(Image().Variable<VOID *>("HobList"), P().Firmware().Tables().Find(EFI_HOB_LIST_GUID));
  EXPECT_EQ(Image().Variable<BOOLEAN>("EmbeddedControllerPresent"), TRUE);

  // In the order of the start-up list: the calibration publishes its table;
  // the embedded controller is probed; the one SMM probe finds the image
  // outside SMM; the pointer registry, missing, is waited for (its
  // notification's first run finds none); the variable services join the
  // ExitBootServices group; outside SMM the boot-script record is created,
  // its address read back from the database, and its ready-to-lock
  // notification registered (its first run finds no lock); and only then does
  // the driver entry, outside SMM too, allocate and install.
  EXPECT_THAT(P().Trace().Sequence(),
              ElementsAre(Service::AllocatePool, Service::InstallConfigurationTable,
                          // ProbeSmm
                          Service::LocateProtocol, Service::InSmm,
                          // BindPointerRegistry
                          Service::HandleProtocol, Service::LocateProtocol, Service::CreateEvent,
                          Service::RegisterProtocolNotify, Service::SignalEvent, Service::LocateProtocol,
                          // BindVariableServices
                          Service::CreateEventEx,
                          // SetUpBootScriptTable
                          Service::LocateProtocol, Service::PcdGet64, Service::AllocatePages, Service::PcdSet64,
                          Service::PcdGet64, Service::CreateEvent, Service::RegisterProtocolNotify,
                          Service::SignalEvent, Service::LocateProtocol,
                          // InstallDisplayPolicy
                          Service::AllocatePool, Service::InstallProtocolInterface,
                          Service::InstallProtocolInterface));
  const auto Probe = PortAccesses(0x66);
  ASSERT_EQ(Probe.size(), 1u);
  const auto &Calls = P().Trace().Calls();
  EXPECT_LT(Calls[1].Stamp, Probe[0].Stamp);
  EXPECT_LT(Probe[0].Stamp, Calls[2].Stamp);
}

struct ProbeCase {
  const char *Name;
  std::optional<uint8_t> Status;  // none: no controller, the port floats
  BOOLEAN Present;
  EFI_STATUS Result;
};

class EmbeddedControllerProbe : public BootTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(EmbeddedControllerProbe, OneReadOfTheStatusPortDecidesPresence) {
  emu::BoardConfig Board;
  Board.EmbeddedControllerStatus = GetParam().Status;
  Boot(Board);
  Load();
  EXPECT_EQ(DRIVER_ROUTINE(Image(), ProbeEmbeddedController)(), GetParam().Result);
  EXPECT_EQ(Image().Variable<BOOLEAN>("EmbeddedControllerPresent"), GetParam().Present);

  const auto Accesses = PortAccesses(0x66);
  ASSERT_EQ(Accesses.size(), 1u);
  EXPECT_EQ(Accesses[0].Kind, emu::AccessKind::PortRead);
  EXPECT_EQ(Accesses[0].Width, 1);
  EXPECT_TRUE(PortAccesses(0x62).empty());
}

TEST_P(EmbeddedControllerProbe, EitherAnswerLetsTheEntrySucceed) {
  emu::BoardConfig Board;
  Board.EmbeddedControllerStatus = GetParam().Status;
  Boot(Board);
  Load();
  EXPECT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(Image().Variable<BOOLEAN>("EmbeddedControllerPresent"), GetParam().Present);
  EXPECT_EQ(Image().Variable<VOID *>("HobList"), P().Firmware().Tables().Find(EFI_HOB_LIST_GUID));
  EXPECT_EQ(P().Firmware().Handles().HandlesWith(NORMAL_BOOT_SIGNAL_GUID).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    StatusByte, EmbeddedControllerProbe,
    ::testing::Values(ProbeCase{"Absent", std::nullopt, FALSE, EFI_DEVICE_ERROR},
                      ProbeCase{"ReadsAllOnes", 0xFF, FALSE, EFI_DEVICE_ERROR},
                      ProbeCase{"ReadsZero", 0x00, TRUE, EFI_SUCCESS},
                      ProbeCase{"OutputBufferFull", 0x01, TRUE, EFI_SUCCESS},
                      ProbeCase{"AllButTheTopBit", 0x7F, TRUE, EFI_SUCCESS},
                      ProbeCase{"AllButTheLowBit", 0xFE, TRUE, EFI_SUCCESS}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(EntrySequence, NoHobListLeavesItNullAndTheBootCountsAsNormal) {
  emu::BoardConfig Board;
  Board.HobList = false;
  Boot(Board);
  Load();
  EXPECT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(Image().Variable<VOID *>("HobList"), nullptr);
  EXPECT_EQ(P().Firmware().Handles().HandlesWith(NORMAL_BOOT_SIGNAL_GUID).size(), 1u);
  EXPECT_TRUE(P().Firmware().Handles().HandlesWith(RECOVERY_BOOT_SIGNAL_GUID).empty());
}

TEST_F(EntrySequence, FindHobListClearsAStaleValueWhenThereIsNone) {
  emu::BoardConfig Board;
  Board.HobList = false;
  Boot(Board);
  Load();
  DRIVER_ROUTINE(Image(), SaveBootServicesTables)(Image().Handle(), P().SystemTable());
  Image().Variable<VOID *>("HobList") = reinterpret_cast<VOID *>(0x1234);
  EXPECT_EQ(DRIVER_ROUTINE(Image(), FindHobList)(Image().Handle(), P().SystemTable()), EFI_NOT_FOUND);
  EXPECT_EQ(Image().Variable<VOID *>("HobList"), nullptr);
}

struct EntryResultCase {
  const char *Name;
  Service Failing;
  uint32_t Occurrence;
  EFI_STATUS Injected;
  EFI_STATUS Expected;
};

class DriverEntryResult : public BootTest, public ::testing::WithParamInterface<EntryResultCase> {};

TEST_P(DriverEntryResult, IsHandedBackUnchanged) {
  Load();
  PublishTscFrequency();
  P().Faults().Fail(GetParam().Failing, GetParam().Occurrence, GetParam().Injected);
  EXPECT_EQ(Start(), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Status, DriverEntryResult,
    ::testing::Values(
        // A warning from the signal's installation counts as success.
        EntryResultCase{"SignalWarning", Service::InstallProtocolInterface, 2, EFI_WARN_STALE_DATA, EFI_WARN_STALE_DATA},
        EntryResultCase{"SignalError", Service::InstallProtocolInterface, 2, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
        EntryResultCase{"SignalAccessDenied", Service::InstallProtocolInterface, 2, EFI_ACCESS_DENIED, EFI_ACCESS_DENIED},
        EntryResultCase{"NoPoolForTheRecord", Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
        // AllocatePool's own error never reaches the firmware: the entry says
        // what it could not do.
        EntryResultCase{"PoolRefusedOtherwise", Service::AllocatePool, 1, EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// A warning is no error: the entry hands it back and nothing is undone. A
// runtime load waiting for the pointer registry, or bound to it, leaves each
// tear-down routine something to undo.
struct WarningCase {
  const char *Name;
  bool Registry;  // there before the driver
  EFI_STATUS Warning;
};

class EntryWarning : public BootTest, public ::testing::WithParamInterface<WarningCase> {};

TEST_P(EntryWarning, RunsNoTearDown) {
  emu::BoardConfig Board;
  Board.PointerRegistry = GetParam().Registry;
  Boot(Board);
  emu::LoadedImage &Driver = Load({EfiRuntimeServicesCode, EfiRuntimeServicesData, std::nullopt, false});
  PublishTscFrequency();
  P().Faults().Fail(Service::InstallProtocolInterface, P().Faults().CallsOf(Service::InstallProtocolInterface) + 2,
                    GetParam().Warning);
  EXPECT_EQ(Start(), GetParam().Warning);
  EXPECT_FALSE(Driver.Unloaded());
  // None of the tear-down's calls: no event closed, no address taken back,
  // no record uninstalled.
  EXPECT_EQ(P().Trace().Count(Service::CloseEvent), 0u);
  EXPECT_EQ(P().Trace().Count(Service::UninstallProtocolInterface), 0u);
  EXPECT_EQ(P().Trace().Count(Service::RemovePointer), 0u);
  EXPECT_NE(P().Locate<DISPLAY_POLICY_PROTOCOL>(DISPLAY_POLICY_PROTOCOL_GUID), nullptr);
  EXPECT_TRUE(P().Firmware().Events().IsOpen(Driver.Variable<EFI_EVENT>("DxeSmmReadyToLockEvent")));
  EXPECT_TRUE(P().Firmware().Events().IsOpen(Driver.Variable<EFI_EVENT>("BootServicesEndEvent")));
  if (GetParam().Registry) {
    EXPECT_EQ(P().Firmware().Models().Registry()->Held().size(), 2u);
  } else {
    EXPECT_TRUE(P().Firmware().Events().IsOpen(Driver.Variable<EFI_EVENT>("PointerRegistryEvent")));
  }
}

INSTANTIATE_TEST_SUITE_P(Loads, EntryWarning,
                         ::testing::Values(WarningCase{"AwaitingTheRegistry", false, EFI_WARN_STALE_DATA},
                                           WarningCase{"BoundToTheRegistry", true, EFI_WARN_BUFFER_TOO_SMALL}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(EntrySequence, EachLoadStartsWithTheModuleStateOfAFreshLoad) {
  Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  emu::LoadedImage &First = Image();
  emu::LoadedImage &Second = Load();
  // The second load of the same boot has its own state, untouched by the
  // first one's entry.
  EXPECT_NE(First.Base(), Second.Base());
  EXPECT_EQ(Second.Variable<EFI_BOOT_SERVICES *>("BootServices"), nullptr);
  EXPECT_EQ(Second.Variable<BOOLEAN>("EmbeddedControllerPresent"), FALSE);
  EXPECT_EQ(First.Variable<EFI_BOOT_SERVICES *>("BootServices"), P().BootServices());

  // A new boot reuses copies of the image, but not their state.
  Boot();
  emu::LoadedImage &Fresh = Load();
  EXPECT_EQ(Fresh.Variable<EFI_HANDLE>("ImageHandle"), nullptr);
  EXPECT_EQ(Fresh.Variable<EFI_BOOT_SERVICES *>("BootServices"), nullptr);
  EXPECT_EQ(Fresh.Variable<VOID *>("HobList"), nullptr);
}

TEST_F(EntrySequence, TwoLoadsInOneBootEachPublishTheirOwnRecord) {
  emu::LoadedImage &First = Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  emu::LoadedImage &Second = Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // Each call of the two entries is charged to the image that made it.
  for (const auto &Call : P().Trace().Calls()) {
    EXPECT_NE(Call.Caller, emu::OutsideImages) << P().Trace().Format(Call);
  }
  for (emu::LoadedImage *Loaded : {&First, &Second}) {
    VOID *Interface = nullptr;
    ASSERT_EQ(Bs()->HandleProtocol(Loaded->Handle(), &DISPLAY_POLICY_PROTOCOL_GUID, &Interface), EFI_SUCCESS);
    auto *Policy = static_cast<DISPLAY_POLICY_PROTOCOL *>(Interface);
    EXPECT_TRUE(Loaded->Contains(reinterpret_cast<void *>(Policy->GetLidState)));
    EXPECT_TRUE(Loaded->Contains(reinterpret_cast<void *>(Policy->GetVideoTable)));
    EXPECT_TRUE(Loaded->Contains(reinterpret_cast<void *>(Policy->UnsupportedService)));
  }
  EXPECT_EQ(P().Firmware().Handles().HandlesWith(NORMAL_BOOT_SIGNAL_GUID).size(), 2u);
}

}  // namespace
}  // namespace dpdtest
