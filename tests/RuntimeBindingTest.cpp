// The runtime services binding: the pointer registry and the variable
// services, outside SMM and inside it, the ExitBootServices notification,
// and the tear-down of a failed entry.
#include "BootFixture.h"
#include "DisplayPolicyProtocol.h"
#include "Guid/EventGroup.h"
#include "Guids.h"
#include "PointerRegistryBinding.h"
#include "Protocol/SmmVariable.h"
#include "SmmProbe.h"
#include "StartupRoutines.h"
#include "VariableServicesBinding.h"
#include "firmware/SmmServices.h"

#include <gmock/gmock.h>

namespace dpdtest {
namespace {

using emu::Service;
using ::testing::ElementsAre;

constexpr emu::ImageOptions RuntimeImage = {EfiRuntimeServicesCode, EfiRuntimeServicesData, std::nullopt, false};
constexpr emu::ImageOptions SmmLoad = {EfiRuntimeServicesCode, EfiRuntimeServicesData, std::nullopt, true};

class RuntimeBinding : public BootTest {
 protected:
  void BootWith(bool Registry, bool SmmVariable = false) {
    emu::BoardConfig Board;
    Board.PointerRegistry = Registry;
    Board.SmmVariable = SmmVariable;
    Boot(Board);
    PublishTscFrequency();
  }
  uint64_t Address(emu::LoadedImage &Image, const char *Variable) { return Image.AddressOf(Variable); }
  // What the registry was handed, as (service, address).
  std::vector<std::pair<Service, uint64_t>> RegistryCalls() {
    std::vector<std::pair<Service, uint64_t>> Calls;
    for (const auto &Call : P().Firmware().Models().Registry()->Calls()) {
      Calls.emplace_back(Call.Id, Call.Address);
    }
    return Calls;
  }
  // Fails the boot signal's installation: the entry's error runs the tear-down.
  void FailTheEntry() {
    P().Faults().Fail(Service::InstallProtocolInterface, P().Faults().CallsOf(Service::InstallProtocolInterface) + 2,
                      EFI_OUT_OF_RESOURCES);
  }
};

// The registry arrives during the entry, when the record is installed: the
// notification binds it, and its CloseEvent is refused. The entry then fails,
// and the tear-down closes the event the notification could not close, so
// nothing the firmware keeps leads into the unloaded image.
emu::EmulatedBoot *RegistryOnInstall = nullptr;

VOID EFIAPI InstallRegistryOnRecordInstall(EFI_EVENT, VOID *) {
  VOID *Interface = nullptr;
  if (RegistryOnInstall->Firmware().Models().Registry() == nullptr &&
      !EFI_ERROR(RegistryOnInstall->Firmware().Handles().LocateProtocol(&DISPLAY_POLICY_PROTOCOL_GUID, nullptr,
                                                                        &Interface))) {
    RegistryOnInstall->InstallPointerRegistry();
  }
}

TEST_F(RuntimeBinding, ARegistryEventTheFirmwareWouldNotCloseIsClosedByTheTearDown) {
  BootWith(false);
  RegistryOnInstall = &P();
  EFI_EVENT OnInstall = nullptr;
  ASSERT_EQ(Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, InstallRegistryOnRecordInstall, nullptr, &OnInstall),
            EFI_SUCCESS);
  VOID *Registration = nullptr;
  ASSERT_EQ(Bs()->RegisterProtocolNotify(&DISPLAY_POLICY_PROTOCOL_GUID, OnInstall, &Registration), EFI_SUCCESS);
  emu::LoadedImage &Image = Load(RuntimeImage);
  P().Faults().Fail(Service::CloseEvent, 1, EFI_INVALID_PARAMETER, Image.Number());  // the notification's own
  FailTheEntry();
  EXPECT_EQ(Start(), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(Image.Unloaded());
  const auto Closes = P().Trace().Of(Service::CloseEvent);
  ASSERT_GE(Closes.size(), 2u);
  EXPECT_EQ(Closes[0].Status, EFI_INVALID_PARAMETER);
  EXPECT_TRUE(std::any_of(Closes.begin() + 1, Closes.end(), [&](const emu::ServiceCall &Call) {
    return Call.Arguments[0] == Closes[0].Arguments[0] && Call.Status == EFI_SUCCESS;
  }));
  Bs()->CloseEvent(OnInstall);
}

TEST_F(RuntimeBinding, ARuntimeImageHandsTheRegistryBothAddressesInOrder) {
  BootWith(true);
  emu::LoadedImage &Image = Load(RuntimeImage);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(Image.Variable<BOOLEAN>("IsRuntimeImage"), TRUE);
  EXPECT_EQ(Image.Variable<POINTER_REGISTRY_PROTOCOL *>("PointerRegistry"), P().Firmware().Models().Registry()->Interface());
  EXPECT_EQ(Image.Variable<EFI_RUNTIME_SERVICES *>("RuntimeServicesCopy"), P().SystemTable()->RuntimeServices);
  EXPECT_THAT(RegistryCalls(), ElementsAre(std::pair{Service::AddPointer, Address(Image, "PointerRegistry")},
                                           std::pair{Service::AddPointer, Address(Image, "RuntimeServicesCopy")}));
  EXPECT_EQ(Image.Variable<EFI_EVENT>("PointerRegistryEvent"), nullptr);
}

TEST_F(RuntimeBinding, ARegistryInstalledLaterGetsOnlyItsOwnAddress) {
  BootWith(false);
  emu::LoadedImage &Image = Load(RuntimeImage);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EFI_EVENT Waiting = Image.Variable<EFI_EVENT>("PointerRegistryEvent");
  ASSERT_NE(Waiting, nullptr);
  EXPECT_TRUE(P().Firmware().Events().IsOpen(Waiting));

  P().InstallPointerRegistry();
  EXPECT_THAT(RegistryCalls(), ElementsAre(std::pair{Service::AddPointer, Address(Image, "PointerRegistry")}));
  EXPECT_EQ(Image.Variable<POINTER_REGISTRY_PROTOCOL *>("PointerRegistry"), P().Firmware().Models().Registry()->Interface());
  // The notification closed its own event.
  EXPECT_FALSE(P().Firmware().Events().IsOpen(Waiting));
}

struct BootServicesImageCase {
  const char *Name;
  bool RegistryAtStart;
};

class BootServicesImage : public RuntimeBinding, public ::testing::WithParamInterface<BootServicesImageCase> {};

TEST_P(BootServicesImage, BindsTheRegistryButHandsItNothing) {
  BootWith(GetParam().RegistryAtStart);
  emu::LoadedImage &Image = Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  if (!GetParam().RegistryAtStart) {
    P().InstallPointerRegistry();
  }
  EXPECT_EQ(Image.Variable<BOOLEAN>("IsRuntimeImage"), FALSE);
  EXPECT_EQ(Image.Variable<POINTER_REGISTRY_PROTOCOL *>("PointerRegistry"), P().Firmware().Models().Registry()->Interface());
  EXPECT_TRUE(RegistryCalls().empty());
  VOID *Variable = nullptr;
  EXPECT_EQ(DRIVER_ROUTINE(Image, RegisterPointer)(&Variable), EFI_ABORTED);
  EXPECT_EQ(DRIVER_ROUTINE(Image, UnregisterPointer)(&Variable), EFI_ABORTED);
  EXPECT_TRUE(RegistryCalls().empty());
}

INSTANTIATE_TEST_SUITE_P(Registry, BootServicesImage,
                         ::testing::Values(BootServicesImageCase{"AtStart", true}, BootServicesImageCase{"Later", false}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// Only runtime-services code is a runtime image: any other type the loader
// gave the image's code leaves the registry with nothing to convert.
class CodeType : public RuntimeBinding, public ::testing::WithParamInterface<EFI_MEMORY_TYPE> {};

TEST_P(CodeType, OtherThanRuntimeServicesCodeIsNoRuntimeImage) {
  BootWith(true);
  emu::LoadedImage &Image = Load({GetParam(), EfiRuntimeServicesData, std::nullopt, false});
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(Image.Variable<BOOLEAN>("IsRuntimeImage"), FALSE);
  EXPECT_TRUE(RegistryCalls().empty());
}

INSTANTIATE_TEST_SUITE_P(Types, CodeType,
                         ::testing::Values(EfiLoaderCode, EfiLoaderData, EfiRuntimeServicesData, EfiACPIMemoryNVS,
                                           static_cast<EFI_MEMORY_TYPE>(0x80000000)),
                         [](const auto &Info) { return "Type" + std::to_string(Info.param); });

TEST_F(RuntimeBinding, ALoadedImageThatCannotBeHadCountsAsBootServicesCode) {
  BootWith(true);
  emu::LoadedImage &Image = Load(RuntimeImage);
  P().Faults().Fail(Service::HandleProtocol, 1, EFI_UNSUPPORTED);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(Image.Variable<BOOLEAN>("IsRuntimeImage"), FALSE);
  EXPECT_TRUE(RegistryCalls().empty());
}

TEST_F(RuntimeBinding, AFailedEntryUndoesTheBindingInReverseOrder) {
  BootWith(true);
  emu::LoadedImage &Image = Load(RuntimeImage);
  FailTheEntry();
  EXPECT_EQ(Start(), EFI_OUT_OF_RESOURCES);
  ASSERT_TRUE(Image.Unloaded());
  EXPECT_THAT(RegistryCalls(), ElementsAre(std::pair{Service::AddPointer, Address(Image, "PointerRegistry")},
                                           std::pair{Service::AddPointer, Address(Image, "RuntimeServicesCopy")},
                                           std::pair{Service::RemovePointer, Address(Image, "RuntimeServicesCopy")},
                                           std::pair{Service::RemovePointer, Address(Image, "PointerRegistry")}));
  // The ExitBootServices event goes before both removals.
  const auto EndEvent = P().Trace().Of(Service::CreateEventEx);
  ASSERT_EQ(EndEvent.size(), 1u);
  const auto &Calls = P().Trace().Calls();
  size_t Closed = Calls.size(), FirstRemoval = Calls.size();
  for (size_t Index = 0; Index < Calls.size(); Index++) {
    if (Calls[Index].Id == Service::CloseEvent && Calls[Index].Arguments[0] == *EndEvent[0].Output) {
      Closed = Index;
    }
    if (Calls[Index].Id == Service::RemovePointer && FirstRemoval == Calls.size()) {
      FirstRemoval = Index;
    }
  }
  EXPECT_LT(Closed, FirstRemoval);
  EXPECT_TRUE(P().Firmware().Models().Registry()->Held().empty());
}

TEST_F(RuntimeBinding, AFailedEntryWhileTheRegistryIsAwaitedClosesBothEvents) {
  BootWith(false);
  emu::LoadedImage &Image = Load(RuntimeImage);
  FailTheEntry();
  EXPECT_EQ(Start(), EFI_OUT_OF_RESOURCES);
  ASSERT_TRUE(Image.Unloaded());
  // Every event the image created is closed, none twice (the fixture reports
  // a double close), and a registry that arrives now finds no notification.
  for (Service Creator : {Service::CreateEvent, Service::CreateEventEx}) {
    for (const auto &Created : P().Trace().Of(Creator)) {
      EXPECT_FALSE(P().Firmware().Events().IsOpen(reinterpret_cast<EFI_EVENT>(*Created.Output)));
    }
  }
  P().InstallPointerRegistry();
  EXPECT_TRUE(RegistryCalls().empty());
}

// The registry bound by the notification, then the tear-down: the closed
// event is not closed again, and the address the notification handed over is
// taken back.
TEST_F(RuntimeBinding, TheTearDownAfterALateBindingRemovesItsAddressAndClosesNothingTwice) {
  BootWith(false);
  emu::LoadedImage &Image = Load(RuntimeImage);
  DRIVER_ROUTINE(Image, SaveBootServicesTables)(Image.Handle(), P().SystemTable());
  DRIVER_ROUTINE(Image, SaveRuntimeServicesTable)(Image.Handle(), P().SystemTable());
  ASSERT_EQ(DRIVER_ROUTINE(Image, BindPointerRegistry)(Image.Handle(), P().SystemTable()), EFI_SUCCESS);
  P().InstallPointerRegistry();
  const size_t Closes = P().Trace().Count(Service::CloseEvent);
  DRIVER_ROUTINE(Image, UnbindPointerRegistry)(Image.Handle(), P().SystemTable());
  EXPECT_EQ(P().Trace().Count(Service::CloseEvent), Closes);
  EXPECT_THAT(RegistryCalls(), ElementsAre(std::pair{Service::AddPointer, Address(Image, "PointerRegistry")},
                                           std::pair{Service::RemovePointer, Address(Image, "PointerRegistry")}));
}

TEST_F(RuntimeBinding, ARegistryFoundByTheNotificationsFirstRunKeepsNoClosedEvent) {
  BootWith(true);
  emu::LoadedImage &Image = Load(RuntimeImage);
  DRIVER_ROUTINE(Image, SaveBootServicesTables)(Image.Handle(), P().SystemTable());
  // The first lookup misses; the notification's run at registration finds it.
  P().Faults().Fail(Service::LocateProtocol, 1, EFI_NOT_FOUND);
  ASSERT_EQ(DRIVER_ROUTINE(Image, BindPointerRegistry)(Image.Handle(), P().SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(Image.Variable<EFI_EVENT>("PointerRegistryEvent"), nullptr);
  EXPECT_EQ(P().Trace().Count(Service::CloseEvent), 1u);
  DRIVER_ROUTINE(Image, UnbindPointerRegistry)(Image.Handle(), P().SystemTable());
  EXPECT_EQ(P().Trace().Count(Service::CloseEvent), 1u);
  EXPECT_TRUE(P().Firmware().Models().Registry()->Held().empty());
}

TEST_F(RuntimeBinding, ExitBootServicesRunsTheNotificationWhichClosesItsOwnEvent) {
  BootWith(true);
  emu::LoadedImage &Image = Load(RuntimeImage);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EFI_EVENT End = Image.Variable<EFI_EVENT>("BootServicesEndEvent");
  ASSERT_NE(End, nullptr);
  const emu::EventRecord *Record = P().Firmware().Events().Find(End);
  ASSERT_NE(Record, nullptr);
  ASSERT_TRUE(Record->Group.has_value());
  EXPECT_TRUE(emu::SameGuid(*Record->Group, EFI_EVENT_GROUP_EXIT_BOOT_SERVICES));
  EXPECT_EQ(Image.Variable<BOOLEAN>("BootServicesEnded"), FALSE);

  P().ExitBootServices();
  EXPECT_EQ(Image.Variable<BOOLEAN>("BootServicesEnded"), TRUE);
  EXPECT_FALSE(P().Firmware().Events().IsOpen(End));
  const auto Closed = P().Trace().Of(Service::CloseEvent);
  ASSERT_EQ(Closed.size(), 1u);
  EXPECT_EQ(Closed[0].Arguments[0], reinterpret_cast<uint64_t>(End));
  EXPECT_EQ(Closed[0].Status, EFI_SUCCESS);
  // What stays open past the end of boot services is listed: the boot-script
  // record's ready-to-lock notification, which never closes its event.
  const auto Open = P().Report().OpenAtExitBootServices;
  ASSERT_EQ(Open.size(), 1u);
  EXPECT_EQ(Open[0].Function, Image.AddressOf("OnDxeSmmReadyToLock"));
  EXPECT_TRUE(Open[0].ProtocolNotification);
}

// The ExitBootServices notification is a notify-signal event at
// TPL_CALLBACK, and runs there.
TEST_F(RuntimeBinding, TheExitBootServicesNotificationRunsAtTplCallback) {
  BootWith(true);
  emu::LoadedImage &Image = Load(RuntimeImage);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  const emu::EventRecord *Record = P().Firmware().Events().Find(Image.Variable<EFI_EVENT>("BootServicesEndEvent"));
  ASSERT_NE(Record, nullptr);
  EXPECT_EQ(Record->Type, static_cast<uint32_t>(EVT_NOTIFY_SIGNAL));
  EXPECT_EQ(Record->NotifyTpl, static_cast<EFI_TPL>(TPL_CALLBACK));
  EXPECT_EQ(reinterpret_cast<uint64_t>(Record->Function), Image.AddressOf("OnBootServicesEnd"));
  std::vector<EFI_TPL> AtClose;
  P().Firmware().ObserveCalls([&](const emu::ServiceCall &Call) {
    if (Call.Id == Service::CloseEvent) {
      AtClose.push_back(P().Firmware().Events().CurrentTpl());
    }
  });
  P().ExitBootServices();
  EXPECT_THAT(AtClose, ElementsAre(static_cast<EFI_TPL>(TPL_CALLBACK)));
}

TEST_F(RuntimeBinding, ABootServiceCalledAfterExitBootServicesIsADefect) {
  BootWith(false);
  Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  auto *Policy = P().Locate<DISPLAY_POLICY_PROTOCOL>(DISPLAY_POLICY_PROTOCOL_GUID);
  P().ExitBootServices();
  ExpectDefects();
  VOID *Table = nullptr;
  UINT32 Size = 0;
  Policy->GetVideoTable(&Table, &Size);
  ASSERT_FALSE(P().Firmware().Log().Defects().empty());
  EXPECT_EQ(P().Firmware().Log().Defects()[0].Id, Service::LocateHandleBuffer);
  EXPECT_THAT(P().Firmware().Log().Defects()[0].What, ::testing::HasSubstr("after ExitBootServices"));
}

TEST_F(RuntimeBinding, InsideSmmNeitherTheRegistryNorTheRuntimeCopyIsTouched) {
  BootWith(true, true);
  Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  emu::LoadedImage &Smm = Load(SmmLoad);
  const size_t HandleLookups = P().Trace().Count(Service::HandleProtocol);
  const size_t Created = P().Trace().Count(Service::CreateEventEx);
  ASSERT_EQ(P().StartImage(Smm), EFI_SUCCESS);
  EXPECT_EQ(Smm.Variable<BOOLEAN>("IsRuntimeImage"), FALSE);
  EXPECT_EQ(Smm.Variable<POINTER_REGISTRY_PROTOCOL *>("PointerRegistry"), nullptr);
  EXPECT_EQ(Smm.Variable<EFI_RUNTIME_SERVICES *>("RuntimeServicesCopy"), nullptr);
  EXPECT_EQ(Smm.Variable<EFI_EVENT>("BootServicesEndEvent"), nullptr);
  EXPECT_EQ(P().Trace().Count(Service::HandleProtocol), HandleLookups);
  EXPECT_EQ(P().Trace().Count(Service::CreateEventEx), Created);
  EXPECT_EQ(Smm.Variable<EFI_SMM_SYSTEM_TABLE2 *>("SmmSystemTable"), P().Firmware().Models().Smm()->Table());
  VOID *Variable = nullptr;
  EXPECT_EQ(P().Firmware().Models().Smm()->LocateProtocol(&SMM_VARIABLE_PROTOCOL_GUID, &Variable), EFI_SUCCESS);
  EXPECT_EQ(Smm.Variable<VOID *>("SmmVariableInterface"), Variable);
  EXPECT_EQ(Smm.Variable<VOID *>("SmmVariableRegistration"), nullptr);
  // Both tear-down routines find nothing to undo.
  const size_t Calls = P().Trace().Calls().size();
  {
    emu::SmmEntry InSmm(P().Firmware(), emu::SmmContext::ImageEntry);
    DRIVER_ROUTINE(Smm, UnbindVariableServices)(Smm.Handle(), P().SystemTable());
    DRIVER_ROUTINE(Smm, UnbindPointerRegistry)(Smm.Handle(), P().SystemTable());
  }
  EXPECT_EQ(P().Trace().Calls().size(), Calls);
}

TEST_F(RuntimeBinding, AnSmmVariableProtocolInstalledLaterIsTakenAtEachInstallation) {
  BootWith(false, false);
  emu::LoadedImage &Smm = Load(SmmLoad);
  ASSERT_EQ(P().StartImage(Smm), EFI_SUCCESS);
  EXPECT_EQ(Smm.Variable<VOID *>("SmmVariableInterface"), nullptr);
  ASSERT_NE(Smm.Variable<VOID *>("SmmVariableRegistration"), nullptr);
  std::vector<VOID *> Taken;
  for (int Installation = 0; Installation < 2; Installation++) {
    P().InstallSmmVariable();
    Taken.push_back(Smm.Variable<VOID *>("SmmVariableInterface"));
  }
  const auto Installed = P().Firmware().Models().Smm()->Interfaces();
  std::vector<VOID *> Interfaces;
  for (const auto &Entry : Installed) {
    if (emu::SameGuid(Entry.Protocol, SMM_VARIABLE_PROTOCOL_GUID)) {
      Interfaces.push_back(Entry.Interface);
    }
  }
  ASSERT_EQ(Interfaces.size(), 2u);
  // Each run looks the protocol up anew, and the first installed comes first.
  EXPECT_EQ(Taken[0], Interfaces[0]);
  EXPECT_EQ(Taken[1], Interfaces[0]);
  EXPECT_EQ(P().Trace().Count(Service::SmmLocateProtocol), 3u);
}

struct SmmBindingFailure {
  const char *Name;
  Service Id;
  uint32_t Occurrence;
  EFI_STATUS Injected;
  EFI_STATUS Result;
};

class SmmVariableBinding : public RuntimeBinding, public ::testing::WithParamInterface<SmmBindingFailure> {};

TEST_P(SmmVariableBinding, StopsWithNothingBound) {
  BootWith(false, true);
  emu::LoadedImage &Smm = Load(SmmLoad);
  P().Faults().Fail(GetParam().Id, GetParam().Occurrence, GetParam().Injected);
  EFI_STATUS Status;
  {
    emu::SmmEntry InSmm(P().Firmware(), emu::SmmContext::ImageEntry);
    DRIVER_ROUTINE(Smm, SaveBootServicesTables)(Smm.Handle(), P().SystemTable());
    DRIVER_ROUTINE(Smm, ProbeSmm)();
    Status = DRIVER_ROUTINE(Smm, BindVariableServices)(Smm.Handle(), P().SystemTable());
  }
  EXPECT_EQ(Status, GetParam().Result);
  EXPECT_EQ(Smm.Variable<VOID *>("SmmVariableInterface"), nullptr);
  EXPECT_EQ(P().Trace().Count(Service::SmmLocateProtocol), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Services, SmmVariableBinding,
    ::testing::Values(SmmBindingFailure{"NoTable", Service::GetSmstLocation, 1, EFI_UNSUPPORTED, EFI_UNSUPPORTED},
                      SmmBindingFailure{"EmptyTable", Service::GetSmstLocation, 1, EFI_SUCCESS, EFI_NOT_FOUND}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// The probe's answer in SMM: a missing protocol counts as outside SMM, and
// only what InSmm writes counts, not its status.
struct ProbeCase {
  const char *Name;
  Service Id;
  EFI_STATUS Injected;  // as the fault plan answers: the work not done
  bool Answer;
};

class SmmProbeAnswer : public RuntimeBinding, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(SmmProbeAnswer, DecidesWhereTheImageRuns) {
  BootWith(false);
  emu::LoadedImage &Smm = Load(SmmLoad);
  DRIVER_ROUTINE(Smm, SaveBootServicesTables)(Smm.Handle(), P().SystemTable());
  emu::SmmEntry InSmm(P().Firmware(), emu::SmmContext::ImageEntry);
  if (GetParam().Id != Service::Count) {
    P().Faults().Fail(GetParam().Id, 1, GetParam().Injected);
  }
  DRIVER_ROUTINE(Smm, ProbeSmm)();
  EXPECT_EQ(Smm.Variable<BOOLEAN>("RunsInSmm"), GetParam().Answer);
  EXPECT_EQ(P().Trace().Count(Service::InSmm), GetParam().Id == Service::LocateProtocol ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SmmProbeAnswer,
    ::testing::Values(ProbeCase{"InSmm", Service::Count, EFI_SUCCESS, true},
                      ProbeCase{"NoSmmBaseProtocol", Service::LocateProtocol, EFI_NOT_FOUND, false},
                      ProbeCase{"ALookupWithoutAnInterface", Service::LocateProtocol, EFI_SUCCESS, false},
                      ProbeCase{"InSmmWritingNothing", Service::InSmm, EFI_DEVICE_ERROR, false}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(RuntimeBinding, TheRegistryReportsAnAddressItWasNeverGiven) {
  BootWith(true);
  ExpectDefects();
  VOID *Variable = nullptr;
  EXPECT_EQ(P().Firmware().Models().Registry()->Interface()->RemovePointer(&Variable), EFI_NOT_FOUND);
  ASSERT_EQ(P().Firmware().Log().Defects().size(), 1u);
  EXPECT_THAT(P().Firmware().Log().Defects()[0].What, ::testing::HasSubstr("never given"));
}

// An address the registry never took holds nothing of the image: its
// removal, answered EFI_NOT_FOUND, lets the image go.
TEST_F(RuntimeBinding, AnAddressTheRegistryNeverTookIsNoReasonToStay) {
  BootWith(true);
  ExpectDefects();  // the registry reports the removal of an address it was never given
  Load(RuntimeImage);
  P().Faults().Fail(Service::AddPointer, 2, EFI_OUT_OF_RESOURCES);  // RuntimeServicesCopy
  FailTheEntry();
  EXPECT_EQ(Start(), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(Image().Unloaded());
  const auto Removed = P().Trace().Of(Service::RemovePointer);
  ASSERT_EQ(Removed.size(), 2u);
  EXPECT_EQ(Removed[0].Status, EFI_NOT_FOUND);
}

// A lookup that answers success and hands back nothing counts as failed.
TEST_F(RuntimeBinding, EmptySuccessesAreNoRegistryAndNoRuntimeImage) {
  BootWith(true);
  emu::LoadedImage &Image = Load(RuntimeImage);
  DRIVER_ROUTINE(Image, SaveBootServicesTables)(Image.Handle(), P().SystemTable());
  P().Faults().Fail(Service::HandleProtocol, 1, EFI_SUCCESS);
  P().Faults().Fail(Service::LocateProtocol, 1, EFI_SUCCESS);  // the registry at start
  P().Faults().Fail(Service::LocateProtocol, 2, EFI_SUCCESS);  // and at the notification's first run
  ASSERT_EQ(DRIVER_ROUTINE(Image, BindPointerRegistry)(Image.Handle(), P().SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(Image.Variable<BOOLEAN>("IsRuntimeImage"), FALSE);
  EXPECT_EQ(Image.Variable<POINTER_REGISTRY_PROTOCOL *>("PointerRegistry"), nullptr);
  EXPECT_NE(Image.Variable<EFI_EVENT>("PointerRegistryEvent"), nullptr);
  DRIVER_ROUTINE(Image, UnbindPointerRegistry)(Image.Handle(), P().SystemTable());
}

}  // namespace
}  // namespace dpdtest
