// The rules the emulated firmware holds every caller to, broken here as a
// faulty driver would break them: the memory map changed inside an
// ExitBootServices notification, a service called above its TPL, a call into
// code that hands back a different TPL, interrupt flag or PCI configuration
// address than it was given, and a closed event's handle used again. Each is
// a defect naming the caller, the call and the rule. Called from outside
// every image, as another driver.
#include "BootFixture.h"
#include "Guid/BootScriptTable.h"
#include "Protocol/Pcd.h"
#include "firmware/TplRestrictions.h"

#include <gmock/gmock.h>

#include <functional>

namespace dpdtest {
namespace {

using emu::Service;
using ::testing::HasSubstr;

constexpr EFI_GUID ProtocolA = {0xA, 0, 0, {0}};

// What the notify function of the test's event does, given its event.
std::function<void(EFI_EVENT Self)> InNotification;
VOID EFIAPI RunInNotification(EFI_EVENT Event, VOID *) { InNotification(Event); }

class FirmwareRules : public BootTest {
 protected:
  void SetUp() override { Boot(); }
  void TearDown() override {
    BootTest::TearDown();
    InNotification = nullptr;
  }
  // Runs Action as the notify function of an event at Tpl, signalled once.
  void InNotify(EFI_TPL Tpl, std::function<void()> Action) {
    InNotification = [Action = std::move(Action)](EFI_EVENT) { Action(); };
    EFI_EVENT Event;
    ASSERT_EQ(Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, Tpl, RunInNotification, nullptr, &Event), EFI_SUCCESS);
    ASSERT_EQ(Bs()->SignalEvent(Event), EFI_SUCCESS);
    ASSERT_EQ(Bs()->CloseEvent(Event), EFI_SUCCESS);
  }
  std::vector<emu::Defect> Defects() { return P().Report().Defects; }
  // The only defect of the boot.
  emu::Defect OnlyDefect() {
    const auto Found = Defects();
    EXPECT_EQ(Found.size(), 1u) << Describe(P().Report(), P());
    ExpectDefects();
    return Found.empty() ? emu::Defect{} : Found[0];
  }
  VOID *Pool(UINTN Size) {
    VOID *Block = nullptr;
    EXPECT_EQ(Bs()->AllocatePool(EfiBootServicesData, Size, &Block), EFI_SUCCESS);
    return Block;
  }
};

// The memory map the loader read before it called ExitBootServices must stay
// as it is until the operating system takes over.
struct MapChangeCase {
  const char *Name;
  Service Id;
  // Runs inside the ExitBootServices notification. Kept and KeptPages were
  // allocated before it; Self is the notification's own event.
  std::function<void(EFI_BOOT_SERVICES *Bs, VOID *Kept, EFI_PHYSICAL_ADDRESS KeptPages, EFI_EVENT Self)> Act;
  bool Defect;
};

void PrintTo(const MapChangeCase &Case, std::ostream *Out) { *Out << Case.Name; }

class ExitBootServicesNotification : public FirmwareRules, public ::testing::WithParamInterface<MapChangeCase> {};

TEST_P(ExitBootServicesNotification, MayNotChangeTheMemoryMap) {
  VOID *Kept = Pool(32);
  EFI_PHYSICAL_ADDRESS KeptPages = 0;
  ASSERT_EQ(Bs()->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &KeptPages), EFI_SUCCESS);
  // Before ExitBootServices the same kind of call is no defect.
  ASSERT_EQ(Bs()->FreePool(Pool(8)), EFI_SUCCESS);
  EFI_BOOT_SERVICES *Services = Bs();
  InNotification = [&](EFI_EVENT Self) { GetParam().Act(Services, Kept, KeptPages, Self); };
  EFI_EVENT Event;
  ASSERT_EQ(Bs()->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, RunInNotification, nullptr, &Event),
            EFI_SUCCESS);
  P().ExitBootServices();
  if (!GetParam().Defect) {
    EXPECT_TRUE(Defects().empty()) << Describe(P().Report(), P());
    return;
  }
  const emu::Defect Found = OnlyDefect();
  EXPECT_EQ(Found.Id, GetParam().Id);
  EXPECT_EQ(Found.Caller, emu::OutsideImages);
  EXPECT_THAT(Found.What, HasSubstr("inside an ExitBootServices notification"));
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ExitBootServicesNotification,
    ::testing::Values(
        MapChangeCase{"AllocatePool", Service::AllocatePool,
                      [](EFI_BOOT_SERVICES *Bs, VOID *, EFI_PHYSICAL_ADDRESS, EFI_EVENT) {
                        VOID *Block;
                        Bs->AllocatePool(EfiBootServicesData, 16, &Block);
                      },
                      true},
        MapChangeCase{"FreePool", Service::FreePool,
                      [](EFI_BOOT_SERVICES *Bs, VOID *Kept, EFI_PHYSICAL_ADDRESS, EFI_EVENT) { Bs->FreePool(Kept); },
                      true},
        MapChangeCase{"AllocatePages", Service::AllocatePages,
                      [](EFI_BOOT_SERVICES *Bs, VOID *, EFI_PHYSICAL_ADDRESS, EFI_EVENT) {
                        EFI_PHYSICAL_ADDRESS Pages;
                        Bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &Pages);
                      },
                      true},
        MapChangeCase{"FreePages", Service::FreePages,
                      [](EFI_BOOT_SERVICES *Bs, VOID *, EFI_PHYSICAL_ADDRESS Pages, EFI_EVENT) {
                        Bs->FreePages(Pages, 1);
                      },
                      true},
        // The handle buffer is pool the service allocates for its caller.
        MapChangeCase{"LocateHandleBuffer", Service::LocateHandleBuffer,
                      [](EFI_BOOT_SERVICES *Bs, VOID *, EFI_PHYSICAL_ADDRESS, EFI_EVENT) {
                        UINTN Count;
                        EFI_HANDLE *Buffer;
                        Bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Buffer);
                      },
                      true},
        // What a notification of the group does to leave nothing behind.
        MapChangeCase{"CloseEventOfItsOwnEvent", Service::CloseEvent,
                      [](EFI_BOOT_SERVICES *Bs, VOID *, EFI_PHYSICAL_ADDRESS, EFI_EVENT Self) { Bs->CloseEvent(Self); },
                      false},
        MapChangeCase{"LocateProtocol", Service::LocateProtocol,
                      [](EFI_BOOT_SERVICES *Bs, VOID *, EFI_PHYSICAL_ADDRESS, EFI_EVENT) {
                        VOID *Found;
                        Bs->LocateProtocol(&ProtocolA, nullptr, &Found);
                      },
                      false}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// A service called at a TPL its restriction allows, and one level above.
