// The emulated firmware's services, where a fault of theirs would hide a
// fault of the driver's. Called from outside every image, as another driver.
#include "BootFixture.h"
#include "Crc32.h"
#include "Guids.h"
#include "Guid/EventGroup.h"
#include "Guid/HobList.h"
#include "Protocol/DevicePath.h"
#include "Protocol/LoadedImage.h"
#include "firmware/PageArena.h"

#include <gmock/gmock.h>

#include <algorithm>

#include <cstring>

namespace dpdtest {
namespace {

using emu::Service;
using ::testing::ElementsAre;

// Calls the boot services table the way a driver would and checks three things: the status
// returned, what was written to the caller's outputs, and what the emulator recorded. A test
// reaches the services through Bs() and the emulator's own records (defects, leaks, trace, memory
// map) through P(), after the fixture has booted a board. Misuse must give an error status and a
// recorded defect, while an ordinary refusal, such as an absent protocol or too large a request,
// gives a status alone. The event tests share the globals Order and OrderCount, so they set the
// count back to zero before signalling anything.
constexpr EFI_GUID ProtocolA = {0xA, 0, 0, {0}};
constexpr EFI_GUID ProtocolB = {0xB, 0, 0, {0}};
// Joins events into a group. It has to differ from the firmware's own group GUIDs, or signalling
// it would reach events the test did not create.
constexpr EFI_GUID GroupG = {0x6, 0, 0, {1}};

// Boots a default board before each test, so handles, events and tables made by one test are gone
// in the next. The aliases further down (HandleDatabase, Events and so on) are this same class:
// TEST_F takes the suite's name from the alias, which groups the results without further fixtures.
class Services : public BootTest {
 protected:
  void SetUp() override { Boot(); }
};

using HandleDatabase = Services;

// The slot is both input and output: null asks for a new handle, which is written back, and a
// handle already there gets the protocol added to it.
TEST_F(HandleDatabase, ANullSlotMakesANewHandleAndAFilledSlotJoinsIt) {
  int InterfaceA, InterfaceB;
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Bs()->InstallProtocolInterface(&Handle, &ProtocolA, EFI_NATIVE_INTERFACE, &InterfaceA), EFI_SUCCESS);
  ASSERT_NE(Handle, nullptr);
  // A copy goes in, so that a service that wrongly made a new handle would change Same and leave
  // Handle to compare with.
  EFI_HANDLE Same = Handle;
  ASSERT_EQ(Bs()->InstallProtocolInterface(&Same, &ProtocolB, EFI_NATIVE_INTERFACE, &InterfaceB), EFI_SUCCESS);
  EXPECT_EQ(Same, Handle);
  VOID *Found = nullptr;
  EXPECT_EQ(Bs()->HandleProtocol(Handle, &ProtocolB, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, &InterfaceB);
  // A second interface for a protocol the handle carries is refused.
  EXPECT_EQ(Bs()->InstallProtocolInterface(&Same, &ProtocolA, EFI_NATIVE_INTERFACE, &InterfaceB), EFI_INVALID_PARAMETER);
  // The refused installation must not have replaced the interface already there.
  EXPECT_EQ(Bs()->HandleProtocol(Handle, &ProtocolA, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, &InterfaceA);
  // Installing a protocol twice is refused but is no defect, unlike the calls of BrokenRule below.
  EXPECT_TRUE(P().Report().Defects.empty());
}

// The null interface is deliberate: a handle may carry a protocol without one. The handle is
// therefore valid, and the status is about ProtocolB alone.
TEST_F(HandleDatabase, HandleProtocolForAnAbsentProtocolIsUnsupported) {
  EFI_HANDLE Handle = nullptr;
  Bs()->InstallProtocolInterface(&Handle, &ProtocolA, EFI_NATIVE_INTERFACE, nullptr);
  // Starts non-null, so that the check below shows the service cleared the output.
  VOID *Found = reinterpret_cast<VOID *>(1);
  EXPECT_EQ(Bs()->HandleProtocol(Handle, &ProtocolB, &Found), EFI_UNSUPPORTED);
  EXPECT_EQ(Found, nullptr);
}

// One misuse of a service. Call may make valid calls first to set the scene, and returns the
// status of the last one, which is compared with Expected. Name becomes part of the test's name,
// so it must be unique and made of letters and digits.
struct RuleCase {
  const char *Name;
  std::function<EFI_STATUS(EFI_BOOT_SERVICES *)> Call;
  EFI_STATUS Expected;
};

// Takes WithParamInterface rather than TestWithParam because Services already derives from the
// test class, and a second such base would be ambiguous.
class BrokenRule : public Services, public ::testing::WithParamInterface<RuleCase> {};

// Exactly one defect is expected, so the valid calls a case makes on its way must add none. The
// caller is OutsideImages because the call comes from the test's own code, which belongs to no
// loaded image.
TEST_P(BrokenRule, IsRefusedAndRecordedAsADefect) {
  EXPECT_EQ(GetParam().Call(Bs()), GetParam().Expected);
  const auto Findings = P().Report();
  ASSERT_EQ(Findings.Defects.size(), 1u);
  EXPECT_EQ(Findings.Defects[0].Caller, emu::OutsideImages);
  ExpectDefects();
}

// Its address stands for a pointer the firmware never gave out: a foreign handle in the cases
// below, and elsewhere a marker that shows whether an output was written.
int NotAHandle;
// A valid notify function that does nothing, so that a case passing it is refused for its other
// arguments.
VOID EFIAPI Ignore(EFI_EVENT, VOID *) {}

INSTANTIATE_TEST_SUITE_P(
    Calls, BrokenRule,
    ::testing::Values(
        RuleCase{"InstallWithoutASlot",
                 [](EFI_BOOT_SERVICES *Bs) { return Bs->InstallProtocolInterface(nullptr, &ProtocolA, EFI_NATIVE_INTERFACE, nullptr); },
                 EFI_INVALID_PARAMETER},
        RuleCase{"InstallOntoAForeignPointer",
                 [](EFI_BOOT_SERVICES *Bs) {
                   // The slot is filled, so the service must take it as an existing handle and
                   // check it, not make a new one.
                   EFI_HANDLE Handle = &NotAHandle;
                   return Bs->InstallProtocolInterface(&Handle, &ProtocolA, EFI_NATIVE_INTERFACE, nullptr);
                 },
                 EFI_INVALID_PARAMETER},
        RuleCase{"HandleProtocolOnAForeignPointer",
                 [](EFI_BOOT_SERVICES *Bs) {
                   VOID *Found;
                   return Bs->HandleProtocol(&NotAHandle, &ProtocolA, &Found);
                 },
                 EFI_INVALID_PARAMETER},
        RuleCase{"LocateProtocolWithoutAnOutput",
                 [](EFI_BOOT_SERVICES *Bs) { return Bs->LocateProtocol(&ProtocolA, nullptr, nullptr); },
                 EFI_INVALID_PARAMETER},
        RuleCase{"LocateHandleBufferWithoutACount",
                 [](EFI_BOOT_SERVICES *Bs) {
                   EFI_HANDLE *Buffer;
                   return Bs->LocateHandleBuffer(ByProtocol, &ProtocolA, nullptr, nullptr, &Buffer);
                 },
                 EFI_INVALID_PARAMETER},
        RuleCase{"FreePoolOfStackMemory",
                 [](EFI_BOOT_SERVICES *Bs) {
                   int Local;
                   return Bs->FreePool(&Local);
                 },
                 EFI_INVALID_PARAMETER},
        RuleCase{"FreePoolTwice",
                 [](EFI_BOOT_SERVICES *Bs) {
                   VOID *Block;
                   Bs->AllocatePool(EfiBootServicesData, 8, &Block);
                   // This first free is valid and must leave no defect; the second one is what the
                   // case counts.
                   Bs->FreePool(Block);
                   return Bs->FreePool(Block);
                 },
                 EFI_INVALID_PARAMETER},
        RuleCase{"AllocatePoolOfAReservedType",
                 [](EFI_BOOT_SERVICES *Bs) {
                   VOID *Block;
                   // 0x1000 lies above the memory types UEFI defines and below 0x70000000, where
                   // the range for OEM types begins.
                   return Bs->AllocatePool(static_cast<EFI_MEMORY_TYPE>(0x1000), 8, &Block);
                 },
                 EFI_INVALID_PARAMETER},
        RuleCase{"CloseEventTwice",
                 [](EFI_BOOT_SERVICES *Bs) {
                   EFI_EVENT Event;
                   // Type 0 is a plain event with no notification, so the null function and the
                   // level of 0 are accepted here.
                   Bs->CreateEvent(0, 0, nullptr, nullptr, &Event);
                   Bs->CloseEvent(Event);
                   return Bs->CloseEvent(Event);
                 },
                 EFI_INVALID_PARAMETER},
        RuleCase{"SignalNull", [](EFI_BOOT_SERVICES *Bs) { return Bs->SignalEvent(nullptr); }, EFI_INVALID_PARAMETER},
        RuleCase{"NotifyEventWithoutAFunction",
                 [](EFI_BOOT_SERVICES *Bs) {
                   EFI_EVENT Event;
                   // EVT_NOTIFY_SIGNAL promises a call when the event is signalled, so a null
                   // function cannot be accepted.
                   return Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, nullptr, nullptr, &Event);
                 },
                 EFI_INVALID_PARAMETER},
        RuleCase{"NotifyAtApplicationLevel",
                 [](EFI_BOOT_SERVICES *Bs) {
                   EFI_EVENT Event;
                   // A notification runs when its level is above the current one. TPL_APPLICATION
                   // is the lowest level, so a notify at that level could never interrupt
                   // anything.
                   return Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_APPLICATION, Ignore, nullptr, &Event);
                 },
                 EFI_INVALID_PARAMETER},
        RuleCase{"ExitBootServicesTypeWithAGroup",
                 [](EFI_BOOT_SERVICES *Bs) {
                   EFI_EVENT Event;
                   // The event type already stands for the exit-boot-services group, so naming a
                   // group as well contradicts it.
                   return Bs->CreateEventEx(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, Ignore, nullptr, &GroupG, &Event);
                 },
                 EFI_INVALID_PARAMETER},
        RuleCase{"RegisterNotifyWithAClosedEvent",
                 [](EFI_BOOT_SERVICES *Bs) {
                   EFI_EVENT Event;
                   VOID *Registration;
                   Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Ignore, nullptr, &Event);
                   Bs->CloseEvent(Event);
                   // The event was valid until it was closed, so the service has to check that it
                   // is still open, not just that the pointer is non-null.
                   return Bs->RegisterProtocolNotify(&ProtocolA, Event, &Registration);
                 },
                 EFI_INVALID_PARAMETER},
        RuleCase{"ConfigurationTableWithoutAGuid",
                 [](EFI_BOOT_SERVICES *Bs) { return Bs->InstallConfigurationTable(nullptr, &NotAHandle); },
                 EFI_INVALID_PARAMETER}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// Handles with only ProtocolB are made between the wanted ones, so a service that ignored the
// filter would list six handles or more instead of three.
TEST_F(HandleDatabase, LocateHandleBufferListsInInstallationOrderInPoolTheCallerFrees) {
  EFI_HANDLE Handles[3] = {};
  for (EFI_HANDLE &Handle : Handles) {
    EFI_HANDLE Unrelated = nullptr;
    Bs()->InstallProtocolInterface(&Unrelated, &ProtocolB, EFI_NATIVE_INTERFACE, nullptr);
    Bs()->InstallProtocolInterface(&Handle, &ProtocolA, EFI_NATIVE_INTERFACE, nullptr);
  }
  UINTN Count = 0;
  EFI_HANDLE *Buffer = nullptr;
  ASSERT_EQ(Bs()->LocateHandleBuffer(ByProtocol, &ProtocolA, nullptr, &Count, &Buffer), EFI_SUCCESS);
  ASSERT_EQ(Count, 3u);
  EXPECT_THAT(std::vector<EFI_HANDLE>(Buffer, Buffer + Count), ElementsAre(Handles[0], Handles[1], Handles[2]));
  // The buffer must be a block the memory services know, of boot services data, since the caller
  // hands it back through FreePool.
  const emu::Allocation *Block = P().Firmware().Memory().Find(reinterpret_cast<uint64_t>(Buffer));
  ASSERT_NE(Block, nullptr);
  EXPECT_EQ(Block->Type, EfiBootServicesData);
  EXPECT_EQ(Bs()->FreePool(Buffer), EFI_SUCCESS);
}

TEST_F(HandleDatabase, LocateHandleBufferFindsNothingForAnUninstalledProtocol) {
  // Both outputs start with values that are not the answer, so an untouched output fails the
  // checks below: not found must give 0 and null.
  UINTN Count = 7;
  EFI_HANDLE *Buffer = reinterpret_cast<EFI_HANDLE *>(&NotAHandle);
  EXPECT_EQ(Bs()->LocateHandleBuffer(ByProtocol, &ProtocolA, nullptr, &Count, &Buffer), EFI_NOT_FOUND);
  EXPECT_EQ(Count, 0u);
  EXPECT_EQ(Buffer, nullptr);
}

TEST_F(HandleDatabase, LocateProtocolGivesTheFirstInterfaceOrNull) {
  int First, Second;
  // Starts non-null to show that a failed search clears it; the successful search below then has
  // to write &First again.
  VOID *Found = &First;
  EXPECT_EQ(Bs()->LocateProtocol(&ProtocolA, nullptr, &Found), EFI_NOT_FOUND);
  EXPECT_EQ(Found, nullptr);
  EFI_HANDLE One = nullptr, Two = nullptr;
  Bs()->InstallProtocolInterface(&One, &ProtocolA, EFI_NATIVE_INTERFACE, &First);
  Bs()->InstallProtocolInterface(&Two, &ProtocolA, EFI_NATIVE_INTERFACE, &Second);
  EXPECT_EQ(Bs()->LocateProtocol(&ProtocolA, nullptr, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, &First);
}

// The code and data types given to Load must appear in the protocol, as must the address the image
// was really loaded at.
TEST_F(HandleDatabase, ImagesCarryTheirLoadedImageProtocol) {
  emu::LoadedImage &Loaded = Load({EfiRuntimeServicesCode, EfiRuntimeServicesData});
  VOID *Found = nullptr;
  ASSERT_EQ(Bs()->HandleProtocol(Loaded.Handle(), &EFI_LOADED_IMAGE_PROTOCOL_GUID, &Found), EFI_SUCCESS);
  auto *Protocol = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Found);
  EXPECT_EQ(Protocol->ImageCodeType, EfiRuntimeServicesCode);
  EXPECT_EQ(Protocol->ImageDataType, EfiRuntimeServicesData);
  EXPECT_EQ(Protocol->SystemTable, P().SystemTable());
  EXPECT_EQ(reinterpret_cast<uint64_t>(Protocol->ImageBase), Loaded.Base());
  EXPECT_EQ(Protocol->Unload, nullptr);
}

TEST_F(HandleDatabase, AnImageFromNoVolumeHasEmptyDevicePathsAndNoDevice) {
  emu::LoadedImage &Loaded = Load();
  const EFI_LOADED_IMAGE_PROTOCOL &Protocol = Loaded.Protocol();
  EXPECT_EQ(Protocol.DeviceHandle, nullptr);
  VOID *Found = nullptr;
  ASSERT_EQ(Bs()->HandleProtocol(Loaded.Handle(), &EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID, &Found), EFI_SUCCESS);
  // Checks the path in the loaded image protocol and the one installed on the handle alike. An
  // empty path is not a null pointer but a lone end node of 4 bytes, so code that walks it stops
  // at once.
  for (const VOID *Path : {static_cast<const VOID *>(Protocol.FilePath), static_cast<const VOID *>(Found)}) {
    ASSERT_NE(Path, nullptr);
    const auto *Node = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path);
    EXPECT_TRUE(IsDevicePathEnd(Node));
    EXPECT_EQ(DevicePathNodeLength(Node), sizeof(EFI_DEVICE_PATH_PROTOCOL));
  }
}

using Events = Services;

// The contexts of the notifies in the order they ran. These are globals because a notify gets no
// more than its event and one pointer; a test may cause at most eight records.
int Order[8];
int OrderCount;
// The context is a small integer carried in the pointer, so it is converted back and never
// dereferenced.
VOID EFIAPI RecordContext(EFI_EVENT, VOID *Context) { Order[OrderCount++] = static_cast<int>(reinterpret_cast<intptr_t>(Context)); }

// The test runs at TPL_APPLICATION, below TPL_CALLBACK, so the notify must have finished by the
// time SignalEvent returns.
TEST_F(Events, ANotifyRunsInsideSignalEventWhenTheCallerIsBelowItsLevel) {
  OrderCount = 0;
  EFI_EVENT Event;
  ASSERT_EQ(Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordContext, reinterpret_cast<VOID *>(1), &Event),
            EFI_SUCCESS);
  EXPECT_EQ(Bs()->SignalEvent(Event), EFI_SUCCESS);
  EXPECT_EQ(OrderCount, 1);
}

