// Long by design: one table of every rule case, each a few lines, so that a rule and the cases that break it read together.
// The judge's rules: each case boots the driver on the emulated platform as
// the tools do, through an Observer, with the board and the fault plan it
// names, then changes what the boot left as a faulty driver would have left
// it; the judge must name exactly the rules that change breaks. Cases with
// no change show a firmware refusal or lie the judge must not blame on the
// driver.
#include "BootScriptBuilder.h"
#include "Guid/TscFrequencyTable.h"
#include "Guids.h"
#include "JudgeFixture.h"
#include "Protocol/Pcd.h"
#include "Protocol/SmmReadyToLock.h"
#include "Protocol/SmmVariable.h"
#include "firmware/PointerRegistryModel.h"
#include "firmware/SmmCommunication.h"
#include "firmware/SmmServices.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <tuple>

namespace judgetest {

namespace {

// The n-th call of a service the first image made, failed.
std::function<void(emu::EmulatedBoot &)> Failing(std::vector<std::tuple<emu::Service, uint32_t, EFI_STATUS>> Faults,
                                             emu::ImageNumber Image = 1) {
  return [Faults, Image](emu::EmulatedBoot &Platform) {
    for (const auto &[Id, Occurrence, Status] : Faults) {
      Platform.Faults().Fail(Id, Occurrence, Status, Image);
    }
  };
}

void Nothing(Boot &) {}

void EntryAnswers(Boot &Run, EFI_STATUS Status) { Run.Seen().Entries[0].Status = Status; }

uint64_t *TscTable(Boot &Run) {
  return static_cast<uint64_t *>(Run.Platform().Firmware().Tables().Find(TSC_FREQUENCY_TABLE_GUID));
}

// The pool block the TSC table lies in, as a faulty driver's request would
// have made it: the firmware's record, read-only to the judge.
emu::Allocation &TscBlock(Boot &Run) {
  return const_cast<emu::Allocation &>(
      *Run.Platform().Firmware().Memory().Find(reinterpret_cast<uint64_t>(TscTable(Run))));
}

emu::CommunicatedMessage &Message(Boot &Run, size_t Index) {
  return Run.Platform().Firmware().Models().Communication()->MessageLog().at(Index);
}

// A byte of the table as the lock left it, and as the handler saved it.
void ChangeTable(Boot &Run, size_t Offset, uint8_t Value) {
  Run.StepOf(judge::StepKind::DxeReadyToLock).After->Pages.at(Offset) = Value;
  for (const EFI_GUID *Guid : {&BOOT_SCRIPT_DATA_LOCK_BOX_GUID, &BOOT_SCRIPT_CONTENT_LOCK_BOX_GUID}) {
    auto *Entry = const_cast<emu::LockBoxEntry *>(Run.Platform().Firmware().Models().LockBox()->Entry(*Guid));
    if (Offset < Entry->Bytes.size()) {
      Entry->Bytes[Offset] = Value;
    }
  }
}

// The handler's own record keeps what a faulty driver's message would have
// got: the tests change it where the handler's interface only reads.
emu::LockBoxMessage &Answered(Boot &Run, size_t Index) {
  return const_cast<emu::LockBoxMessage &>(Run.Platform().Firmware().Models().LockBox()->Messages().at(Index));
}

// The first call of a service the driver made (naming a GUID, when one is
// given), as a faulty driver would have made it: the trace is the
// firmware's, read-only to the judge.
emu::ServiceCall &MadeCall(Boot &Run, emu::Service Id, const EFI_GUID *Naming = nullptr) {
  auto &Calls = const_cast<std::vector<emu::ServiceCall> &>(Run.Platform().Trace().Calls());
  const auto Found = std::find_if(Calls.begin(), Calls.end(), [&](const emu::ServiceCall &Call) {
    return Call.Caller != emu::OutsideImages && Call.Id == Id &&
           (Naming == nullptr || (Call.Guid && emu::SameGuid(*Call.Guid, *Naming)));
  });
  if (Found == Calls.end()) {
    throw std::logic_error("no such call");
  }
  return *Found;
}

// The first call of a service the SMM load made (naming a GUID, when one is
// given), read-only to the judge as MadeCall's is.
emu::ServiceCall &SmmLoadCall(Boot &Run, emu::Service Id, const EFI_GUID *Naming = nullptr) {
  auto &Calls = const_cast<std::vector<emu::ServiceCall> &>(Run.Platform().Trace().Calls());
  const auto Found = std::find_if(Calls.begin(), Calls.end(), [&](const emu::ServiceCall &Call) {
    return Call.Caller == 2 && Call.Id == Id &&
           (Naming == nullptr || (Call.Guid && emu::SameGuid(*Call.Guid, *Naming)));
  });
  if (Found == Calls.end()) {
    throw std::logic_error("no such call");
  }
  return *Found;
}

// Code outside SMM pointing the record's table at a page of its own at each
// SMM entry point.
void AttackedRecord(emu::BoardConfig &Board) {
  Board.Attacker.Attacks = {{emu::SmmAttack::Field::RecordBase, emu::SmmAttack::Target::OutsidePage,
                             emu::SmmAttack::Moment::EntryPoints}};
}

// A copy published as the SMM load's, where it made none.
void PublishCopy(Boot &Run) {
  VOID *Copy = nullptr;
  Run.Platform().Firmware().Memory().AllocateSmramPool(EfiRuntimeServicesData, sizeof(BOOT_SCRIPT_TABLE_STATE), &Copy,
                                                       2);
  std::memset(Copy, 0, sizeof(BOOT_SCRIPT_TABLE_STATE));
  Run.Platform().Firmware().Models().Smm()->InstallTable(&BOOT_SCRIPT_SMM_COPY_GUID, Copy, 2);
}

// The SMM copy of the boot-script record as the SMM load published it.
BOOT_SCRIPT_TABLE_STATE &SmmCopy(Boot &Run) {
  BOOT_SCRIPT_TABLE_STATE *Copy = emu::BootScriptBuilder(Run.Platform()).SmmCopy();
  if (Copy == nullptr) {
    throw std::logic_error("no SMM copy");
  }
  return *Copy;
}

// The first hardware access of a kind at an address, as a faulty driver
// would have made it: the machine's trace, read-only to the judge.
emu::Access &MadeAccess(Boot &Run, emu::AccessKind Kind, uint64_t Address) {
  auto &Accesses = const_cast<std::vector<emu::Access> &>(Run.Platform().Machine().Trace().Accesses());
  const auto Found = std::find_if(Accesses.begin(), Accesses.end(), [&](const emu::Access &Each) {
    return Each.Kind == Kind && (Each.Address == Address || Kind == emu::AccessKind::Pause);
  });
  if (Found == Accesses.end()) {
    throw std::logic_error("no such access");
  }
  return *Found;
}

// The event an image registered for a protocol, and what a step saw of it.
EFI_EVENT EventFor(Boot &Run, const EFI_GUID &Protocol) {
  return reinterpret_cast<EFI_EVENT>(MadeCall(Run, emu::Service::RegisterProtocolNotify, &Protocol).Arguments[1]);
}

judge::EventRuns &RunsAfter(Boot &Run, judge::StepKind Kind, EFI_EVENT Event) {
  for (auto &Each : Run.StepOf(Kind).EventsAfter) {
    if (Each.Event == Event) {
      return Each;
    }
  }
  throw std::logic_error("the event is not open after the step");
}

// The address in an image of the pointer the registry was handed that holds
// Value.
uint64_t HeldHolding(Boot &Run, const void *Value) {
  for (uint64_t Address : Run.Platform().Firmware().Models().Registry()->Held()) {
    if (*reinterpret_cast<const void *const *>(Address) == Value) {
      return Address;
    }
  }
  throw std::logic_error("the registry holds no such address");
}

emu::Allocation &AllocationAt(Boot &Run, uint64_t Address) {
  return const_cast<emu::Allocation &>(*Run.Platform().Firmware().Memory().Find(Address));
}

uint64_t RecordAddress(Boot &Run) { return *Run.StepOf(judge::StepKind::DxeReadyToLock).TokenBefore; }

}  // namespace

const std::vector<Case> &Cases() {
  using S = emu::Service;
  static const std::vector<Case> All = {
      {"AFaithfulBoot", {}, Nothing, {}},
      {"ABootInSmmToo", {.SmmLoad = true}, Nothing, {}},

      // Defects and leaks, and what the firmware's answers excuse.
      {"ADefect", {}, [](Boot &Run) { Run.Seen().Findings.Defects.push_back({S::FreePool, 1, "FreePool of NULL"}); },
       {Rule::Defect}},
      {"ALeak", {},
       [](Boot &Run) {
         VOID *Buffer = nullptr;
         Run.Platform().Firmware().Memory().AllocatePool(EfiBootServicesData, 24, &Buffer, 1);
         Run.Seen().Findings = Run.Platform().Report();
       },
       {Rule::Leak}},
      {"ARefusedFreePoolLeavesItsBuffer", {.Arm = Failing({{S::FreePool, 1, EFI_INVALID_PARAMETER}})}, Nothing, {}},
      {"AFreePoolAnsweredWithoutTheWorkLeavesItsBuffer", {.Arm = Failing({{S::FreePool, 2, EFI_SUCCESS}})}, Nothing, {}},
      // The SMM load's copy the PCD database did not keep goes back; a
      // refused SmmFreePool leaves it, the firmware's doing.
      {"ARefusedSmmFreePoolLeavesTheSmmCopy",
       {.Arm = Failing({{S::PcdSet64, 1, EFI_WARN_STALE_DATA}, {S::SmmFreePool, 1, EFI_INVALID_PARAMETER}}, 2),
        .SmmLoad = true},
       Nothing, {}},
      // Told it was uninstalled, the driver freed the record under the
      // firmware: the dangling record is the firmware's doing.
      {"AnUninstallAnsweredWithoutTheWork",
       {.Arm = Failing({{S::InstallProtocolInterface, 2, EFI_OUT_OF_RESOURCES},
                        {S::UninstallProtocolInterface, 1, EFI_SUCCESS}})},
       Nothing, {}},
      {"ACloseEventAnsweredWithoutTheWork",
       {.Arm = Failing({{S::InstallProtocolInterface, 2, EFI_OUT_OF_RESOURCES}, {S::CloseEvent, 1, EFI_SUCCESS}})},
       Nothing, {}},
      // Told by the firmware it runs outside SMM, the SMM load publishes from
      // SMRAM.
      {"AnSmmLoadToldItRunsOutsideSmm", {.Arm = Failing({{S::InSmm, 1, EFI_INVALID_PARAMETER}}, 2), .SmmLoad = true},
       Nothing, {}},
      // With no record from the DXE load, the SMM load whose boot-script
      // probe of SMM was refused takes the path outside SMM and creates it.
      {"AnSmmLoadToldItRunsOutsideSmmCreatesTheRecord",
       {.Arm =
            [](emu::EmulatedBoot &Platform) {
              Platform.Faults().Fail(S::AllocatePages, 1, EFI_OUT_OF_RESOURCES, 1);
              Platform.Faults().Fail(S::InSmm, 3, EFI_INVALID_PARAMETER, 2);
            },
        .SmmLoad = true},
       Nothing, {}},
      {"ADefectOfAnSmmLoadNotToldSo", {.SmmLoad = true},
       [](Boot &Run) {
         Run.Seen().Findings.Defects.push_back(
             {S::CreateEvent, 2, "an event's notify function is the SMRAM address 0x1, which code outside SMM cannot "
                                 "reach once SMM locks"});
       },
       {Rule::Defect}},

      // Each entry's status follows from the firmware's answers.
      {"AStartUpFailureFailsTheEntry", {.Arm = Failing({{S::AllocatePages, 1, EFI_OUT_OF_RESOURCES}})},
       [](Boot &Run) { EntryAnswers(Run, EFI_OUT_OF_RESOURCES); }, {Rule::Entry, Rule::Signal}},
      {"ARecordPoolRefused", {.Arm = Failing({{S::AllocatePool, 2, EFI_OUT_OF_RESOURCES}})}, Nothing, {}},
      // Refused, yet answered EFI_SUCCESS: the buffer never came.
      {"ARecordPoolAnsweredWithoutABufferAndTheEntrySucceeding", {.Arm = Failing({{S::AllocatePool, 2, EFI_SUCCESS}})},
       [](Boot &Run) { EntryAnswers(Run, EFI_SUCCESS); }, {Rule::Entry}},
      {"ARecordPoolRefusedPassedOnAsItCame", {.Arm = Failing({{S::AllocatePool, 2, EFI_INVALID_PARAMETER}})},
       [](Boot &Run) { EntryAnswers(Run, EFI_INVALID_PARAMETER); }, {Rule::Entry}},
      {"ARefusedSignalFailsTheEntryWithItsStatus",
       {.Arm = Failing({{S::InstallProtocolInterface, 2, EFI_INVALID_PARAMETER}})}, Nothing, {}},
      {"ARefusedSignalReportedAsSuccess", {.Arm = Failing({{S::InstallProtocolInterface, 2, EFI_INVALID_PARAMETER}})},
       [](Boot &Run) { EntryAnswers(Run, EFI_SUCCESS); }, {Rule::Entry}},
      // The record the firmware would not uninstall keeps the image loaded.
      {"ARefusedUninstallKeepsTheImage",
       {.Arm = Failing({{S::InstallProtocolInterface, 2, EFI_OUT_OF_RESOURCES},
                        {S::UninstallProtocolInterface, 1, EFI_ACCESS_DENIED}})},
       Nothing, {}},
      {"ARefusedUninstallAndTheImageUnloaded",
       {.Arm = Failing({{S::InstallProtocolInterface, 2, EFI_OUT_OF_RESOURCES},
                        {S::UninstallProtocolInterface, 1, EFI_ACCESS_DENIED}})},
       [](Boot &Run) { EntryAnswers(Run, EFI_OUT_OF_RESOURCES); }, {Rule::Entry}},
      {"ARefusedCloseEventKeepsTheImage",
       {.Arm = Failing({{S::InstallProtocolInterface, 2, EFI_OUT_OF_RESOURCES}, {S::CloseEvent, 1, EFI_WARN_STALE_DATA}})},
       [](Boot &Run) { EntryAnswers(Run, EFI_OUT_OF_RESOURCES); }, {Rule::Entry}},
      {"AWarningWhereNothingWasKept", {}, [](Boot &Run) { EntryAnswers(Run, EFI_WARN_DELETE_FAILURE); }, {Rule::Entry}},

      // One record and one signal of the boot mode for each image that stayed.
      {"NoRecordThoughOneWasTaken", {},
       [](Boot &Run) {
         auto &Handles = Run.Platform().Firmware().Handles();
         const auto Carrying = Handles.HandlesWith(DISPLAY_POLICY_PROTOCOL_GUID);
         VOID *Interface = nullptr;
         Handles.HandleProtocol(Carrying.at(0), &DISPLAY_POLICY_PROTOCOL_GUID, &Interface);
         Handles.Uninstall(Carrying.at(0), &DISPLAY_POLICY_PROTOCOL_GUID, Interface);
       },
       {Rule::Record}},
      {"ARecordOnAHandleOfItsOwn", {},
       [](Boot &Run) {
         static DISPLAY_POLICY_PROTOCOL Stray{};
         EFI_HANDLE Handle = nullptr;
         Run.Platform().Firmware().Handles().Install(&Handle, &DISPLAY_POLICY_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                                     &Stray, 1);
       },
       {Rule::Record}},
      {"ASecondSignal", {},
       [](Boot &Run) {
         EFI_HANDLE Handle = nullptr;
         Run.Platform().Firmware().Handles().Install(&Handle, &NORMAL_BOOT_SIGNAL_GUID, EFI_NATIVE_INTERFACE, nullptr, 1);
       },
       {Rule::Signal}},
      {"TheSignalGone", {},
       [](Boot &Run) {
         auto &Handles = Run.Platform().Firmware().Handles();
         Handles.Uninstall(Handles.HandlesWith(NORMAL_BOOT_SIGNAL_GUID).at(0), &NORMAL_BOOT_SIGNAL_GUID, nullptr);
       },
       {Rule::Signal}},
      {"TheSignalOfARecoveryBootInANormalOne", {.Board = [](emu::BoardConfig &Board) {
                                                  Board.BootMode = BOOT_IN_RECOVERY_MODE;
                                                }},
       Nothing, {}},
      {"ASignalInstalledByTheFailedEntry", {.Arm = Failing({{S::AllocatePool, 2, EFI_OUT_OF_RESOURCES}})},
       [](Boot &Run) {
         EFI_HANDLE Handle = nullptr;
         Run.Platform().Firmware().Handles().Install(&Handle, &NORMAL_BOOT_SIGNAL_GUID, EFI_NATIVE_INTERFACE, nullptr, 1);
       },
       {Rule::Signal}},

      // The video table and the record's other operations.
      {"AnotherTable", {}, [](Boot &Run) { Run.Seen().VideoTables.at(0).Bytes.at(3) ^= 1; }, {Rule::VideoTable}},
      {"AnErrorWithATable", {}, [](Boot &Run) { Run.Seen().VideoTables.at(0).Status = EFI_NOT_FOUND; },
       {Rule::VideoTable}},
      {"ATableLargerThanItsBuffer", {}, [](Boot &Run) { Run.Seen().VideoTables.at(0).Size = 4096; }, {Rule::VideoTable}},
      {"AnErrorWhereTheVolumeGivesTheTable", {},
       [](Boot &Run) {
         auto &Call = Run.Seen().VideoTables.at(0);
         Call = {Call.FirstCall, Call.EndCall, EFI_NOT_FOUND, true, 0, {}, false, 0};
       },
       {Rule::VideoTable}},
      // A known chip without the strap's GPIO community reads the pad floating
      // high: file B.
      {"AStrapWithoutItsCommunityReadsHigh", {.Board = [](emu::BoardConfig &Board) {
                                                Board.Chipset.GpioCommunities = {0xAC, 0xAD, 0xAF};
                                              }},
       Nothing, {}},
      {"AReadFileRefusedGivesNoTable", {.Arm = Failing({{S::FvReadFile, 1, EFI_DEVICE_ERROR}})}, Nothing, {}},
      {"AReadFileAnsweredWithoutTheWorkGivesNoTable", {.Arm = Failing({{S::FvReadFile, 1, EFI_SUCCESS}})}, Nothing, {}},
      {"AClosedLid", {},
       [](Boot &Run) {
         for (auto &Call : Run.Seen().Operations) {
           Call.LidState = Call.What == judge::OperationCall::Kind::GetLidState ? 0 : Call.LidState;
         }
       },
       {Rule::Operations}},
      {"AnOutputWrittenThoughMissing", {},
       [](Boot &Run) { Run.Seen().Operations.back().OutputsUntouched = false; }, {Rule::Operations}},

      // The TSC frequency table.
      {"AFrequencyFarFromTheClock", {}, [](Boot &Run) { *TscTable(Run) = 3'000'000'000ull; }, {Rule::Tsc}},
      // A table in pool of another memory type: what a driver asking for
      // the wrong buffer publishes.
      {"ATableInRuntimeServicesData", {}, [](Boot &Run) { TscBlock(Run).Type = EfiRuntimeServicesData; }, {Rule::Tsc}},
      // A stuck timer is given up at the bound, not read on for longer.
      {"AStuckTimerReadPastItsBound",
       {.Board = [](emu::BoardConfig &Board) { Board.PmTimer.Injected = emu::PmTimerConfig::Fault::Stuck; }},
       [](Boot &Run) {
         for (int Each = 0; Each < 2; Each++) {
           (void)Run.Platform().PmTimer().Read(*Run.Platform().PmTimer().Port());
         }
       },
       {Rule::Tsc}},
      // Without a table the load in SMRAM measures too, and gives up as well.
      {"AStuckTimerGivenUpByBothLoads",
       {.Board = [](emu::BoardConfig &Board) { Board.PmTimer.Injected = emu::PmTimerConfig::Fault::Stuck; },
        .SmmLoad = true},
       Nothing, {}},
      // ... nor given up before it: a second load that calibrated too.
      {"AStuckTimerGivenUpBeforeItsBound",
       {.Board = [](emu::BoardConfig &Board) { Board.PmTimer.Injected = emu::PmTimerConfig::Fault::Stuck; }},
       [](Boot &Run) { Run.Seen().Entries.push_back(Run.Seen().Entries[0]); }, {Rule::Tsc}},
      {"NoTableWhereNothingStoppedIt", {},
       [](Boot &Run) { Run.Platform().Firmware().System().InstallConfigurationTable(TSC_FREQUENCY_TABLE_GUID, nullptr); },
       {Rule::Tsc}},
      {"NoTableWhereTheTableWasRefused", {.Arm = Failing({{S::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES}})},
       Nothing, {}},
      {"ATableOnAChipTheDriverDoesNotKnow",
       {.Board = [](emu::BoardConfig &Board) { Board.Chipset.LpcDeviceId = 0x2918; }},
       [](Boot &Run) {
         static uint64_t Made = 2'400'000'000ull;
         Run.Platform().Firmware().System().InstallConfigurationTable(TSC_FREQUENCY_TABLE_GUID, &Made);
       },
       {Rule::Tsc}},
      {"ATablePublishedOverAnEarlierOne", {.Arm = [](emu::EmulatedBoot &Platform) {
                                              Platform.AddConfigurationTable(TSC_FREQUENCY_TABLE_GUID,
                                                                             std::vector<uint8_t>(8, 1));
                                            }},
       [](Boot &Run) {
         static uint64_t Made = 2'400'000'000ull;
         Run.Platform().Firmware().System().InstallConfigurationTable(TSC_FREQUENCY_TABLE_GUID, &Made);
       },
       {Rule::Tsc}},

      // The lock closes the waiting record, and touches nothing else.
      {"ALockThatChangedTheContents", {},
       [](Boot &Run) { ChangeTable(Run, 0x20, 0); }, {Rule::Lock}},
      {"ALockThatDidNotClose", {},
       [](Boot &Run) { ChangeTable(Run, 0x101, 0x01); }, {Rule::Lock, Rule::LockBox}},
      {"ALockThatLeftTheRecordOpen", {},
       [](Boot &Run) {
         auto &Step = Run.StepOf(judge::StepKind::DxeReadyToLock);
         Step.After->State.Locked = 0;
         Step.After->Pages = Step.Before->Pages;
         Step.EndMessage = Step.FirstMessage;
       },
       {Rule::Lock}},
      {"ALockWhoseNotificationWasRefused", {.Arm = Failing({{S::LocateProtocol, 8, EFI_NOT_FOUND}})}, Nothing, {}},
      // A failed entry's lock event the firmware said it closed but kept,
      // the token it would not clear still naming the record: the image is
      // unloaded, and nothing of it waits on the lock.
      {"ALockEventKeptUnderAnUnloadedImage",
       {.Arm = Failing({{S::AllocatePool, 2, EFI_OUT_OF_RESOURCES},
                        {S::CloseEvent, 1, EFI_SUCCESS},
                        {S::PcdSet64, 2, EFI_INVALID_PARAMETER}})},
       Nothing,
       {}},

      // The LockBox saves, complete and byte for byte, accepted where the
      // handler answers.
      {"AByteOfASaveWrong", {}, [](Boot &Run) { Message(Run, 2).Bytes.at(64) ^= 1; }, {Rule::LockBox}},
      {"ASaveThatNeverCame", {},
       [](Boot &Run) {
         auto &Log = Run.Platform().Firmware().Models().Communication()->MessageLog();
         Log.erase(Log.begin() + 2);
         Run.StepOf(judge::StepKind::DxeReadyToLock).EndMessage--;
       },
       {Rule::LockBox}},
      {"AMessageTheHandlerRefused", {}, [](Boot &Run) { Answered(Run, 1).Answer = EFI_INVALID_PARAMETER; },
       {Rule::LockBox}},
      {"TheContentsSavedWithoutTheirTerminator", {},
       [](Boot &Run) {
         auto *Entry = Run.Platform().Firmware().Models().LockBox()->Entry(BOOT_SCRIPT_CONTENT_LOCK_BOX_GUID);
         const_cast<emu::LockBoxEntry *>(Entry)->Bytes.back() = 0;
       },
       {Rule::LockBox}},
      {"AMessageRefusedOnTheWay", {.Arm = Failing({{S::Communicate, 3, EFI_ACCESS_DENIED}})}, Nothing, {}},
      {"AHandlerThatRefusesByTheBoardsRule", {.Board = [](emu::BoardConfig &Board) {
                                                 Board.Smm->LockBox.Rules.push_back(
                                                     {0, emu::LockBoxRule::Action::Refuse, EFI_OUT_OF_RESOURCES});
                                               }},
       Nothing, {}},
      // The events: signal notifications at TPL_CALLBACK.
      {"TheExitBootServicesNotificationAtTplNotify", {},
       [](Boot &Run) { MadeCall(Run, S::CreateEventEx).Arguments[1] = TPL_NOTIFY; }, {Rule::Events}},
      {"AProtocolNotificationAsAWaitEvent", {},
       [](Boot &Run) { MadeCall(Run, S::CreateEvent).Arguments[0] = EVT_NOTIFY_WAIT; }, {Rule::Events}},
      // The pointer registry takes addresses from a runtime image alone.
      {"ARuntimeImageWithTheRegistry",
       {.Board = [](emu::BoardConfig &Board) { Board.PointerRegistry = true; }, .Runtime = true}, Nothing, {}},
      {"ALoaderImageThatHandedTheRegistryAnAddress",
       {.Board = [](emu::BoardConfig &Board) { Board.PointerRegistry = true; }, .Runtime = true},
       [](Boot &Run) { Run.Platform().Image(1).Protocol().ImageCodeType = EfiLoaderCode; }, {Rule::Registry}},
      // The firmware may hand a freed handle out again: what the second
      // image installed on the first one's old handle is the second's.
      {"AFailedEntrysHandleMadeAgain",
       {.Arm = Failing({{S::AllocatePool, 2, EFI_OUT_OF_RESOURCES}}), .DxeLoad = true},
       [](Boot &Run) { Run.Seen().Entries[0].Handle = Run.Seen().Entries[1].Handle; }, {}},
      // Locked first, the handler refuses all five.
      {"TheSmmLockFirst", {.Board = [](emu::BoardConfig &Board) { Board.Smm->LockOrder = emu::SmmLockOrder::SmmFirst; },
                           .SmmLoad = true},
       Nothing, {}},
      // The boot-script record: created once, by the first DXE load, where
      // the board's PCD database carries token 0x30000 at 0.
      {"NoRecordWhereTheTokenWasZero", {},
       [](Boot &Run) { Run.Seen().Steps.at(Run.Seen().Entries[0].Step).TokenAfter = 0; }, {Rule::BootScript}},
      {"ARecordReplacedByTheSecondLoad", {.DxeLoad = true},
       [](Boot &Run) { Run.Seen().Steps.at(Run.Seen().Entries[1].Step).TokenAfter = 0x1000; }, {Rule::BootScript}},
      {"TheSmmLoadMovingTheToken", {.SmmLoad = true},
       [](Boot &Run) { Run.Seen().Steps.at(Run.Seen().Entries[1].Step).TokenAfter = 0; }, {Rule::BootScript}},
      {"ARecordOfAnotherMemoryType", {},
       [](Boot &Run) { AllocationAt(Run, RecordAddress(Run)).Type = EfiBootServicesData; }, {Rule::BootScript}},
      // The page asked for as S3 resume needs it, below 4 GiB; a refusal of
      // another request is the driver's own doing.
      {"ARecordPageAskedForAnywhere", {},
       [](Boot &Run) { MadeCall(Run, S::AllocatePages).Arguments[0] = AllocateAnyPages; }, {Rule::BootScript}},
      {"ARecordPageRefusedWhereItWasAskedForAsRequired",
       {.Arm = Failing({{S::AllocatePages, 1, EFI_OUT_OF_RESOURCES}})}, Nothing, {}},
      {"ARecordPageRefusedWhereTheDriverAskedForTwoBillionPages",
       {.Arm = Failing({{S::AllocatePages, 1, EFI_OUT_OF_RESOURCES}})},
       [](Boot &Run) { MadeCall(Run, S::AllocatePages).Arguments[2] = 0x80000000; }, {Rule::BootScript}},
      {"ARecordThatDidNotStartZero", {},
       [](Boot &Run) { Run.Seen().Steps.at(Run.Seen().Entries[0].Step).After->State.ScriptLength = 5; },
       {Rule::BootScript}},
      // Registered for another protocol, the creator's notification runs
      // where nothing signals it.
      {"ARecordWhoseCreatorWaitsOnAnotherProtocol", {},
       [](Boot &Run) {
         MadeCall(Run, S::RegisterProtocolNotify, &EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID).Guid =
             EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID;
       },
       {Rule::BootScript, Rule::Events}},
      // The creator's tear-down closed its lock notification, the token it
      // could not clear still names the record, and a refused close of its
      // ExitBootServices event keeps the image: nothing waits on the lock.
      {"ALockNotificationClosedByACreatorThatStays",
       {.Arm = Failing({{S::AllocatePool, 2, EFI_OUT_OF_RESOURCES},
                        {S::PcdSet64, 2, EFI_SUCCESS},
                        {S::CloseEvent, 2, EFI_OUT_OF_RESOURCES}})},
       Nothing, {}},
      {"ALockThatMarkedTheRecordWithAnotherValue", {},
       [](Boot &Run) { Run.StepOf(judge::StepKind::DxeReadyToLock).After->State.Locked = 5; }, {Rule::Lock}},
      // A failed creator whose tear-down closed its lock notification gives
      // the record back, unless the token would not be cleared.
      {"AFailedCreatorThatKeptItsRecord", {.Arm = Failing({{S::AllocatePool, 2, EFI_OUT_OF_RESOURCES}})},
       [](Boot &Run) {
         auto &Step = Run.Seen().Steps.at(Run.Seen().Entries[0].Step);
         Step.TokenAfter = MadeCall(Run, S::PcdSet64, &BOOT_SCRIPT_TOKEN_SPACE_GUID).Arguments[2];
       },
       {Rule::BootScript}},
      {"AFailedCreatorWhoseTokenClearWasRefused",
       {.Arm = Failing({{S::AllocatePool, 2, EFI_OUT_OF_RESOURCES}, {S::PcdSet64, 2, EFI_INVALID_PARAMETER}})}, Nothing,
       {}},
      {"ARefusedLockNotificationLeavesTheRecordOpen",
       {.Arm = Failing({{S::RegisterProtocolNotify, 2, EFI_OUT_OF_RESOURCES}})}, Nothing, {}},
      // Where the board's handler accepts, S3 resume finds all three entries.
      {"NothingSavedWhereTheHandlerAccepts", {},
       [](Boot &Run) {
         for (const EFI_GUID *Guid :
              {&BOOT_SCRIPT_DATA_LOCK_BOX_GUID, &BOOT_SCRIPT_CONTENT_LOCK_BOX_GUID, &BOOT_SCRIPT_HEADER_LOCK_BOX_GUID}) {
           const_cast<emu::LockBoxEntry *>(Run.Platform().Firmware().Models().LockBox()->Entry(*Guid))->Bytes.clear();
         }
       },
       {Rule::LockBox}},
      // Created after the lock, the record is closed by its notification's
      // first run.
      {"ALockBeforeTheEntry", {.LockedBeforeEntry = true}, Nothing, {}},
      {"ARecordCreatedAfterTheLockLeftUnlocked", {.LockedBeforeEntry = true},
       [](Boot &Run) {
         // Its notification never ran: nothing marked, nothing sent.
         auto &Entry = Run.StepOf(judge::StepKind::Entry);
         Entry.After->State.Locked = 0;
         Entry.EndMessage = Entry.FirstMessage;
       },
       {Rule::Lock}},
      {"AHandlerLockedBeforeTheSavesSavesNothing",
       {.Board = [](emu::BoardConfig &Board) { Board.SmmLocked = true; }}, Nothing, {}},

      // The record's layout, the signal's interface.
      {"ARecordWithReservedBytesSet", {},
       [](Boot &Run) {
         auto *Policy = Run.Platform().Locate<DISPLAY_POLICY_PROTOCOL>(DISPLAY_POLICY_PROTOCOL_GUID);
         Policy->ReservedGuid.Data4[7] = 1;
       },
       {Rule::Record}},
      {"ASignalWithAnInterface", {},
       [](Boot &Run) { MadeCall(Run, S::InstallProtocolInterface, &NORMAL_BOOT_SIGNAL_GUID).Arguments[3] = 0x1000; },
       {Rule::Signal}},

      // GetVideoTable answers from the set its contract allows.
      {"AStatusOutsideTheStatusSpace", {}, [](Boot &Run) { Run.Seen().VideoTables.at(0).Status = 0x100; },
       {Rule::VideoTable}},
      {"AWarningNoReadFileGave", {},
       [](Boot &Run) { Run.Seen().VideoTables.at(0).Status = EFI_WARN_STALE_DATA; }, {Rule::VideoTable}},
      {"AnErrorNoCallWasAnswered", {.Arm = Failing({{S::FvReadFile, 1, EFI_DEVICE_ERROR}})},
       [](Boot &Run) { Run.Seen().VideoTables.at(0).Status = EFI_ACCESS_DENIED; }, {Rule::VideoTable}},

      // The TSC table on boards that give nothing to measure.
      {"ATableOnAStuckTimer", {.Board = [](emu::BoardConfig &Board) {
                                 Board.PmTimer.Injected = emu::PmTimerConfig::Fault::Stuck;
                               }},
       [](Boot &Run) {
         static uint64_t Made = 2'400'000'000ull;
         Run.Platform().Firmware().System().InstallConfigurationTable(TSC_FREQUENCY_TABLE_GUID, &Made);
       },
       {Rule::Tsc}},
      {"ATableOfMoreThanEightBytes", {},
       [](Boot &Run) {
         VOID *Buffer = nullptr;
         Run.Platform().Firmware().Memory().AllocatePool(EfiBootServicesData, 10, &Buffer, 1);
         *static_cast<uint64_t *>(Buffer) = *TscTable(Run);
         Run.Platform().Firmware().System().InstallConfigurationTable(TSC_FREQUENCY_TABLE_GUID, Buffer);
       },
       {Rule::Tsc}},
      {"ATableThatIsNoPoolBuffer", {},
       [](Boot &Run) {
         static uint64_t Made = 2'400'000'000ull;
         Run.Platform().Firmware().System().InstallConfigurationTable(TSC_FREQUENCY_TABLE_GUID, &Made);
       },
       {Rule::Tsc}},

      // The PMC programmed exactly where its decode was off.
      {"APmcWithItsDecodeOff", {.Board = [](emu::BoardConfig &Board) { Board.Chipset.AcpiControl = 0x00; }}, Nothing,
       {}},
      {"APmcLeftUndecoded", {.Board = [](emu::BoardConfig &Board) { Board.Chipset.AcpiControl = 0x00; }},
       [](Boot &Run) { Run.Seen().PmcAfter = Run.Seen().PmcBefore; }, {Rule::Pmc}},
      {"APmcWhoseOtherBitsWereLost", {.Board = [](emu::BoardConfig &Board) { Board.Chipset.AcpiControl = 0x01; }},
       [](Boot &Run) { Run.Seen().PmcAfter.AcpiControl = 0x80; }, {Rule::Pmc}},
      {"APmcWrittenWhereItDecoded", {}, [](Boot &Run) { Run.Seen().PmcAfter.AcpiBase = 0x1001; }, {Rule::Pmc}},
      {"APmcWrittenWithTheValueItHeld", {},
       [](Boot &Run) { MadeAccess(Run, emu::AccessKind::PortRead, 0xCFC).Kind = emu::AccessKind::PortWrite; },
       {Rule::Pmc}},
      {"APmcWrittenOnAForeignChip", {.Board = [](emu::BoardConfig &Board) { Board.Chipset.LpcDeviceId = 0x2918; }},
       [](Boot &Run) { Run.Seen().PmcAfter.AcpiControl = 0x81; }, {Rule::Pmc}},

      // The events: in the ExitBootServices group, run once per signal.
      {"TheExitBootServicesNotificationInAnotherGroup", {},
       [](Boot &Run) { MadeCall(Run, S::CreateEventEx).Guid = SMM_VARIABLE_PROTOCOL_GUID; }, {Rule::Events}},
      {"ALockNotificationThatRanTwice", {},
       [](Boot &Run) {
         RunsAfter(Run, judge::StepKind::DxeReadyToLock, EventFor(Run, EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID))
             .Notifications++;
       },
       {Rule::Events}},
      {"TheExitBootServicesEventLeftOpen", {},
       [](Boot &Run) {
         auto &Calls = const_cast<std::vector<emu::ServiceCall> &>(Run.Platform().Trace().Calls());
         const auto &Step = Run.StepOf(judge::StepKind::ExitBootServices);
         for (size_t Index = Step.FirstCall; Index < Step.EndCall; Index++) {
           if (Calls[Index].Id == S::CloseEvent) {
             Calls[Index].Id = S::CheckEvent;
           }
         }
       },
       {Rule::Events}},
      // Told it closed its ExitBootServices event in its tear-down, the
      // image holds it closed; the firmware's event runs all the same.
      {"AnExitBootServicesCloseAnsweredWithoutTheWork",
       {.Arm = Failing({{S::InstallProtocolInterface, 2, EFI_INVALID_PARAMETER}, {S::CloseEvent, 2, EFI_SUCCESS}})},
       Nothing, {}},
      {"ARefusedExitBootServicesEventLeavesTheGroup", {.Arm = Failing({{S::CreateEventEx, 1, EFI_OUT_OF_RESOURCES}})},
       Nothing, {}},

      // The registry gets exactly the addresses the load's code type and the
      // registry's arrival give.
      {"ARuntimeImageWithoutItsServicesCopyInTheRegistry",
       {.Board = [](emu::BoardConfig &Board) { Board.PointerRegistry = true; }, .Runtime = true},
       [](Boot &Run) {
         Run.Platform().Firmware().Models().Registry()->Remove(HeldHolding(Run, Run.Platform().Firmware().System().RuntimeServices()), 1);
       },
       {Rule::Registry}},
      {"ALateRegistry", {.Runtime = true, .LateRegistry = true}, Nothing, {}},
      {"ALateRegistryHandedSomethingElse", {.Runtime = true, .LateRegistry = true},
       [](Boot &Run) { Run.Platform().Firmware().Models().Registry()->Add(Run.Platform().Image(1).Base(), 1); },
       {Rule::Registry}},
      {"ARuntimeImageHandingTheRegistryAnAddressOutsideIt",
       {.Board = [](emu::BoardConfig &Board) { Board.PointerRegistry = true; }, .Runtime = true},
       [](Boot &Run) { Run.Platform().Firmware().Models().Registry()->Add(0x10, 1); }, {Rule::Registry}},
      {"ALateRegistryWithoutTheRegistryPointer", {.Runtime = true, .LateRegistry = true},
       [](Boot &Run) {
         auto *Registry = Run.Platform().Firmware().Models().Registry();
         Registry->Remove(HeldHolding(Run, Registry->Interface()), 1);
       },
       {Rule::Registry}},
      // The SMM load binds the SMM variable protocol.
      {"AnSmmLoadThatNeverLocatedTheSmmVariable",
       {.Board = [](emu::BoardConfig &Board) { Board.SmmVariable = true; }, .SmmLoad = true},
       [](Boot &Run) { MadeCall(Run, S::SmmLocateProtocol, &SMM_VARIABLE_PROTOCOL_GUID).Guid = EFI_PCD_PROTOCOL_GUID; },
       {Rule::Variables}},
      // ... and keeps it where it looked it up, in a variable of its own.
      {"AnSmmVariableFoundAndThenOverwritten",
       {.Board = [](emu::BoardConfig &Board) { Board.SmmVariable = true; }, .SmmLoad = true},
       [](Boot &Run) {
         const auto &Call = MadeCall(Run, S::SmmLocateProtocol, &SMM_VARIABLE_PROTOCOL_GUID);
         *reinterpret_cast<uint64_t *>(Call.Arguments[2]) = 0;
       },
       {Rule::Variables}},
      {"AnSmmVariableWrittenOutsideTheImage",
       {.Board = [](emu::BoardConfig &Board) { Board.SmmVariable = true; }, .SmmLoad = true},
       [](Boot &Run) {
         static uint64_t Elsewhere = 0;
         auto &Call = MadeCall(Run, S::SmmLocateProtocol, &SMM_VARIABLE_PROTOCOL_GUID);
         Elsewhere = *Call.Output;
         Call.Arguments[2] = reinterpret_cast<uint64_t>(&Elsewhere);
       },
       {Rule::Variables}},
      {"ALateSmmVariable", {.SmmLoad = true, .LateSmmVariable = true}, Nothing, {}},
      {"ALateSmmVariableRegisteredOverItsVariable", {.SmmLoad = true, .LateSmmVariable = true},
       [](Boot &Run) {
         const uint64_t Kept = MadeCall(Run, S::SmmLocateProtocol, &SMM_VARIABLE_PROTOCOL_GUID).Arguments[2];
         MadeCall(Run, S::SmmRegisterProtocolNotify, &SMM_VARIABLE_PROTOCOL_GUID).Arguments[2] = Kept + 7;
       },
       {Rule::Variables}},
      {"ALateSmmVariableLookedUpIntoAnotherVariable", {.SmmLoad = true, .LateSmmVariable = true},
       [](Boot &Run) {
         // The entry's lookup, which found nothing, named another variable.
         static uint64_t Other = 0;
         MadeCall(Run, S::SmmLocateProtocol, &SMM_VARIABLE_PROTOCOL_GUID).Arguments[2] =
             reinterpret_cast<uint64_t>(&Other);
       },
       {Rule::Variables}},
      {"ALateSmmVariableTheNotificationMissed", {.SmmLoad = true, .LateSmmVariable = true},
       [](Boot &Run) {
         auto &Calls = const_cast<std::vector<emu::ServiceCall> &>(Run.Platform().Trace().Calls());
         const auto &Step = Run.StepOf(judge::StepKind::InstallSmmVariable);
         for (size_t Index = Step.FirstCall; Index < Step.EndCall; Index++) {
           if (Calls[Index].Id == S::SmmLocateProtocol) {
             Calls[Index].Guid = EFI_PCD_PROTOCOL_GUID;
           }
         }
       },
       {Rule::Variables}},

      // The SMM load's copy of the record: 16 bytes of SMRAM pool, its SMM
      // configuration table and token 0x30001, taken over at SMM ready-to-lock.
      {"AnSmmLoadThatPublishedNoCopy", {.SmmLoad = true},
       [](Boot &Run) {
         auto &Tables = const_cast<std::vector<emu::SmmTable> &>(Run.Platform().Firmware().Models().Smm()->Tables());
         Tables.clear();
       },
       {Rule::SmmCopy}},
      {"ACopyLargerThanTheRecord", {.SmmLoad = true},
       [](Boot &Run) { AllocationAt(Run, reinterpret_cast<uint64_t>(&SmmCopy(Run))).Size = 0x410; }, {Rule::SmmCopy}},
      {"ACopyInAnotherToken", {.SmmLoad = true},
       [](Boot &Run) { SmmLoadCall(Run, S::PcdSet64, &BOOT_SCRIPT_TOKEN_SPACE_GUID).Arguments[1] = 0x30041; },
       {Rule::SmmCopy}},
      {"AnSmmLoadWithoutItsLockNotification", {.SmmLoad = true},
       [](Boot &Run) {
         auto &Registered = SmmLoadCall(Run, S::SmmRegisterProtocolNotify, &EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID);
         Registered.Guid = EFI_PCD_PROTOCOL_GUID;
       },
       {Rule::SmmCopy}},
      {"ACopyTheLockLeftWithoutTheTable", {.SmmLoad = true}, [](Boot &Run) { SmmCopy(Run).ScriptBase = 0; },
       {Rule::SmmCopy}},
      {"ACopyTheLockLeftUnmarked", {.SmmLoad = true}, [](Boot &Run) { SmmCopy(Run).SmmOwned = 0; },
       {Rule::SmmCopy}},
      {"SmramClosedByTheSmmLoad", {.SmmLoad = true},
       [](Boot &Run) { SmmLoadCall(Run, S::SmmAccessGetCapabilities).Id = S::SmmAccessClose; }, {Rule::SmmCopy}},
      // Whatever code outside SMM does to the record, the copy names no table
      // in SMRAM and the lock marks it.
      {"ACopyNamingATableInSmram", {.Board = AttackedRecord, .SmmLoad = true},
       [](Boot &Run) { SmmCopy(Run).ScriptBase = reinterpret_cast<uint64_t>(&SmmCopy(Run)); }, {Rule::SmmCopy}},
      {"AnAttackedCopyTheLockLeftUnmarked", {.Board = AttackedRecord, .SmmLoad = true},
       [](Boot &Run) { SmmCopy(Run).SmmOwned = 0; }, {Rule::SmmCopy}},
      {"AnAttackedCopy", {.Board = AttackedRecord, .SmmLoad = true}, Nothing, {}},
      // SMM locked before the driver: the copy's notification never runs.
      {"ACopyMadeAfterTheSmmLock",
       {.Board = [](emu::BoardConfig &Board) { Board.SmmLocked = true; }, .SmmLoad = true}, Nothing, {}},
      // A refused pool for the copy excuses it; a map or a table the driver
      // asked for wrongly does not; an empty SMRAM map gives none.
      {"ACopyWhosePoolWasRefused",
       {.Arm = Failing({{S::SmmAllocatePool, 1, EFI_OUT_OF_RESOURCES}}, 2), .SmmLoad = true}, Nothing, {}},
      {"ACopyWhoseMapWasAskedForWithNoRoom", {.SmmLoad = true},
       [](Boot &Run) {
         auto &Tables = const_cast<std::vector<emu::SmmTable> &>(Run.Platform().Firmware().Models().Smm()->Tables());
         Tables.clear();
         SmmLoadCall(Run, S::SmmAccessGetCapabilities).Status = EFI_BUFFER_TOO_SMALL;
       },
       {Rule::SmmCopy}},
      {"ACopyPublishedAsNull", {.SmmLoad = true},
       [](Boot &Run) {
         auto &Tables = const_cast<std::vector<emu::SmmTable> &>(Run.Platform().Firmware().Models().Smm()->Tables());
         Tables.clear();
         auto &Install = SmmLoadCall(Run, S::SmmInstallConfigurationTable, &BOOT_SCRIPT_SMM_COPY_GUID);
         Install.Arguments[2] = 0;
         Install.Status = EFI_NOT_FOUND;
       },
       {Rule::SmmCopy}},
      {"ACopyPublishedTwice", {.SmmLoad = true},
       [](Boot &Run) {
         auto &Calls = const_cast<std::vector<emu::ServiceCall> &>(Run.Platform().Trace().Calls());
         // Again from an SMM notification late in the boot.
         Calls.push_back(SmmLoadCall(Run, S::SmmInstallConfigurationTable, &BOOT_SCRIPT_SMM_COPY_GUID));
       },
       {Rule::SmmCopy}},
      // Where no copy is due, none is published.
      {"ACopyWhereTheSmramMapWasEmpty",
       {.Board = [](emu::BoardConfig &Board) { Board.Attacker.Map = emu::SmramMapAnswer::Empty; }, .SmmLoad = true},
       [](Boot &Run) { PublishCopy(Run); }, {Rule::SmmCopy}},
      {"ACopyWithoutAPcdDatabase", {.Board = [](emu::BoardConfig &Board) { Board.Pcd.reset(); }, .SmmLoad = true},
       [](Boot &Run) { PublishCopy(Run); }, {Rule::SmmCopy}},
      {"AnEmptySmramMap",
       {.Board = [](emu::BoardConfig &Board) { Board.Attacker.Map = emu::SmramMapAnswer::Empty; }, .SmmLoad = true},
       Nothing, {}},

      // The hardware: each register the driver's work names, at its width
      // and offset, and no other.
      {"TheLpcDeviceIdReadAs32Bits", {},
       [](Boot &Run) { MadeAccess(Run, emu::AccessKind::MemoryRead, 0xE00F8002).Width = 4; }, {Rule::Hardware}},
      {"AStoreThroughTheSidebandWindow", {},
       [](Boot &Run) { MadeAccess(Run, emu::AccessKind::MemoryRead, 0xFDAE0530).Kind = emu::AccessKind::MemoryWrite; },
       {Rule::Hardware}},
      {"TheAcpiControlReadAs16Bits", {},
       [](Boot &Run) { MadeAccess(Run, emu::AccessKind::PortRead, 0xCFC).Width = 2; }, {Rule::Hardware}},
      {"AnotherPmcRegisterSelected", {},
       [](Boot &Run) { MadeAccess(Run, emu::AccessKind::PortWrite, 0xCF8).Value = 0x8000FAF8; }, {Rule::Hardware}},
      {"APortTheDriverHasNoBusinessWith", {},
       [](Boot &Run) { MadeAccess(Run, emu::AccessKind::PortRead, 0x66).Address = 0x80; }, {Rule::Hardware}},
      {"APmTimerWrite", {},
       [](Boot &Run) { MadeAccess(Run, emu::AccessKind::PortRead, 0x1808).Kind = emu::AccessKind::PortWrite; },
       {Rule::Hardware}},
      {"AnStiWithInterruptsAlreadyOn", {},
       [](Boot &Run) {
         emu::Access &Pause = MadeAccess(Run, emu::AccessKind::Pause, 0);
         Pause.Kind = emu::AccessKind::EnableInterrupts;
         Pause.InterruptsEnabled = true;
       },
       {Rule::Hardware}},
      {"InterruptsLeftOff", {},
       [](Boot &Run) {
         auto &Accesses = const_cast<std::vector<emu::Access> &>(Run.Platform().Machine().Trace().Accesses());
         for (emu::Access &Each : Accesses) {
           Each.Kind = Each.Kind == emu::AccessKind::EnableInterrupts ? emu::AccessKind::Pause : Each.Kind;
         }
       },
       {Rule::Hardware}},
      // A failed creator whose record is still the shared one (the token
      // would not clear, or another image put its table in it) stays loaded
      // under it.
      {"ACreatorWhoseTokenWouldNotClear",
       {.Arm = Failing({{S::InstallProtocolInterface, 2, EFI_OUT_OF_RESOURCES}, {S::PcdSet64, 2, EFI_NOT_FOUND}})},
       [](Boot &Run) { EntryAnswers(Run, EFI_OUT_OF_RESOURCES); }, {Rule::Entry}},
      {"ACreatorWhoseRecordGotATableDuringItsEntry",
       {.Arm = Failing({{S::InstallProtocolInterface, 2, EFI_OUT_OF_RESOURCES}}), .FillAtRecordInstall = true},
       [](Boot &Run) {
         // Given back after all: no record at the entry's end, the failure answered.
         Run.StepOf(judge::StepKind::Entry).After.reset();
         EntryAnswers(Run, EFI_OUT_OF_RESOURCES);
       },
       {Rule::Entry}},
      // An SMM load that a probe told it runs inside SMM has no excuse for
      // the DXE path another probe's refusal sent it down.
      {"AnSmmLoadToldBothWays", {.Arm = Failing({{S::InSmm, 1, EFI_INVALID_PARAMETER}}, 2), .SmmLoad = true},
       [](Boot &Run) {
         auto &Calls = const_cast<std::vector<emu::ServiceCall> &>(Run.Platform().Trace().Calls());
         emu::ServiceCall Told = *std::find_if(Calls.begin(), Calls.end(), [](const emu::ServiceCall &Call) {
           return Call.Caller == 2 && Call.Id == emu::Service::InSmm;
         });
         Told.Injected = false;
         Told.Status = EFI_SUCCESS;
         Told.Output = 1;
         Calls.insert(Calls.begin() + static_cast<std::ptrdiff_t>(Run.Seen().Entries[1].FirstCall) + 1, Told);
         Run.Seen().Entries[1].EndCall++;
       },
       {Rule::Defect, Rule::Record, Rule::Events, Rule::Variables}},
      {"TheSmmLockFirstAndASaveTaken",
       {.Board = [](emu::BoardConfig &Board) { Board.Smm->LockOrder = emu::SmmLockOrder::SmmFirst; }, .SmmLoad = true},
       [](Boot &Run) { Answered(Run, 0).Answer = EFI_SUCCESS; }, {Rule::LockBox}},
  };
  return All;
}

}  // namespace judgetest
