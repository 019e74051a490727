// The boot-script table when the platform is not what the driver expects: no
// page or SMM pool, a PCD database that keeps nothing or is not there, a
// failed entry and what its tear-down gives back or keeps, and a success that
// did none of the work.
#include "BootScriptFixture.h"

#include <gmock/gmock.h>

namespace dpdtest {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;

TEST_F(BootScript, NoPageForTheRecordLeavesTheTokenAndRegistersNothing) {
  for (EFI_STATUS Status : {EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND, EFI_WARN_STALE_DATA}) {
    SCOPED_TRACE(emu::StatusName(Status));
    emu::EmulatedBoot Fresh;
    emu::LoadedImage &Driver = Fresh.LoadImage();
    Fresh.Faults().Fail(Service::AllocatePages, 1, Status);
    DRIVER_ROUTINE(Driver, SaveBootServicesTables)(Driver.Handle(), Fresh.SystemTable());
    EXPECT_EQ(DRIVER_ROUTINE(Driver, SetUpBootScriptTable)(Driver.Handle(), Fresh.SystemTable()),
              EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(emu::BootScriptBuilder(Fresh).Record(), nullptr);
    EXPECT_EQ(Current(Driver), nullptr);
    EXPECT_EQ(Fresh.Trace().Count(Service::CreateEvent), 0u);
    EXPECT_EQ(Fresh.Trace().Count(Service::PcdSet64), 0u);
    EXPECT_TRUE(Fresh.Report().Defects.empty());
  }
}

// A database that refuses the address, or answers without keeping it: the
// page goes back and nothing is registered, whether or not the entry then
// fails.
TEST_F(BootScript, ARecordTheDatabaseDoesNotKeepGoesBack) {
  for (EFI_STATUS Status : {EFI_INVALID_PARAMETER, EFI_NOT_FOUND, EFI_WARN_STALE_DATA}) {
    SCOPED_TRACE(emu::StatusName(Status));
    emu::EmulatedBoot Fresh;
    emu::LoadedImage &Driver = Fresh.LoadImage();
    Fresh.Faults().Fail(Service::PcdSet64, 1, Status);
    DRIVER_ROUTINE(Driver, SaveBootServicesTables)(Driver.Handle(), Fresh.SystemTable());
    EXPECT_EQ(DRIVER_ROUTINE(Driver, SetUpBootScriptTable)(Driver.Handle(), Fresh.SystemTable()), EFI_NOT_FOUND);
    const auto Pages = Fresh.Trace().Of(Service::AllocatePages);
    ASSERT_EQ(Pages.size(), 1u);
    EXPECT_EQ(Fresh.Firmware().Memory().Find(*Pages[0].Output), nullptr);
    EXPECT_EQ(Current(Driver), nullptr);
    EXPECT_EQ(Fresh.Trace().Count(Service::CreateEvent), 0u);
    EXPECT_TRUE(Fresh.Report().Defects.empty());
  }
}

// The token is for other images: a database that does not keep the copy's
// address leaves SMM's own copy as it is, found through its SMM
// configuration table, and SMM says the token disagrees.
TEST_F(BootScript, AnSmmCopyTheDatabaseDoesNotKeepIsStillSmmsOwn) {
  Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  emu::LoadedImage &Smm = Load(SmmLoad);
  // The SMM load's own Set64 is the second of the boot.
  P().Faults().Fail(Service::PcdSet64, 2, EFI_WARN_STALE_DATA);
  EXPECT_EQ(SetUpInSmm(Smm), EFI_WARN_STALE_DATA);
  EXPECT_EQ(Builder().SmmRecord(), nullptr);
  BOOT_SCRIPT_TABLE_STATE *Copy = Builder().SmmCopy();
  ASSERT_NE(Copy, nullptr);
  EXPECT_EQ(Smm.Variable<BOOT_SCRIPT_TABLE_STATE *>("SmmScriptState"), Copy);
  EXPECT_EQ(CallsFor(Service::SmmRegisterProtocolNotify, EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID).size(), 1u);
}

// Unpublished, no later SMM load could find the copy: it goes back, and
// nothing is registered or written to the token.
TEST_F(BootScript, AnSmmCopyThatCannotBePublishedGoesBack) {
  Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  emu::LoadedImage &Smm = Load(SmmLoad);
  P().Faults().Fail(Service::SmmInstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES);
  const size_t Sets = P().Trace().Count(Service::PcdSet64);
  EXPECT_EQ(SetUpInSmm(Smm), EFI_OUT_OF_RESOURCES);
  const auto Copies = P().Trace().Of(Service::SmmAllocatePool);
  ASSERT_EQ(Copies.size(), 1u);
  EXPECT_EQ(P().Firmware().Memory().Find(*Copies[0].Output), nullptr);
  EXPECT_EQ(P().Trace().Count(Service::PcdSet64), Sets);
  EXPECT_EQ(Smm.Variable<BOOT_SCRIPT_TABLE_STATE *>("SmmScriptState"), nullptr);
  EXPECT_TRUE(CallsFor(Service::SmmRegisterProtocolNotify, EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID).empty());
}

// A later SMM load of the driver finds the copy through SMM alone, whatever
// the token says by then, and says so when the token names something else.
TEST_F(BootScript, ASecondSmmLoadFindsTheCopyThroughSmm) {
  Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  emu::LoadedImage &First = StartSmmLoad();
  BOOT_SCRIPT_TABLE_STATE *Copy = Builder().SmmCopy();
  ASSERT_NE(Copy, nullptr);
  emu::LoadedImage &Agreeing = Load(SmmLoad);
  EXPECT_EQ(SetUpInSmm(Agreeing), EFI_SUCCESS);
  std::vector<uint8_t> Outside(16, 0);
  P().Firmware().Models().Pcd()->SetValue(BOOT_SCRIPT_TOKEN_SPACE_GUID, BOOT_SCRIPT_SMM_STATE_TOKEN,
                                 reinterpret_cast<uint64_t>(Outside.data()));
  emu::LoadedImage &Disagreeing = Load(SmmLoad);
  EXPECT_EQ(SetUpInSmm(Disagreeing), EFI_WARN_STALE_DATA);
  EXPECT_EQ(P().Trace().Count(Service::SmmAllocatePool), 1u);
  for (emu::LoadedImage *Image : {&First, &Agreeing, &Disagreeing}) {
    EXPECT_EQ(Image->Variable<BOOT_SCRIPT_TABLE_STATE *>("SmmScriptState"), Copy);
  }
  EXPECT_EQ(Builder().SmmRecord(), reinterpret_cast<BOOT_SCRIPT_TABLE_STATE *>(Outside.data()));
}

TEST_F(BootScript, NoSmmPoolForTheCopyEndsWithTheRecordSetAndNoSmmNotification) {
  Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  emu::LoadedImage &Smm = Load(SmmLoad);
  P().Faults().Fail(Service::SmmAllocatePool, 1, EFI_OUT_OF_RESOURCES);
  const EFI_STATUS Status = SetUpInSmm(Smm);
  EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Current(Smm), Builder().Record());
  EXPECT_EQ(Builder().SmmRecord(), nullptr);
  EXPECT_TRUE(CallsFor(Service::SmmRegisterProtocolNotify, EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID).empty());
}

// The probe's one answer: told it runs outside SMM, the SMM load takes the
// DXE path here too (the record found in the token, no SMM copy, nothing
// registered in SMM), as every other routine of it does.
TEST_F(BootScript, AFailingSmmProbeCountsAsOutsideSmm) {
  ExpectDefects();  // outside SMM it hands its SMRAM code to boot services
  Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  P().Faults().Fail(Service::InSmm, P().Faults().CallsOf(Service::InSmm) + 1, EFI_DEVICE_ERROR);
  emu::LoadedImage &Smm = StartSmmLoad();
  EXPECT_EQ(P().Trace().Count(Service::InSmm), 2u);
  EXPECT_EQ(Current(Smm), Builder().Record());
  EXPECT_EQ(P().Trace().Count(Service::GetSmstLocation), 0u);
  EXPECT_EQ(Builder().SmmCopy(), nullptr);
  EXPECT_EQ(P().Trace().Count(Service::SmmRegisterProtocolNotify), 0u);
}

// Without a PCD no other image could find the record: nothing is allocated or
// registered, and the PCD protocol is never called through.
TEST_F(BootScript, WithoutAPcdProtocolNothingIsSharedOrAllocated) {
  emu::BoardConfig Board;
  Board.Pcd.reset();
  Boot(Board);
  Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  emu::LoadedImage &Smm = StartSmmLoad();
  EXPECT_EQ(P().Trace().Count(Service::AllocatePages), 0u);
  EXPECT_EQ(P().Trace().Count(Service::SmmAllocatePool), 0u);
  EXPECT_TRUE(CallsFor(Service::RegisterProtocolNotify, EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID).empty());
  EXPECT_TRUE(CallsFor(Service::SmmRegisterProtocolNotify, EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID).empty());
  EXPECT_EQ(Current(Image()), nullptr);
  EXPECT_EQ(Current(Smm), nullptr);
  P().LockSmm();
  EXPECT_TRUE(Messages().empty());
}

TEST_F(BootScript, WithoutAPcdProtocolTheAccessorsCallNothing) {
  emu::BoardConfig Board;
  Board.Pcd.reset();
  Boot(Board);
  Load();
  DRIVER_ROUTINE(Image(), SaveBootServicesTables)(Image().Handle(), P().SystemTable());
  EXPECT_EQ(DRIVER_ROUTINE(Image(), SetUpBootScriptTable)(Image().Handle(), P().SystemTable()), EFI_NOT_FOUND);
  EXPECT_EQ(DRIVER_ROUTINE(Image(), ReadPcd64)(&BOOT_SCRIPT_TOKEN_SPACE_GUID, BOOT_SCRIPT_STATE_TOKEN), 0u);
  EXPECT_EQ(DRIVER_ROUTINE(Image(), WritePcd64)(&BOOT_SCRIPT_TOKEN_SPACE_GUID, BOOT_SCRIPT_STATE_TOKEN, 0x1000),
            0x1000u);
  EXPECT_THAT(P().Trace().Sequence(),
              ElementsAre(Service::LocateProtocol, Service::LocateProtocol, Service::LocateProtocol));
}

TEST_F(BootScript, APcdLookupThatSucceedsWithoutAnInterfaceCountsAsNoPcd) {
  Load();
  P().Faults().Fail(Service::LocateProtocol, 1, EFI_SUCCESS);
  DRIVER_ROUTINE(Image(), SaveBootServicesTables)(Image().Handle(), P().SystemTable());
  EXPECT_EQ(DRIVER_ROUTINE(Image(), SetUpBootScriptTable)(Image().Handle(), P().SystemTable()), EFI_NOT_FOUND);
  EXPECT_EQ(P().Trace().Count(Service::PcdGet64), 0u);
}

TEST_F(BootScript, ThePcdProtocolIsLocatedOnceAndKept) {
  Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  size_t PcdLookups = 0;
  for (const auto &Call : P().Trace().Of(Service::LocateProtocol)) {
    PcdLookups += emu::SameGuid(*Call.Guid, EFI_PCD_PROTOCOL_GUID) ? 1 : 0;
  }
  EXPECT_EQ(PcdLookups, 1u);
  EXPECT_EQ(Image().Variable<EFI_PCD_PROTOCOL *>("PcdInterface"), P().Firmware().Models().Pcd()->Interface());
}

// The firmware unloads an image whose entry failed: the notifications it
// registered must go first, or the lock would call into freed code. (The
// fixture reports anything left pointing into the unloaded image.)
TEST_F(BootScript, AFailedEntryClosesTheReadyToLockNotification) {
  Load();
  PublishTscFrequency();
  P().Faults().Fail(Service::InstallProtocolInterface, 2, EFI_OUT_OF_RESOURCES);  // the boot signal
  EXPECT_EQ(Start(), EFI_OUT_OF_RESOURCES);
  ASSERT_TRUE(Image().Unloaded());
  const auto Registered = CallsFor(Service::RegisterProtocolNotify, EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID);
  ASSERT_EQ(Registered.size(), 1u);
  const auto Closed = P().Trace().Of(Service::CloseEvent);
  EXPECT_TRUE(std::any_of(Closed.begin(), Closed.end(), [&](const emu::ServiceCall &Call) {
    return Call.Arguments[0] == Registered[0].Arguments[1] && Call.Status == EFI_SUCCESS;
  }));
  P().LockSmm();
}

// The image that created the record fails its entry: the record goes with
// it, so the next image creates it anew and waits for the lock itself.
TEST_F(BootScript, AFailedCreatorGivesTheRecordBackAndTheNextImageLocksTheTable) {
  Load();
  PublishTscFrequency();
  P().Faults().Fail(Service::InstallProtocolInterface, 2, EFI_OUT_OF_RESOURCES);  // the boot signal
  ASSERT_EQ(Start(), EFI_OUT_OF_RESOURCES);
  const auto Pages = P().Trace().Of(Service::AllocatePages);
  ASSERT_EQ(Pages.size(), 1u);
  EXPECT_EQ(Builder().Record(), nullptr);
  EXPECT_EQ(P().Firmware().Memory().Find(*Pages[0].Output), nullptr);

  emu::LoadedImage &Second = Load();
  ASSERT_EQ(P().StartImage(Second), EFI_SUCCESS);
  uint8_t *Table = Builder().FillTable(emu::BootScriptBuilder::SampleContents(0x40), 1);
  P().LockSmm();
  EXPECT_EQ(Messages().size(), 5u);
  EXPECT_EQ(Table[0x40], 0xFF);
  EXPECT_EQ(Builder().Record()->Locked, 1);
}

// A database that will not clear the token keeps the record where it
// points: left there without its notification, the next image would find it
// and wait for nothing. The creator keeps the record, its notification and
// itself, and the lock still closes and saves the table.
TEST_F(BootScript, AFailedCreatorWhoseTokenStaysKeepsTheRecordAndItsNotification) {
  Load();
  PublishTscFrequency();
  P().Faults().Fail(Service::InstallProtocolInterface, 2, EFI_OUT_OF_RESOURCES);
  P().Faults().Fail(Service::PcdSet64, 2, EFI_INVALID_PARAMETER);  // the tear-down's
  ASSERT_EQ(Start(), EFI_WARN_DELETE_FAILURE);
  EXPECT_FALSE(Image().Unloaded());
  BOOT_SCRIPT_TABLE_STATE *Record = Builder().Record();
  ASSERT_NE(Record, nullptr);
  EXPECT_EQ(Current(Image()), Record);
  EXPECT_EQ(P().Trace().Count(Service::FreePages), 0u);
  EXPECT_NE(Image().Variable<EFI_EVENT>("DxeSmmReadyToLockEvent"), nullptr);
  emu::LoadedImage &Second = Load();
  ASSERT_EQ(P().StartImage(Second), EFI_SUCCESS);
  uint8_t *Table = Builder().FillTable(emu::BootScriptBuilder::SampleContents(0x40), 1);
  P().LockSmm();
  EXPECT_EQ(Table[0x40], 0xFF);
  EXPECT_EQ(Record->Locked, 1);
  EXPECT_EQ(Messages().size(), 5u);
}

// A table-building driver that runs during the entry (here, on the record's
// installation) puts its table in the record before the entry fails: the
// record is no longer the creator's to give back. It stays the shared record
// with its notification, and the creator stays loaded (a warning), so the
// table is closed and saved at the lock and no later record reuses its page.
EFI_EVENT TableOnInstallEvent = nullptr;
emu::EmulatedBoot *TableOnInstallPlatform = nullptr;

VOID EFIAPI FillTableOnRecordInstall(EFI_EVENT, VOID *) {
  VOID *Interface = nullptr;
  if (!EFI_ERROR(TableOnInstallPlatform->Firmware().Handles().LocateProtocol(&DISPLAY_POLICY_PROTOCOL_GUID, nullptr,
                                                                             &Interface)) &&
      emu::BootScriptBuilder(*TableOnInstallPlatform).Record()->ScriptBase == 0) {
    emu::BootScriptBuilder(*TableOnInstallPlatform).FillTable(emu::BootScriptBuilder::SampleContents(0x80), 1);
  }
}

TEST_F(BootScript, AFailedCreatorKeepsARecordAnotherImagePutItsTableIn) {
  Load();
  PublishTscFrequency();
  TableOnInstallPlatform = &P();
  ASSERT_EQ(Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, FillTableOnRecordInstall, nullptr,
                              &TableOnInstallEvent),
            EFI_SUCCESS);
  VOID *Registration = nullptr;
  ASSERT_EQ(Bs()->RegisterProtocolNotify(&DISPLAY_POLICY_PROTOCOL_GUID, TableOnInstallEvent, &Registration),
            EFI_SUCCESS);
  P().Faults().Fail(Service::InstallProtocolInterface, 2, EFI_OUT_OF_RESOURCES);  // the boot signal
  ASSERT_EQ(Start(), EFI_WARN_DELETE_FAILURE);
  EXPECT_FALSE(Image().Unloaded());
  BOOT_SCRIPT_TABLE_STATE *Record = Builder().Record();
  ASSERT_NE(Record, nullptr);
  ASSERT_NE(Record->ScriptBase, 0u);
  EXPECT_EQ(P().Trace().Count(Service::FreePages), 0u);
  EXPECT_NE(Image().Variable<EFI_EVENT>("DxeSmmReadyToLockEvent"), nullptr);
  auto *Table = reinterpret_cast<uint8_t *>(Record->ScriptBase);
  P().LockSmm();
  EXPECT_EQ(Table[0x80], 0xFF);
  EXPECT_EQ(Record->Locked, 1);
  EXPECT_EQ(Messages().size(), 5u);
  Bs()->CloseEvent(TableOnInstallEvent);
}