// At TPL_NOTIFY neither event may run, since a notify needs a level above the current one and an
// equal level is not enough. Signalled in the order 1, 2, 1, they run on RestoreTPL as 2, 1: the
// higher level first, and the repeated signal merged with the one still waiting.
TEST_F(Events, RaisedAboveItsLevelANotifyWaitsForRestoreAndHigherLevelsGoFirst) {
  OrderCount = 0;
  EFI_EVENT Callback, Notify;
  Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordContext, reinterpret_cast<VOID *>(1), &Callback);
  Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, RecordContext, reinterpret_cast<VOID *>(2), &Notify);
  const EFI_TPL Old = Bs()->RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(Old, static_cast<EFI_TPL>(TPL_APPLICATION));
  Bs()->SignalEvent(Callback);
  Bs()->SignalEvent(Notify);
  Bs()->SignalEvent(Callback);  // already queued: runs once
  EXPECT_EQ(OrderCount, 0);
  Bs()->RestoreTPL(Old);
  ASSERT_EQ(OrderCount, 2);
  EXPECT_EQ(Order[0], 2);
  EXPECT_EQ(Order[1], 1);
}

TEST_F(Events, SignallingOneMemberSignalsTheWholeGroup) {
  OrderCount = 0;
  EFI_EVENT First, Second, Outside;
  Bs()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordContext, reinterpret_cast<VOID *>(1), &GroupG, &First);
  Bs()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordContext, reinterpret_cast<VOID *>(2), &GroupG, &Second);
  Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordContext, reinterpret_cast<VOID *>(3), &Outside);
  // The second member is signalled, yet the first runs first: within one level the group runs in
  // order of creation, whichever member was signalled. Outside belongs to no group and must stay
  // silent.
  Bs()->SignalEvent(Second);
  ASSERT_EQ(OrderCount, 2);
  EXPECT_EQ(Order[0], 1);
  EXPECT_EQ(Order[1], 2);
}