struct CeilingCase {
  const char *Name;
  Service Id;
  std::function<void(emu::EmulatedBoot &Platform, EFI_BOOT_SERVICES *Bs)> Call;
  EFI_TPL Highest;  // the last level it is allowed at
  const char *Rule;
};

void PrintTo(const CeilingCase &Case, std::ostream *Out) { *Out << Case.Name; }

class TplCeiling : public FirmwareRules, public ::testing::WithParamInterface<CeilingCase> {
 protected:
  void CallAt(EFI_TPL Tpl) {
    const EFI_TPL Old = Bs()->RaiseTPL(Tpl);
    GetParam().Call(P(), Bs());
    Bs()->RestoreTPL(Old);
  }
};

EFI_TPL Above(EFI_TPL Tpl) { return Tpl == TPL_APPLICATION ? TPL_CALLBACK : Tpl == TPL_CALLBACK ? TPL_NOTIFY : TPL_HIGH_LEVEL; }

TEST_P(TplCeiling, IsADefectOnlyAboveItsLevel) {
  CallAt(GetParam().Highest);
  ASSERT_TRUE(Defects().empty()) << Describe(P().Report(), P());
  CallAt(Above(GetParam().Highest));
  const emu::Defect Found = OnlyDefect();
  EXPECT_EQ(Found.Id, GetParam().Id);
  EXPECT_EQ(Found.Caller, emu::OutsideImages);
  EXPECT_THAT(Found.What, HasSubstr(std::string(emu::NameOf(GetParam().Id)) + " called at " + emu::TplName(Above(GetParam().Highest))));
  EXPECT_THAT(Found.What, HasSubstr(GetParam().Rule));
}

