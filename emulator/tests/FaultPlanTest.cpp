// The fault plan: which call it fails, counted how, and the statuses each
// service may be made to answer.
#include "BootFixture.h"
#include "DisplayPolicyProtocol.h"
#include "Guid/BootScriptTable.h"
#include "Guid/TscFrequencyTable.h"
#include "Guids.h"
#include "Protocol/Pcd.h"
#include "firmware/ServiceStatuses.h"
#include "fv/VolumeBuilder.h"

#include <gmock/gmock.h>

#include <algorithm>

namespace dpdtest {
namespace {

using emu::Service;
using ::testing::ElementsAre;

// Nothing in these tests leaves an interface installed under this GUID, so a LocateProtocol for it
// that no fault touches answers EFI_NOT_FOUND. It also names the raw file in the test volume and
// the event group given to CreateEventEx.
constexpr EFI_GUID ProtocolA = {0xA, 0, 0, {0}};

class FaultPlan : public BootTest {};

TEST_F(FaultPlan, CountsAndFailsOnlyTheChosenImagesCalls) {
  emu::LoadedImage &First = Load();
  // Both images are loaded before the fault is armed, because the fault is tied to the second
  // image's number. Neither runs until StartImage.
  emu::LoadedImage &Second = Load();
  // The second image's first pool allocation (its record: the first image's
  // calibration publishes the frequency before it runs).
  P().Faults().Fail(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES, Second.Number());
  // An allocation by no image. It raises the total but not the second image's own count, so it
  // must not use up the fault.
  VOID *Outside = nullptr;
  ASSERT_EQ(Bs()->AllocatePool(EfiBootServicesData, 8, &Outside), EFI_SUCCESS);
  EXPECT_EQ(P().StartImage(First), EFI_SUCCESS);
  EXPECT_EQ(P().StartImage(Second), EFI_OUT_OF_RESOURCES);
  // One call from outside, two by the first image and one by the second make four. The failed call
  // is counted like any other, which is why the second image's count is 1 and not 0.
  EXPECT_EQ(P().Faults().CallsOf(Service::AllocatePool), 4u);
  EXPECT_EQ(P().Faults().CallsOf(Service::AllocatePool, emu::OutsideImages), 1u);
  EXPECT_EQ(P().Faults().CallsOf(Service::AllocatePool, First.Number()), 2u);
  EXPECT_EQ(P().Faults().CallsOf(Service::AllocatePool, Second.Number()), 1u);
  std::vector<bool> Injected;
  // The trace keeps call order: the test's call, the first image's two, then the second image's.
  // Only the last may be marked as injected.
  for (const auto &Call : P().Trace().Of(Service::AllocatePool)) {
    Injected.push_back(Call.Injected);
  }
  EXPECT_THAT(Injected, ElementsAre(false, false, false, true));
  Bs()->FreePool(Outside);
}

// A PCD Get answers a value, not a status: a fault that lands on it, by
// name or as the n-th call, is counted and the Get still reads the token.
TEST_F(FaultPlan, AServiceWithoutAStatusStillDoesItsWork) {
  Boot();
  auto *Pcd = P().Locate<EFI_PCD_PROTOCOL>(EFI_PCD_PROTOCOL_GUID);
  ASSERT_NE(Pcd, nullptr);
  // A nonzero value is stored, so a Get that skipped its work and answered zero, or answered the
  // injected status, would not match it.
  ASSERT_EQ(Pcd->Set64(&BOOT_SCRIPT_TOKEN_SPACE_GUID, BOOT_SCRIPT_STATE_TOKEN, 0x1234000), EFI_SUCCESS);
  // Occurrences are counted from the start of the boot. The total of 2 checked below shows that
  // the boot itself made no Get64, so occurrence 1 is the first Get here.
  P().Faults().Fail(Service::PcdGet64, 1, EFI_DEVICE_ERROR);
  // With N calls made so far, the first Get is call N+1 and the second N+2, so this fault lands on
  // the second Get while the one above lands on the first.
  P().Faults().FailCall(P().Faults().Calls() + 2, EFI_DEVICE_ERROR);
  EXPECT_EQ(Pcd->Get64(&BOOT_SCRIPT_TOKEN_SPACE_GUID, BOOT_SCRIPT_STATE_TOKEN), 0x1234000u);
  EXPECT_EQ(Pcd->Get64(&BOOT_SCRIPT_TOKEN_SPACE_GUID, BOOT_SCRIPT_STATE_TOKEN), 0x1234000u);
  EXPECT_EQ(P().Faults().CallsOf(Service::PcdGet64), 2u);
  for (const auto &Call : P().Trace().Of(Service::PcdGet64)) {
    EXPECT_FALSE(Call.Injected);
  }
}

struct NthCallCase {
  const char *Name;
  // Counted from 1, not 0.
  uint32_t Occurrence;
  // True counts the driver's calls alone; false counts the calls of every caller, the test's
  // included.
  bool OwnCallsOnly;
};

class NthCall : public BootTest, public ::testing::WithParamInterface<NthCallCase> {};

// The n-th call whichever service it is: counted over the image's calls, or
// over every call of the boot (here the test's own call comes first).
TEST_P(NthCall, FailsThatCallAndNoOther) {
  emu::LoadedImage &Driver = Load();
  // Armed before the test's own LocateProtocol, so that call is number 1 of the whole-boot count.
  // The occurrences used are 2 or higher, so it must still get its ordinary EFI_NOT_FOUND.
  P().Faults().FailCall(GetParam().Occurrence, EFI_DEVICE_ERROR,
                        GetParam().OwnCallsOnly ? std::optional(Driver.Number()) : std::nullopt);
  VOID *Interface = nullptr;
  EXPECT_EQ(Bs()->LocateProtocol(&ProtocolA, nullptr, &Interface), EFI_NOT_FOUND);
  // The returned status is not checked, since the driver may pass the injected error on or carry
  // on without the failed call.
  Start();
  const auto &Calls = P().Trace().Calls();
  std::vector<size_t> Failed;
  // The position is worked out again from the trace, independently of the plan's own counters. For
  // SecondOfTheBoot, index 0 is the test's call and makes Counted 1; index 1 makes it 2 and must
  // be the injected one. For the driver's own count, other callers are skipped before Counted
  // moves.
  size_t Counted = 0;
  for (size_t Index = 0; Index < Calls.size(); Index++) {
    if (GetParam().OwnCallsOnly && Calls[Index].Caller != Driver.Number()) {
      continue;
    }
    Counted++;
    if (Calls[Index].Injected) {
      EXPECT_EQ(Calls[Index].Status, EFI_DEVICE_ERROR);
      Failed.push_back(Counted);
    }
  }
  EXPECT_THAT(Failed, ElementsAre(GetParam().Occurrence));
  ExpectDefects();  // whatever the failure leads to is the driver's business, not this test's
  // A driver cut short by the failure may leave blocks behind, so whatever leaks were reported are
  // declared as expected.
  for (const auto &Leak : P().Report().Leaks) {
    ExpectLeak(reinterpret_cast<void *>(Leak.Address));
  }
}

// The name of each case becomes part of the test's name, so names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Counts, NthCall,
                         ::testing::Values(NthCallCase{"SecondOfTheDriver", 2, true},
                                           NthCallCase{"FourthOfTheDriver", 4, true},
                                           NthCallCase{"SecondOfTheBoot", 2, false},
                                           NthCallCase{"FifthOfTheBoot", 5, false}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(FaultPlan, EveryServiceThatReturnsAStatusListsTheStatusesItMayAnswer) {
  // Those whose only listed status is EFI_SUCCESS.
  const std::vector<Service> SuccessOnly = {Service::SignalEvent, Service::CloseEvent, Service::Stall,
                                            Service::FvGetVolumeAttributes};
  // Walks the services by number, which relies on the enumerators running from 0 to ServiceCount -
  // 1 without gaps.
  for (size_t Index = 0; Index < emu::ServiceCount; Index++) {
    const auto Id = static_cast<Service>(Index);
    const auto Statuses = emu::ListedStatuses(Id);
    // True when the service is not one of the success-only ones above.
    const bool Listed = std::find(SuccessOnly.begin(), SuccessOnly.end(), Id) == SuccessOnly.end();
    // Checked both ways: a service that returns no status, or only success, must have an empty
    // list, and every other one must have at least one entry.
    EXPECT_EQ(!Statuses.empty(), emu::ReturnsStatus(Id) && Listed) << emu::NameOf(Id);
    for (EFI_STATUS Status : Statuses) {
      EXPECT_NE(Status, EFI_SUCCESS) << emu::NameOf(Id);
      EXPECT_THAT(emu::StatusName(Status), ::testing::StartsWith("EFI_")) << emu::NameOf(Id);
      // A name starting with EFI_STATUS would pass the check above, so it is ruled out separately.
      EXPECT_THAT(emu::StatusName(Status), ::testing::Not(::testing::StartsWith("EFI_STATUS")))
          << emu::NameOf(Id);
    }
  }
  // The warning a volume may answer with part of a file.
  EXPECT_THAT(std::vector<EFI_STATUS>(emu::ListedStatuses(Service::FvReadFile).begin(),
                                      emu::ListedStatuses(Service::FvReadFile).end()),
              ::testing::Contains(EFI_WARN_BUFFER_TOO_SMALL));
}

// A service the driver calls, made with good arguments by another driver.
struct ServiceCall {
  Service Id;
  // The call under test must be the last one traced, because the test looks for the injected mark
  // on the final entry. Any setup or cleanup around it therefore goes straight to the firmware's
  // models.
  std::function<EFI_STATUS(emu::EmulatedBoot &)> Call;
};

// Found by GoogleTest through the type's namespace, so a failing case is shown by its service's
// name instead of raw bytes.
void PrintTo(const ServiceCall &Case, std::ostream *Out) { *Out << emu::NameOf(Case.Id); }

class InjectedStatus : public BootTest, public ::testing::WithParamInterface<ServiceCall> {};

// An event of type EVT_NOTIFY_SIGNAL needs a notify function, so the creation cases pass this one
// to keep their arguments valid.
VOID EFIAPI Ignore(EFI_EVENT, VOID *) {}

// Each status the service lists comes back as the answer, and the service
// does nothing: nothing is allocated, installed or created.
TEST_P(InjectedStatus, EveryListedStatusComesBackAndNothingIsDone) {
  Boot();
  // Supplies the handle, protocol and file that the volume cases use. It is added before the loop
  // so that it is already part of each round's starting counts.
  P().AddFirmwareVolume(fv::BuildVolume({fv::RawFile(ProtocolA, {1, 2, 3})}));
  auto LiveAllocations = [this] {
    const auto Map = P().Firmware().Memory().Map();
    // Only live blocks are counted, as the map can also hold blocks that are no longer live.
    return std::count_if(Map.begin(), Map.end(), [](const emu::Allocation &Block) { return Block.Live; });
  };
  for (EFI_STATUS Status : emu::ListedStatuses(GetParam().Id)) {
    // Taken afresh for each status, so each round is compared with the state just before its own
    // call.
    const auto Allocations = LiveAllocations();
    const size_t Handles = P().Firmware().Handles().OrderedHandles().size();
    const size_t Events = P().Firmware().Events().Open().size();
    const size_t Tables = P().Firmware().Tables().Entries().size();
    // Aims at the very next call of this service. If it has been called 3 times, occurrence 4
    // fails; the next round then reads 4 and aims at 5.
    P().Faults().Fail(GetParam().Id, P().Faults().CallsOf(GetParam().Id) + 1, Status);
    EXPECT_EQ(GetParam().Call(P()), Status) << emu::StatusName(Status);
    EXPECT_TRUE(P().Trace().Calls().back().Injected);
    EXPECT_EQ(LiveAllocations(), Allocations);
    EXPECT_EQ(P().Firmware().Handles().OrderedHandles().size(), Handles);
    EXPECT_EQ(P().Firmware().Events().Open().size(), Events);
    EXPECT_EQ(P().Firmware().Tables().Entries().size(), Tables);
  }
}

// Only its address matters: it serves as a protocol interface and as a configuration table, and
// its value is not read here.
int Interface;

INSTANTIATE_TEST_SUITE_P(
    Services, InjectedStatus,
    ::testing::Values(
        ServiceCall{Service::AllocatePool,
                    [](emu::EmulatedBoot &P) {
                      VOID *Buffer = nullptr;
                      return P.BootServices()->AllocatePool(EfiBootServicesData, 8, &Buffer);
                    }},
        ServiceCall{Service::FreePool,
                    [](emu::EmulatedBoot &P) {
                      VOID *Buffer = nullptr;
                      // Allocated from the memory model directly, so FreePool is the only boot
                      // service this case calls.
                      P.Firmware().Memory().AllocatePool(EfiBootServicesData, 8, &Buffer, emu::OutsideImages);
                      const EFI_STATUS Status = P.BootServices()->FreePool(Buffer);
                      // The injected FreePool did nothing, so the block is still live. Without
                      // this release the live count would end one too high, and a release through
                      // the boot services would become the last traced call, with no injected
                      // mark.
                      P.Firmware().Memory().FreePool(Buffer);
                      return Status;
                    }},
        ServiceCall{Service::AllocatePages,
                    [](emu::EmulatedBoot &P) {
                      EFI_PHYSICAL_ADDRESS Pages = 0;
                      return P.BootServices()->AllocatePages(AllocateAnyPages, EfiACPIMemoryNVS, 1, &Pages);
                    }},
        ServiceCall{Service::InstallProtocolInterface,
                    [](emu::EmulatedBoot &P) {
                      // A null handle asks for a new one, so an installation that went through
                      // would show in the handle count.
                      EFI_HANDLE Handle = nullptr;
                      return P.BootServices()->InstallProtocolInterface(&Handle, &ProtocolA, EFI_NATIVE_INTERFACE,
                                                                        &Interface);
                    }},
        ServiceCall{Service::UninstallProtocolInterface,
                    [](emu::EmulatedBoot &P) {
                      EFI_HANDLE Handle = P.FirmwareVolumeHandles()[0];
                      // Uninstalling needs the very interface pointer that was installed, so it is
                      // fetched from the volume on that handle.
                      return P.BootServices()->UninstallProtocolInterface(
                          Handle, &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, P.FirmwareVolumeOn(Handle)->Interface());
                    }},
        ServiceCall{Service::HandleProtocol,
                    [](emu::EmulatedBoot &P) {
                      VOID *Found = nullptr;
                      return P.BootServices()->HandleProtocol(P.FirmwareVolumeHandles()[0],
                                                              &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &Found);
                    }},
        ServiceCall{Service::LocateHandleBuffer,
                    [](emu::EmulatedBoot &P) {
                      UINTN Count = 0;
                      // On success the service allocates this buffer for its caller, which the
                      // live allocation count would reveal.
                      EFI_HANDLE *Buffer = nullptr;
                      return P.BootServices()->LocateHandleBuffer(ByProtocol, &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID,
                                                                  nullptr, &Count, &Buffer);
                    }},
        ServiceCall{Service::LocateProtocol,
                    [](emu::EmulatedBoot &P) {
                      VOID *Found = nullptr;
                      return P.BootServices()->LocateProtocol(&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, nullptr, &Found);
                    }},
        ServiceCall{Service::InstallConfigurationTable,
                    [](emu::EmulatedBoot &P) {
                      return P.BootServices()->InstallConfigurationTable(&TSC_FREQUENCY_TABLE_GUID, &Interface);
                    }},
        ServiceCall{Service::CreateEvent,
                    [](emu::EmulatedBoot &P) {
                      EFI_EVENT Event = nullptr;
                      return P.BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Ignore, nullptr, &Event);
                    }},
        ServiceCall{Service::CreateEventEx,
                    [](emu::EmulatedBoot &P) {
                      EFI_EVENT Event = nullptr;
                      return P.BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Ignore, nullptr,
                                                             &ProtocolA, &Event);
                    }},
        // A service the platform does not offer answers what it is made to.
        ServiceCall{Service::GetMemoryMap,
                    [](emu::EmulatedBoot &P) {
                      // A zero size with no map buffer is the usual way to ask how large the map
                      // is.
                      UINTN Size = 0;
                      UINTN Key = 0;
                      UINTN DescriptorSize = 0;
                      UINT32 Version = 0;
                      return P.BootServices()->GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version);
                    }},
        ServiceCall{Service::FvReadFile,
                    [](emu::EmulatedBoot &P) {
                      EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = P.FirmwareVolumeOn(P.FirmwareVolumeHandles()[0])->Interface();
                      // A null buffer asks ReadFile to allocate one, so a read that was really
                      // carried out would raise the live allocation count.
                      VOID *Buffer = nullptr;
                      UINTN Size = 0;
                      EFI_FV_FILETYPE Type;
                      EFI_FV_FILE_ATTRIBUTES Attributes;
                      UINT32 Authentication;
                      return Fv->ReadFile(Fv, &ProtocolA, &Buffer, &Size, &Type, &Attributes, &Authentication);
                    }}),
    [](const auto &Info) { return std::string(emu::NameOf(Info.param.Id)); });

}  // namespace
}  // namespace dpdtest