TEST_F(Events, ExitBootServicesTypeJoinsTheExitBootServicesGroup) {
  OrderCount = 0;
  EFI_EVENT ByType, ByGroup;
  Bs()->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, RecordContext, reinterpret_cast<VOID *>(1), &ByType);
  Bs()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordContext, reinterpret_cast<VOID *>(2),
                      &EFI_EVENT_GROUP_EXIT_BOOT_SERVICES, &ByGroup);
  // Signals the group directly, so the services need not be shut down to test it. Just the count
  // is checked, as no order between the two is promised here.
  P().Firmware().Events().SignalGroup(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES);
  EXPECT_EQ(OrderCount, 2);
}

TEST_F(Events, RegisterProtocolNotifyIsSignalledByLaterInstallationsOnly) {
  OrderCount = 0;
  EFI_EVENT Event;
  VOID *Registration = nullptr;
  int Interface;
  EFI_HANDLE Early = nullptr;
  // Installed before the registration, so it must neither signal the event nor be found through
  // the registration.
  Bs()->InstallProtocolInterface(&Early, &ProtocolA, EFI_NATIVE_INTERFACE, &Interface);
  Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordContext, reinterpret_cast<VOID *>(1), &Event);
  ASSERT_EQ(Bs()->RegisterProtocolNotify(&ProtocolA, Event, &Registration), EFI_SUCCESS);
  EXPECT_EQ(OrderCount, 0);
  VOID *Found = nullptr;
  // Nothing is new to the registration yet.
  EXPECT_EQ(Bs()->LocateProtocol(&ProtocolA, Registration, &Found), EFI_NOT_FOUND);

  int Later;
  EFI_HANDLE Handle = nullptr;
  Bs()->InstallProtocolInterface(&Handle, &ProtocolA, EFI_NATIVE_INTERFACE, &Later);
  EXPECT_EQ(OrderCount, 1);
  // A registration hands out a new interface once: this search gives Later, and the same search
  // again finds nothing.
  EXPECT_EQ(Bs()->LocateProtocol(&ProtocolA, Registration, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, &Later);
  EXPECT_EQ(Bs()->LocateProtocol(&ProtocolA, Registration, &Found), EFI_NOT_FOUND);

  // A closed event is no longer signalled.
  Bs()->CloseEvent(Event);
  // Back to null so that a new handle is made. The old one already carries ProtocolA, so
  // installing there would be refused and the unchanged count would prove nothing.
  Handle = nullptr;
  Bs()->InstallProtocolInterface(&Handle, &ProtocolA, EFI_NATIVE_INTERFACE, &Later);
  EXPECT_EQ(OrderCount, 1);
}