INSTANTIATE_TEST_SUITE_P(
    Services, TplCeiling,
    ::testing::Values(
        CeilingCase{"AllocatePool", Service::AllocatePool,
                    [](emu::EmulatedBoot &Platform, EFI_BOOT_SERVICES *Bs) {
                      VOID *Block;
                      if (Bs->AllocatePool(EfiBootServicesData, 8, &Block) == EFI_SUCCESS) {
                        Platform.Firmware().Memory().FreePool(Block);
                      }
                    },
                    TPL_NOTIFY, "memory allocation services"},
        CeilingCase{"FreePages", Service::FreePages,
                    [](emu::EmulatedBoot &Platform, EFI_BOOT_SERVICES *Bs) {
                      EFI_PHYSICAL_ADDRESS Pages;
                      Platform.Firmware().Memory().AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &Pages,
                                                                 emu::OutsideImages);
                      Bs->FreePages(Pages, 1);
                    },
                    TPL_NOTIFY, "memory allocation services"},
        CeilingCase{"InstallProtocolInterface", Service::InstallProtocolInterface,
                    [](emu::EmulatedBoot &, EFI_BOOT_SERVICES *Bs) {
                      EFI_HANDLE Handle = nullptr;
                      static int Interface;
                      Bs->InstallProtocolInterface(&Handle, &ProtocolA, EFI_NATIVE_INTERFACE, &Interface);
                    },
                    TPL_NOTIFY, "protocol handler services"},
        CeilingCase{"LocateProtocol", Service::LocateProtocol,
                    [](emu::EmulatedBoot &, EFI_BOOT_SERVICES *Bs) {
                      VOID *Found;
                      Bs->LocateProtocol(&ProtocolA, nullptr, &Found);
                    },
                    TPL_NOTIFY, "protocol handler services"},
        CeilingCase{"ConnectController", Service::ConnectController,
                    [](emu::EmulatedBoot &, EFI_BOOT_SERVICES *Bs) { Bs->ConnectController(nullptr, nullptr, nullptr, FALSE); },
                    TPL_CALLBACK, "connecting and disconnecting drivers"},
        CeilingCase{"LoadImage", Service::LoadImage,
                    [](emu::EmulatedBoot &, EFI_BOOT_SERVICES *Bs) {
                      EFI_HANDLE Image;
                      Bs->LoadImage(FALSE, nullptr, nullptr, nullptr, 0, &Image);
                    },
                    TPL_APPLICATION, "runs below TPL_CALLBACK"},
        CeilingCase{"WaitForEvent", Service::WaitForEvent,
                    [](emu::EmulatedBoot &, EFI_BOOT_SERVICES *Bs) {
                      UINTN Index;
                      Bs->WaitForEvent(0, nullptr, &Index);
                    },
                    TPL_APPLICATION, "TPL_APPLICATION only"},
        CeilingCase{"GetVariable", Service::GetVariable,
                    [](emu::EmulatedBoot &Platform, EFI_BOOT_SERVICES *) {
                      UINTN Size = 0;
                      Platform.SystemTable()->RuntimeServices->GetVariable(nullptr, nullptr, nullptr, &Size, nullptr);
                    },
                    TPL_CALLBACK, "variable services"},
        // A protocol's functions, located beforehand at TPL_APPLICATION.
        CeilingCase{"PcdGet64", Service::PcdGet64,
                    [](emu::EmulatedBoot &Platform, EFI_BOOT_SERVICES *) {
                      EFI_PCD_PROTOCOL *Pcd = Platform.Firmware().Models().Pcd()->Interface();
                      Pcd->Get64(&BOOT_SCRIPT_TOKEN_SPACE_GUID, BOOT_SCRIPT_STATE_TOKEN);
                    },
                    TPL_NOTIFY, "protocol interface functions"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(FirmwareRules, ServicesWithoutACeilingAnswerAtTheHighestLevel) {
  EFI_EVENT Event;
  ASSERT_EQ(Bs()->CreateEvent(0, 0, nullptr, nullptr, &Event), EFI_SUCCESS);
  const EFI_TPL Old = Bs()->RaiseTPL(TPL_HIGH_LEVEL);
  EXPECT_EQ(Bs()->SignalEvent(Event), EFI_SUCCESS);
  EXPECT_EQ(Bs()->CheckEvent(Event), EFI_SUCCESS);
  uint64_t Word = 0;
  Bs()->SetMem(&Word, sizeof(Word), 0x5A);
  Bs()->RestoreTPL(Old);
  EXPECT_EQ(Word, 0x5A5A5A5A5A5A5A5Aull);
  EXPECT_TRUE(Defects().empty()) << Describe(P().Report(), P());
  Bs()->CloseEvent(Event);
}

// Code the firmware calls must hand back the TPL it was called at.
struct ReturnedTplCase {
  const char *Name;
  std::function<void(EFI_BOOT_SERVICES *Bs)> Act;  // in a notify function at TPL_CALLBACK
  const char *Reported;                            // empty: no defect
};

void PrintTo(const ReturnedTplCase &Case, std::ostream *Out) { *Out << Case.Name; }

class ReturnedTpl : public FirmwareRules, public ::testing::WithParamInterface<ReturnedTplCase> {};

TEST_P(ReturnedTpl, IsTheNotifyTpl) {
  EFI_BOOT_SERVICES *Services = Bs();
  InNotify(TPL_CALLBACK, [&] { GetParam().Act(Services); });
  // The firmware carries on at the level the notification was signalled at.
  EXPECT_EQ(P().Firmware().Events().CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
  if (std::string(GetParam().Reported).empty()) {
    EXPECT_TRUE(Defects().empty()) << Describe(P().Report(), P());
    return;
  }
  const emu::Defect Found = OnlyDefect();
  EXPECT_EQ(Found.Caller, emu::OutsideImages);
  EXPECT_THAT(Found.What, HasSubstr("the notify function of event #1"));
  EXPECT_THAT(Found.What, HasSubstr(GetParam().Reported));
}

INSTANTIATE_TEST_SUITE_P(
    Notifications, ReturnedTpl,
    ::testing::Values(
        ReturnedTplCase{"RaisedAndRestored",
                        [](EFI_BOOT_SERVICES *Bs) { Bs->RestoreTPL(Bs->RaiseTPL(TPL_NOTIFY)); }, ""},
        ReturnedTplCase{"LeftRaised", [](EFI_BOOT_SERVICES *Bs) { Bs->RaiseTPL(TPL_NOTIFY); },
                        "returned at TPL_NOTIFY, entered at TPL_CALLBACK"},
        ReturnedTplCase{"RestoredBelowItsLevel", [](EFI_BOOT_SERVICES *Bs) { Bs->RestoreTPL(TPL_APPLICATION); },
                        "returned at TPL_APPLICATION, entered at TPL_CALLBACK"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// The interrupt flag and the PCI configuration address are the processor's,
// shared with every other agent: code the firmware calls holds interrupts
// off around each configuration cycle and puts both back as it found them.
constexpr uint32_t OtherAgentsAddress = 0x8000F8F0;
constexpr uint32_t LpcVendorId = 0x8000F800;

struct ProcessorCase {
  const char *Name;
  std::function<void(emu::Machine &Cpu, EFI_BOOT_SERVICES *Bs)> Act;  // in a notify function
  Service Id;                                                          // of the defect
  std::vector<const char *> Reported;                                  // none: no defect
  bool InterruptsOn = true;                                            // as the firmware hands them over
};

void PrintTo(const ProcessorCase &Case, std::ostream *Out) { *Out << Case.Name; }

class ProcessorState : public FirmwareRules, public ::testing::WithParamInterface<ProcessorCase> {};

// A configuration cycle as the driver makes it, with its steps chosen.
void ConfigCycle(emu::Machine &Cpu, bool HoldInterrupts, bool PutBack) {
  if (HoldInterrupts) {
    Cpu.DisableInterrupts();
  }
  const uint32_t Previous = Cpu.In(0xCF8, 4);
  Cpu.Out(0xCF8, 4, LpcVendorId);
  Cpu.In(0xCFC, 2);
  if (PutBack) {
    Cpu.Out(0xCF8, 4, Previous);
  }
  if (HoldInterrupts) {
    Cpu.EnableInterrupts();
  }
}

TEST_P(ProcessorState, IsHandedBackAsTheFirmwareGaveIt) {
  P().Pci().SetAddressLatch(OtherAgentsAddress);
  P().Machine().SetInterruptsEnabled(GetParam().InterruptsOn);
  EFI_BOOT_SERVICES *Services = Bs();
  emu::Machine &Cpu = P().Machine();
  InNotify(TPL_CALLBACK, [&] { GetParam().Act(Cpu, Services); });
  const auto Found = Defects();
  ASSERT_EQ(Found.size(), GetParam().Reported.size()) << Describe(P().Report(), P());
  for (size_t Index = 0; Index < Found.size(); Index++) {
    EXPECT_EQ(Found[Index].Id, GetParam().Id);
    EXPECT_EQ(Found[Index].Caller, emu::OutsideImages);
    EXPECT_THAT(Found[Index].What, HasSubstr(GetParam().Reported[Index]));
    EXPECT_THAT(Found[Index].What, HasSubstr("the notify function of event #1"));
  }
  ExpectDefects();
}

INSTANTIATE_TEST_SUITE_P(
    Notifications, ProcessorState,
    ::testing::Values(
        ProcessorCase{"ACycleDoneRight",
                      [](emu::Machine &Cpu, EFI_BOOT_SERVICES *) { ConfigCycle(Cpu, true, true); }, Service::Count, {}},
        ProcessorCase{"InterruptsLeftOff",
                      [](emu::Machine &Cpu, EFI_BOOT_SERVICES *) {
                        ConfigCycle(Cpu, true, true);
                        Cpu.DisableInterrupts();
                      },
                      Service::Count,
                      {"returned with interrupts off; they were on when it was entered"}},
        // Put back as found, not simply enabled.
        ProcessorCase{"InterruptsTurnedOn",
                      [](emu::Machine &Cpu, EFI_BOOT_SERVICES *) {
                        Cpu.DisableInterrupts();
                        Cpu.Out(0xCF8, 4, LpcVendorId);
                        Cpu.In(0xCFC, 2);
                        Cpu.Out(0xCF8, 4, OtherAgentsAddress);
                        Cpu.EnableInterrupts();
                      },
                      Service::Count,
                      {"returned with interrupts on; they were off when it was entered"},
                      false},
        ProcessorCase{"AddressNotPutBack",
                      [](emu::Machine &Cpu, EFI_BOOT_SERVICES *) { ConfigCycle(Cpu, true, false); }, Service::Count,
                      {"returned with the PCI configuration address (port 0xCF8) at 0x8000F800; it held 0x8000F8F0"}},
        ProcessorCase{"ACycleWithInterruptsOn",
                      [](emu::Machine &Cpu, EFI_BOOT_SERVICES *) { ConfigCycle(Cpu, false, true); }, Service::Count,
                      {"a 4-byte read of PCI configuration port 0xCF8 with interrupts on",
                       "a 4-byte write of PCI configuration port 0xCF8 with interrupts on",
                       "a 2-byte read of PCI configuration port 0xCFC with interrupts on"}},
        // A service called in the middle of a cycle finds both still taken;
        // both are back by the return.
        ProcessorCase{"AServiceCalledInsideACycle",
                      [](emu::Machine &Cpu, EFI_BOOT_SERVICES *Bs) {
                        Cpu.DisableInterrupts();
                        const uint32_t Previous = Cpu.In(0xCF8, 4);
                        Cpu.Out(0xCF8, 4, LpcVendorId);
                        VOID *Found;
                        Bs->LocateProtocol(&ProtocolA, nullptr, &Found);
                        Cpu.Out(0xCF8, 4, Previous);
                        Cpu.EnableInterrupts();
                      },
                      Service::LocateProtocol,
                      {"called with interrupts off; they were on when the firmware entered",
                       "called with the PCI configuration address (port 0xCF8) at 0x8000F800; it held 0x8000F8F0"}}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// The same rules hold at the return of a protocol operation another driver
// calls, and at the return of an image's entry point.
EFI_STATUS EFIAPI LeavesInterruptsOff() {
  emu::Machine::Current().DisableInterrupts();
  return EFI_SUCCESS;
}

TEST_F(FirmwareRules, AnOperationThatLeavesInterruptsOffIsNamed) {
  EXPECT_EQ(emu::CallOperation(P().Firmware(), "GetLidState", LeavesInterruptsOff), EFI_SUCCESS);
  EXPECT_EQ(OnlyDefect().What, "GetLidState returned with interrupts off; they were on when it was entered");
}

TEST_F(FirmwareRules, TheEntryPointIsHeldToTheStateItWasGiven) {
  emu::LoadedImage &Driver = Load();
  PublishTscFrequency();
  // As if the driver's own code had cleared the flag before its first call.
  bool Cleared = false;
  P().Firmware().ObserveCalls([&](const emu::ServiceCall &Call) {
    if (!Cleared && Call.Caller == Driver.Number()) {
      Cleared = true;
      P().Machine().SetInterruptsEnabled(false);
    }
  });
  ASSERT_EQ(Start(), EFI_SUCCESS);
  std::vector<std::string> Texts;
  for (const auto &Defect : Defects()) {
    EXPECT_EQ(Defect.Caller, Driver.Number()) << Defect.What;
    Texts.push_back(Defect.What);
  }
  EXPECT_THAT(Texts, ::testing::Contains(HasSubstr(
                         "called with interrupts off; they were on when the firmware entered the entry point")));
  EXPECT_THAT(Texts, ::testing::Contains("the entry point returned with interrupts off; they were on when it was entered"));
  ExpectDefects();
}

// An event's handle is never given to another event, so a closed event's
// handle is told from every open one.
struct StaleHandleCase {
  const char *Name;
  Service Id;
  std::function<EFI_STATUS(EFI_BOOT_SERVICES *Bs, EFI_EVENT Stale)> Use;
};

void PrintTo(const StaleHandleCase &Case, std::ostream *Out) { *Out << Case.Name; }

class StaleEventHandle : public FirmwareRules, public ::testing::WithParamInterface<StaleHandleCase> {};

int Notified;
VOID EFIAPI CountNotification(EFI_EVENT, VOID *) { Notified++; }

TEST_P(StaleEventHandle, ReachesNoNewerEventAndIsADefectNamingIt) {
  EFI_EVENT Closed;
  ASSERT_EQ(Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotification, nullptr, &Closed), EFI_SUCCESS);
  ASSERT_EQ(Bs()->CloseEvent(Closed), EFI_SUCCESS);
  // Newer events, as many as a heap would need to hand the old place out again.
  std::vector<EFI_EVENT> Newer(64);
  for (EFI_EVENT &Event : Newer) {
    ASSERT_EQ(Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotification, nullptr, &Event), EFI_SUCCESS);
    EXPECT_NE(Event, Closed);
  }
  Notified = 0;
  EXPECT_EQ(GetParam().Use(Bs(), Closed), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Notified, 0);
  const emu::Defect Found = OnlyDefect();
  EXPECT_EQ(Found.Id, GetParam().Id);
  EXPECT_THAT(Found.What, HasSubstr("event #1, closed before"));
  for (EFI_EVENT Event : Newer) {
    EXPECT_TRUE(P().Firmware().Events().IsOpen(Event));
    Bs()->CloseEvent(Event);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Services, StaleEventHandle,
    ::testing::Values(
        StaleHandleCase{"SignalEvent", Service::SignalEvent,
                        [](EFI_BOOT_SERVICES *Bs, EFI_EVENT Stale) { return Bs->SignalEvent(Stale); }},
        StaleHandleCase{"CloseEvent", Service::CloseEvent,
                        [](EFI_BOOT_SERVICES *Bs, EFI_EVENT Stale) { return Bs->CloseEvent(Stale); }},
        StaleHandleCase{"CheckEvent", Service::CheckEvent,
                        [](EFI_BOOT_SERVICES *Bs, EFI_EVENT Stale) { return Bs->CheckEvent(Stale); }},
        StaleHandleCase{"RegisterProtocolNotify", Service::RegisterProtocolNotify,
                        [](EFI_BOOT_SERVICES *Bs, EFI_EVENT Stale) {
                          VOID *Registration;
                          return Bs->RegisterProtocolNotify(&ProtocolA, Stale, &Registration);
                        }}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(FirmwareRules, AHandleNeverIssuedIsToldFromAClosedOne) {
  static int NotAnEvent;
  EXPECT_EQ(Bs()->SignalEvent(&NotAnEvent), EFI_INVALID_PARAMETER);
  EXPECT_THAT(OnlyDefect().What, HasSubstr("a handle that was never an event"));
}

}  // namespace
}  // namespace dpdtest