// Teardown steps the firmware will not take back: what it kept (an event, an
// SMM notification, an address in the pointer registry) still leads into the
// image, so the image stays loaded under it and answers a warning. Every
// other step is taken: a ready-to-lock event that closed gave its record back
// (a later image makes it anew); one the firmware kept still has it.
struct KeptCase {
  const char *Name;
  Service Id;
  uint32_t Occurrence;  // of the failing image's calls of the service
  EFI_STATUS Status;
  bool Registry;
  bool RecordKept;
};

class TeardownKept : public BootScript, public ::testing::WithParamInterface<KeptCase> {};

TEST_P(TeardownKept, KeepsTheImageLoaded) {
  const KeptCase &Case = GetParam();
  emu::BoardConfig Board;
  Board.PointerRegistry = Case.Registry;
  Boot(Board);
  Load({EfiRuntimeServicesCode, EfiRuntimeServicesData});
  PublishTscFrequency();
  P().Faults().Fail(Service::InstallProtocolInterface, 2, EFI_OUT_OF_RESOURCES);  // the boot signal
  P().Faults().Fail(Case.Id, Case.Occurrence, Case.Status);
  ASSERT_EQ(Start(), EFI_WARN_DELETE_FAILURE);
  EXPECT_FALSE(Image().Unloaded());
  EXPECT_TRUE(P().Firmware().Handles().HandlesWith(DISPLAY_POLICY_PROTOCOL_GUID).empty());
  // Every other step was taken all the same.
  EXPECT_EQ(P().Trace().Count(Service::CloseEvent) + P().Trace().Count(Service::RemovePointer),
            Case.Registry ? 4u : 3u);
  ASSERT_EQ(Builder().Record() != nullptr, Case.RecordKept);
  if (Case.RecordKept) {
    Builder().FillTable(emu::BootScriptBuilder::SampleContents(0x40), 1);
    P().LockSmm();
    EXPECT_EQ(Builder().Record()->Locked, 1);
    EXPECT_EQ(Messages().size(), 5u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, TeardownKept,
    ::testing::Values(KeptCase{"ReadyToLockEvent", Service::CloseEvent, 1, EFI_INVALID_PARAMETER, false, true},
                      KeptCase{"BootServicesEndEvent", Service::CloseEvent, 2, EFI_INVALID_PARAMETER, false, false},
                      KeptCase{"RegistryEvent", Service::CloseEvent, 3, EFI_INVALID_PARAMETER, false, false},
                      KeptCase{"RuntimeServicesCopyAddress", Service::RemovePointer, 1, EFI_ACCESS_DENIED, true, false},
                      KeptCase{"RegistryAddress", Service::RemovePointer, 2, EFI_ACCESS_DENIED, true, false},
                      // The registry's own EFI_ABORTED is not the driver's "no registry bound".
                      KeptCase{"RuntimeServicesCopyAddressAborted", Service::RemovePointer, 1, EFI_ABORTED, true,
                               false},
                      KeptCase{"RegistryAddressAborted", Service::RemovePointer, 2, EFI_ABORTED, true, false}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// The ready-to-lock event's CloseEvent answers success and leaves the event
// open; another event is kept, so the image stays loaded. The record went
// back on the first answer: the lock still runs the notification, which
// finds nothing to close or save.
TEST_F(BootScript, AReadyToLockEventLeftOpenByALieFindsNoRecord) {
  Load();
  PublishTscFrequency();
  P().Faults().Fail(Service::InstallProtocolInterface, 2, EFI_OUT_OF_RESOURCES);  // the boot signal
  P().Faults().Fail(Service::CloseEvent, 1, EFI_SUCCESS);            // the ready-to-lock event, not closed
  P().Faults().Fail(Service::CloseEvent, 2, EFI_INVALID_PARAMETER);  // the boot-services end event, kept
  ASSERT_EQ(Start(), EFI_WARN_DELETE_FAILURE);
  ASSERT_FALSE(Image().Unloaded());
  EXPECT_EQ(Builder().Record(), nullptr);
  EXPECT_EQ(Current(Image()), nullptr);
  P().LockSmm();
  EXPECT_TRUE(Messages().empty());
  EXPECT_EQ(CallsFor(Service::LocateProtocol, EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID).size(), 2u);
}

// No event for the ready-to-lock notification: nothing would ever close the
// record, and an image that found it would not wait either, so it goes back.
TEST_F(BootScript, ARecordNoNotificationWaitsOnGoesBack) {
  Load();
  PublishTscFrequency();
  // The entry's first CreateEvent is the pointer registry's.
  P().Faults().Fail(Service::CreateEvent, 2, EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(Builder().Record(), nullptr);
  EXPECT_EQ(Current(Image()), nullptr);
  EXPECT_EQ(P().Trace().Count(Service::FreePages), 1u);
  emu::LoadedImage &Second = Load();
  ASSERT_EQ(P().StartImage(Second), EFI_SUCCESS);
  ASSERT_NE(Builder().Record(), nullptr);
  EXPECT_EQ(CallsFor(Service::RegisterProtocolNotify, EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID).size(), 1u);
}

// A service that answers success and hands back nothing counts as failed.
struct EmptySuccessCase {
  const char *Name;
  Service Id;
  uint32_t Occurrence;  // counted in the SMM load alone
  EFI_STATUS Result;
  bool SmmTableReached;
};

class EmptySuccess : public BootScript, public ::testing::WithParamInterface<EmptySuccessCase> {};

TEST_P(EmptySuccess, IsTakenAsAFailure) {
  Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  emu::LoadedImage &Smm = Load(SmmLoad);
  const EmptySuccessCase &Case = GetParam();
  P().Faults().Fail(Case.Id, P().Faults().CallsOf(Case.Id) + Case.Occurrence, EFI_SUCCESS);
  const EFI_STATUS Status = SetUpInSmm(Smm);
  EXPECT_EQ(Status, Case.Result);
  EXPECT_EQ(Builder().SmmRecord(), nullptr);
  EXPECT_EQ(P().Trace().Count(Service::SmmAllocatePool) != 0, Case.SmmTableReached);
  EXPECT_TRUE(CallsFor(Service::SmmRegisterProtocolNotify, EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Services, EmptySuccess,
    ::testing::Values(EmptySuccessCase{"SmstLocation", Service::GetSmstLocation, 1, EFI_SUCCESS, false},
                      EmptySuccessCase{"SmmPool", Service::SmmAllocatePool, 1, EFI_OUT_OF_RESOURCES, true}),
    [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace dpdtest