// Gives CloseItself the services table, as its null context carries nothing; it must be set before
// the event is signalled.
EFI_BOOT_SERVICES *NotifyServices;
VOID EFIAPI CloseItself(EFI_EVENT Event, VOID *) {
  OrderCount++;
  NotifyServices->CloseEvent(Event);
}

// The event is closed while SignalEvent is still dispatching it, so the dispatcher must not depend
// on the event once the notify returns.
TEST_F(Events, ANotifyMayCloseItsOwnEvent) {
  OrderCount = 0;
  NotifyServices = Bs();
  EFI_EVENT Event;
  Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CloseItself, nullptr, &Event);
  EXPECT_EQ(Bs()->SignalEvent(Event), EFI_SUCCESS);
  EXPECT_EQ(OrderCount, 1);
  EXPECT_FALSE(P().Firmware().Events().IsOpen(Event));
  // The close inside the notify nests in the trace under the signal.
  const auto Calls = P().Trace().Calls();
  ASSERT_GE(Calls.size(), 2u);
  // SignalEvent returns after the CloseEvent it contains, yet CloseEvent is last in the list:
  // calls are listed by when they began. Depth 1 means one other service call was in progress.
  EXPECT_EQ(Calls[Calls.size() - 1].Id, Service::CloseEvent);
  EXPECT_EQ(Calls[Calls.size() - 1].Depth, 1u);
}

using Memory = Services;

// Code that takes fresh pool for zeroed memory reads FreshFill instead, so a missing
// initialisation shows.
TEST_F(Memory, PoolArrivesFilledWithAPatternNotZeroed) {
  VOID *Block = nullptr;
  ASSERT_EQ(Bs()->AllocatePool(EfiBootServicesData, 24, &Block), EFI_SUCCESS);
  EXPECT_THAT(std::vector<uint8_t>(static_cast<uint8_t *>(Block), static_cast<uint8_t *>(Block) + 24),
              ::testing::Each(emu::MemoryServices::FreshFill));
  Bs()->FreePool(Block);
}

TEST_F(Memory, PoolBeyondWhatTheBoardHasIsOutOfResources) {
  // The first size is one byte over the limit. The two near the top of the range would wrap round
  // to a small number if the service added a header or rounded up before comparing.
  for (UINTN Size : {UINTN{emu::MemoryServices::PoolLimit + 1}, ~UINTN{0}, ~UINTN{0} - 16}) {
    VOID *Block = &NotAHandle;
    EXPECT_EQ(Bs()->AllocatePool(EfiBootServicesData, Size, &Block), EFI_OUT_OF_RESOURCES) << Size;
    // On failure the output is left as it was, unlike HandleProtocol and LocateProtocol, which
    // clear theirs.
    EXPECT_EQ(Block, &NotAHandle);
  }
  EXPECT_TRUE(P().Report().Defects.empty());
}

TEST_F(Memory, AllocateAnyPagesTakesPagesFromTheArena) {
  EFI_PHYSICAL_ADDRESS Address = 0;
  ASSERT_EQ(Bs()->AllocatePages(AllocateAnyPages, EfiBootServicesData, 3, &Address), EFI_SUCCESS);
  EXPECT_EQ(Address % EFI_PAGE_SIZE, 0u);
  EXPECT_GE(Address, emu::PageArena::Instance().Base());
  // End() is one past the arena's last byte, so a block that finishes exactly there is still
  // inside.
  EXPECT_LE(Address + 3 * EFI_PAGE_SIZE, emu::PageArena::Instance().End());
  std::memset(reinterpret_cast<void *>(Address), 0, 3 * EFI_PAGE_SIZE);
  EXPECT_EQ(Bs()->FreePages(Address, 3), EFI_SUCCESS);
}

TEST_F(Memory, AllocateMaxAddressHonoursTheLimit) {
  // The limit is the last byte that may be used, not one past it: with 4 KiB pages this is Base()
  // + 0x3FFFF, the end of the arena's 64th page.
  const uint64_t Limit = emu::PageArena::Instance().Base() + 64 * EFI_PAGE_SIZE - 1;
  // The variable carries the limit in and the allocated address out, so it has to be set again
  // before each request.
  EFI_PHYSICAL_ADDRESS Address = Limit;
  ASSERT_EQ(Bs()->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 1, &Address), EFI_SUCCESS);
  EXPECT_LE(Address + EFI_PAGE_SIZE - 1, Limit);
  EXPECT_EQ(Address % EFI_PAGE_SIZE, 0u);

  // The highest start that fits two pages under this limit is 0xFFFFE000, whose last byte is
  // 0xFFFFFFFF.
  EFI_PHYSICAL_ADDRESS Below4G = 0xFFFFFFFF;
  ASSERT_EQ(Bs()->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 2, &Below4G), EFI_SUCCESS);
  EXPECT_LT(Below4G + 2 * EFI_PAGE_SIZE - 1, 0x100000000ull);
  const emu::Allocation *Block = P().Firmware().Memory().Find(Below4G);
  ASSERT_NE(Block, nullptr);
  EXPECT_EQ(Block->Type, EfiACPIMemoryNVS);
  EXPECT_EQ(Block->Size, 2u * EFI_PAGE_SIZE);
  // The pages are really there to be written.
  std::memset(reinterpret_cast<void *>(Below4G), 0, 2 * EFI_PAGE_SIZE);

  // One byte below the arena, so no page of it can fit. The answer is not found, not out of
  // resources.
  EFI_PHYSICAL_ADDRESS TooLow = emu::PageArena::Instance().Base() - 1;
  EXPECT_EQ(Bs()->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 1, &TooLow), EFI_NOT_FOUND);
  EXPECT_EQ(Bs()->FreePages(Address, 1), EFI_SUCCESS);
  EXPECT_EQ(Bs()->FreePages(Below4G, 2), EFI_SUCCESS);
}

// The address is checked for alignment and for being writable, but not for its range: a caller of
// AllocateAnyPages may not count on one.
TEST_F(Memory, AnyPagesCanComeFromAnywhere) {
  EFI_PHYSICAL_ADDRESS Address = 0;
  ASSERT_EQ(Bs()->AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 3, &Address), EFI_SUCCESS);
  EXPECT_EQ(Address % EFI_PAGE_SIZE, 0u);
  std::memset(reinterpret_cast<void *>(Address), 0, 3 * EFI_PAGE_SIZE);
  EXPECT_EQ(Bs()->FreePages(Address, 3), EFI_SUCCESS);
}

TEST_F(Memory, WhatAnImageLeavesIsReportedUnlessPublished) {
  Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_TRUE(P().Report().Leaks.empty());  // the record is an installed interface
  // An allocation made on the image's behalf and never freed is its leak.
  UINTN Count;
  EFI_HANDLE *Buffer;
  auto Locate = Bs()->LocateHandleBuffer;
  ASSERT_EQ(Locate(AllHandles, nullptr, nullptr, &Count, &Buffer), EFI_SUCCESS);
  EXPECT_TRUE(P().Report().Leaks.empty());  // charged to the caller: the test
  const auto Map = P().Firmware().Memory().Map();
  ASSERT_GE(Map.size(), 2u);
  EXPECT_EQ(Map.back().Owner, emu::OutsideImages);
  Bs()->FreePool(Buffer);
}

using Tables = Services;

TEST_F(Tables, InstallReplacesAndRemovesAndEveryChangeIsANewArray) {
  int First, Second;
  // Kept for comparing addresses. A change may move the array, so code must read the pointer from
  // the system table again after one.
  const EFI_CONFIGURATION_TABLE *Before = P().SystemTable()->ConfigurationTable;
  const UINTN Entries = P().SystemTable()->NumberOfTableEntries;
  ASSERT_EQ(Bs()->InstallConfigurationTable(&ProtocolA, &First), EFI_SUCCESS);
  EXPECT_EQ(P().SystemTable()->NumberOfTableEntries, Entries + 1);
  EXPECT_NE(P().SystemTable()->ConfigurationTable, Before);
  // The same GUID again replaces the entry in place, so the count stays at Entries + 1; a null
  // table then removes it, and a second removal finds nothing.
  ASSERT_EQ(Bs()->InstallConfigurationTable(&ProtocolA, &Second), EFI_SUCCESS);
  EXPECT_EQ(P().SystemTable()->NumberOfTableEntries, Entries + 1);
  EXPECT_EQ(P().Firmware().Tables().Find(ProtocolA), &Second);
  ASSERT_EQ(Bs()->InstallConfigurationTable(&ProtocolA, nullptr), EFI_SUCCESS);
  EXPECT_EQ(P().SystemTable()->NumberOfTableEntries, Entries);
  EXPECT_EQ(Bs()->InstallConfigurationTable(&ProtocolA, nullptr), EFI_NOT_FOUND);
}

TEST_F(Tables, TheSystemTablesCarryTheirSignaturesSizesAndChecksums) {
  int Table;
  // Changes the system table's entry count and array pointer, so its checksum holds below only if
  // it was worked out again after the installation.
  Bs()->InstallConfigurationTable(&ProtocolB, &Table);
  struct Header {
    const EFI_TABLE_HEADER *Hdr;
    uint64_t Signature;
    uint32_t Size;
  };
  // The sizes are those of the x86-64 layouts, written out so that a struct that changed would
  // fail. Boot services, for example, are a 24-byte header and 44 pointers: 24 + 44 x 8 = 376.
  const Header Headers[] = {{&P().SystemTable()->Hdr, EFI_SYSTEM_TABLE_SIGNATURE, 120},
                            {&P().BootServices()->Hdr, EFI_BOOT_SERVICES_SIGNATURE, 376},
                            {&P().SystemTable()->RuntimeServices->Hdr, EFI_RUNTIME_SERVICES_SIGNATURE, 136}};
  for (const auto &Entry : Headers) {
    EXPECT_EQ(Entry.Hdr->Signature, Entry.Signature);
    EXPECT_EQ(Entry.Hdr->HeaderSize, Entry.Size);
    std::vector<uint8_t> Copy(reinterpret_cast<const uint8_t *>(Entry.Hdr),
                              reinterpret_cast<const uint8_t *>(Entry.Hdr) + Entry.Size);
    // The checksum is defined with its own field taken as zero, so that field is cleared first, in
    // a copy that leaves the live table untouched.
    std::memset(Copy.data() + offsetof(EFI_TABLE_HEADER, CRC32), 0, 4);
    EXPECT_EQ(emu::Crc32(Copy.data(), Copy.size()), Entry.Hdr->CRC32);
  }
}

TEST_F(Tables, TheHobListBeginsWithTheHandOffHobAndItsBootMode) {
  emu::BoardConfig Board;
  Board.BootMode = BOOT_ON_S3_RESUME;
  // Boots again over the default board of SetUp; what P() gives afterwards belongs to the board
  // with the resume boot mode.
  Boot(Board);
  const auto *First = static_cast<const EFI_HOB_HANDOFF_INFO_TABLE *>(P().Firmware().Tables().Find(EFI_HOB_LIST_GUID));
  ASSERT_NE(First, nullptr);
  EXPECT_EQ(First->Header.HobType, EFI_HOB_TYPE_HANDOFF);
  EXPECT_EQ(First->Header.HobLength, sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  EXPECT_EQ(First->BootMode, static_cast<EFI_BOOT_MODE>(BOOT_ON_S3_RESUME));
  // Walk to the end HOB the way a consumer does.
  const auto *At = reinterpret_cast<const uint8_t *>(First);
  int Hobs = 0;
  while (reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(At)->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST) {
    At += reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(At)->HobLength;
    // Stops the walk at the sixteenth HOB before the end marker, so a list with no end, or a
    // length of zero, fails the test instead of looping.
    ASSERT_LT(++Hobs, 16);
  }
  // The hand-off HOB gives the address of the end HOB itself, not of the byte after it.
  EXPECT_EQ(reinterpret_cast<uint64_t>(At), First->EfiEndOfHobList);
}

using FaultsAndTrace = Services;

TEST_F(FaultsAndTrace, OnlyTheChosenOccurrenceFailsAndItDoesNothing) {
  // Occurrences count from 1, so of the three calls below the middle one fails.
  P().Faults().Fail(Service::AllocatePool, 2, EFI_OUT_OF_RESOURCES);
  VOID *Blocks[3] = {nullptr, reinterpret_cast<VOID *>(&NotAHandle), nullptr};
  EXPECT_EQ(Bs()->AllocatePool(EfiBootServicesData, 8, &Blocks[0]), EFI_SUCCESS);
  EXPECT_EQ(Bs()->AllocatePool(EfiBootServicesData, 8, &Blocks[1]), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Bs()->AllocatePool(EfiBootServicesData, 8, &Blocks[2]), EFI_SUCCESS);
  EXPECT_EQ(Blocks[1], &NotAHandle);
  const auto Calls = P().Trace().Of(Service::AllocatePool);
  ASSERT_EQ(Calls.size(), 3u);
  EXPECT_FALSE(Calls[0].Injected);
  EXPECT_TRUE(Calls[1].Injected);
  EXPECT_EQ(Calls[1].Status, EFI_OUT_OF_RESOURCES);
  const auto Map = P().Firmware().Memory().Map();
  // Two pool blocks for three calls: the injected failure returned before anything was allocated.
  // The kind is checked because the map may hold page allocations too.
  EXPECT_EQ(std::count_if(Map.begin(), Map.end(),
                          [](const emu::Allocation &Block) { return Block.Kind == emu::AllocationKind::Pool; }),
            2);
  Bs()->FreePool(Blocks[0]);
  Bs()->FreePool(Blocks[2]);
}

TEST_F(FaultsAndTrace, UnusedServicesAreUnsupportedAndStillTraced) {
  EXPECT_EQ(Bs()->Stall(10), EFI_UNSUPPORTED);
  EXPECT_EQ(Bs()->InstallMultipleProtocolInterfaces(nullptr, &ProtocolA, nullptr, nullptr), EFI_UNSUPPORTED);
  EFI_TIME Time;
  EXPECT_EQ(P().SystemTable()->RuntimeServices->GetTime(&Time, nullptr), EFI_UNSUPPORTED);
  // The sequence must match in full, so the trace may hold nothing from booting the board, and a
  // service that merely refuses must still be recorded.
  EXPECT_THAT(P().Trace().Sequence(),
              ElementsAre(Service::Stall, Service::InstallMultipleProtocolInterfaces, Service::GetTime));
}

TEST_F(FaultsAndTrace, TheTraceKeepsArgumentsGuidAndResult) {
  int Interface;
  EFI_HANDLE Handle = nullptr;
  Bs()->InstallProtocolInterface(&Handle, &ProtocolB, EFI_NATIVE_INTERFACE, &Interface);
  const auto Calls = P().Trace().Of(Service::InstallProtocolInterface);
  ASSERT_EQ(Calls.size(), 1u);
  ASSERT_TRUE(Calls[0].Guid.has_value());
  EXPECT_TRUE(emu::SameGuid(*Calls[0].Guid, ProtocolB));
  // Arguments count from 0: the handle slot, the GUID, the interface type, then the interface.
  EXPECT_EQ(Calls[0].Arguments[3], reinterpret_cast<uint64_t>(&Interface));
  // Output is the handle the service stored in the slot, whereas the slot's own address is among
  // the arguments.
  EXPECT_EQ(Calls[0].Output, reinterpret_cast<uint64_t>(Handle));
  EXPECT_EQ(Calls[0].Status, EFI_SUCCESS);
  EXPECT_EQ(Calls[0].Caller, emu::OutsideImages);
}

}  // namespace
}  // namespace dpdtest
