// The shared helpers, called inside a loaded copy of the driver.
#include "BootFixture.h"
#include "Library/BaseHelpers.h"
#include "StartupRoutines.h"
#include "Guids.h"
#include "firmware/ServiceStatuses.h"

#include <gmock/gmock.h>

#include <cstring>
#include <numeric>

namespace dpdtest {
namespace {

using emu::Service;

class Helpers : public BootTest {
 protected:
  void SetUp() override {
    Load();
    // The helpers reach the firmware through the saved tables.
    DRIVER_ROUTINE(Image(), SaveBootServicesTables)(Image().Handle(), P().SystemTable());
  }
};

TEST_F(Helpers, ZeroBytesClearsExactlyTheLengthAtAnyAlignment) {
  auto ZeroBytesIn = DRIVER_ROUTINE(Image(), ZeroBytes);
  for (size_t Offset = 0; Offset < 8; Offset++) {
    for (size_t Length = 0; Length <= 20; Length++) {
      uint8_t Buffer[40];
      std::memset(Buffer, 0x5A, sizeof(Buffer));
      EXPECT_EQ(ZeroBytesIn(Buffer + Offset, Length), Buffer + Offset);
      for (size_t Index = 0; Index < sizeof(Buffer); Index++) {
        const bool Inside = Index >= Offset && Index < Offset + Length;
        ASSERT_EQ(Buffer[Index], Inside ? 0 : 0x5A) << "offset " << Offset << " length " << Length << " at " << Index;
      }
    }
  }
}

// Source and destination offsets within one buffer, so overlaps in both
// directions are covered.
struct CopyCase {
  const char *Name;
  size_t From;
  size_t To;
  size_t Length;
};

class CopyBytesCase : public Helpers, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(CopyBytesCase, CopiesAsMemmoveWould) {
  const CopyCase &Case = GetParam();
  uint8_t Buffer[64];
  std::iota(std::begin(Buffer), std::end(Buffer), 1);
  uint8_t Expected[64];
  std::memcpy(Expected, Buffer, sizeof(Buffer));
  std::memmove(Expected + Case.To, Expected + Case.From, Case.Length);
  EXPECT_EQ(DRIVER_ROUTINE(Image(), CopyBytes)(Buffer + Case.To, Buffer + Case.From, Case.Length), Buffer + Case.To);
  EXPECT_EQ(std::vector<uint8_t>(Buffer, Buffer + 64), std::vector<uint8_t>(Expected, Expected + 64));
}

INSTANTIATE_TEST_SUITE_P(
    Overlaps, CopyBytesCase,
    ::testing::Values(CopyCase{"Disjoint", 0, 32, 20}, CopyCase{"DisjointUnaligned", 3, 37, 19},
                      CopyCase{"LengthZero", 0, 5, 0}, CopyCase{"SameAddress", 9, 9, 17},
                      CopyCase{"SourceBelowOverlapping", 0, 3, 30}, CopyCase{"SourceBelowByOne", 10, 11, 16},
                      CopyCase{"SourceBelowTouchingLastByte", 0, 15, 16},
                      CopyCase{"SourceBelowJustClear", 0, 16, 16},
                      CopyCase{"SourceAboveOverlapping", 3, 0, 30}, CopyCase{"SourceAboveByOne", 11, 10, 16},
                      CopyCase{"OneByte", 7, 40, 1}, CopyCase{"SevenBytesTail", 1, 40, 15}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(Helpers, GuidEqualComparesBothHalvesAtAnyAlignment) {
  auto Equal = DRIVER_ROUTINE(Image(), GuidEqual);
  const EFI_GUID Reference = {0x01234567, 0x89AB, 0xCDEF, {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE}};
  alignas(8) uint8_t Storage[48];
  for (size_t Offset = 0; Offset < 8; Offset++) {
    std::memcpy(Storage + Offset, &Reference, sizeof(Reference));
    const auto *Copy = reinterpret_cast<const EFI_GUID *>(Storage + Offset);
    EXPECT_EQ(Equal(Copy, &Reference), TRUE) << "offset " << Offset;
    for (size_t Byte = 0; Byte < 16; Byte++) {
      Storage[Offset + Byte] ^= 0x01;
      EXPECT_EQ(Equal(Copy, &Reference), FALSE) << "byte " << Byte << " differs";
      Storage[Offset + Byte] ^= 0x01;
    }
  }
}

TEST_F(Helpers, NewZeroedPoolZeroesFirmwarePoolAndGivesNullWhenThereIsNone) {
  auto NewPool = DRIVER_ROUTINE(Image(), NewZeroedPool);
  auto *Block = static_cast<uint8_t *>(NewPool(37));
  ASSERT_NE(Block, nullptr);
  EXPECT_THAT(std::vector<uint8_t>(Block, Block + 37), ::testing::Each(0));
  const emu::Allocation *Record = P().Firmware().Memory().Find(reinterpret_cast<uint64_t>(Block));
  ASSERT_NE(Record, nullptr);
  EXPECT_EQ(Record->Type, EfiBootServicesData);
  EXPECT_EQ(Record->Size, 37u);
  Bs()->FreePool(Block);

  P().Faults().Fail(Service::AllocatePool, 2, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(NewPool(16), nullptr);
  // A warning without a buffer must not be zeroed through.
  P().Faults().Fail(Service::AllocatePool, 3, EFI_WARN_STALE_DATA);
  EXPECT_EQ(NewPool(16), nullptr);
}

class ConfigurationTable : public Helpers {
 protected:
  EFI_STATUS Find(const EFI_GUID &Guid, VOID **Table) {
    return DRIVER_ROUTINE(Image(), FindConfigurationTable)(&Guid, Table);
  }
};

TEST_F(ConfigurationTable, FindsAnEntryAnywhereInTheArray) {
  static constexpr EFI_GUID First = {1, 0, 0, {0}};
  static constexpr EFI_GUID Last = {2, 0, 0, {0}};
  static int FirstTable, LastTable;
  P().Firmware().System().InstallConfigurationTable(First, &FirstTable);
  P().Firmware().System().InstallConfigurationTable(Last, &LastTable);
  VOID *Found = nullptr;
  EXPECT_EQ(Find(First, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, &FirstTable);
  EXPECT_EQ(Find(Last, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, &LastTable);
}

TEST_F(ConfigurationTable, ClearsTheCallersPointerWhenNothingMatches) {
  static constexpr EFI_GUID Missing = {3, 0, 0, {0}};
  VOID *Found = reinterpret_cast<VOID *>(0x1234);
  EXPECT_EQ(Find(Missing, &Found), EFI_NOT_FOUND);
  EXPECT_EQ(Found, nullptr);
}

TEST_F(ConfigurationTable, AnEmptyArrayFindsNothing) {
  emu::BoardConfig Board;
  Board.HobList = false;
  Boot(Board);
  SetUp();
  ASSERT_EQ(P().SystemTable()->NumberOfTableEntries, 0u);
  static constexpr EFI_GUID Any = {4, 0, 0, {0}};
  VOID *Found = reinterpret_cast<VOID *>(0x1234);
  EXPECT_EQ(Find(Any, &Found), EFI_NOT_FOUND);
  EXPECT_EQ(Found, nullptr);
}

int NotifyCalls = 0;
VOID EFIAPI CountNotify(EFI_EVENT, VOID *Context) {
  NotifyCalls++;
  EXPECT_EQ(Context, nullptr);
}

TEST_F(Helpers, NotifyOnProtocolInstallRunsOnceAtOnceAndAgainAtEachInstallation) {
  static constexpr EFI_GUID Watched = {5, 0, 0, {0}};
  static constexpr EFI_GUID Other = {6, 0, 0, {0}};
  NotifyCalls = 0;
  VOID *Registration = nullptr;
  EFI_EVENT Event = DRIVER_ROUTINE(Image(), NotifyOnProtocolInstall)(&Watched, TPL_CALLBACK, CountNotify, nullptr,
                                                                     &Registration);
  ASSERT_NE(Event, nullptr);
  EXPECT_NE(Registration, nullptr);
  EXPECT_EQ(NotifyCalls, 1);
  EXPECT_THAT(P().Trace().Sequence(),
              ::testing::ElementsAre(Service::CreateEvent, Service::RegisterProtocolNotify, Service::SignalEvent));

  EFI_HANDLE Handle = nullptr;
  Bs()->InstallProtocolInterface(&Handle, &Other, EFI_NATIVE_INTERFACE, nullptr);
  EXPECT_EQ(NotifyCalls, 1);
  Handle = nullptr;
  Bs()->InstallProtocolInterface(&Handle, &Watched, EFI_NATIVE_INTERFACE, nullptr);
  EXPECT_EQ(NotifyCalls, 2);
  const emu::EventRecord *Record = P().Firmware().Events().Find(Event);
  ASSERT_NE(Record, nullptr);
  EXPECT_EQ(Record->NotifyTpl, static_cast<EFI_TPL>(TPL_CALLBACK));
  EXPECT_EQ(Record->Type, EVT_NOTIFY_SIGNAL);
}

// An event that cannot be created is not handed on: nothing is registered or
// signalled, whatever CreateEvent answers.
TEST_F(Helpers, NotifyOnProtocolInstallStopsWhenTheEventCannotBeCreated) {
  static constexpr EFI_GUID Watched = {7, 0, 0, {0}};
  for (EFI_STATUS Status : emu::ListedStatuses(Service::CreateEvent)) {
    SCOPED_TRACE(emu::StatusName(Status));
    NotifyCalls = 0;
    P().Faults().Clear();
    P().Faults().Fail(Service::CreateEvent, P().Faults().CallsOf(Service::CreateEvent) + 1, Status);
    const size_t Before = P().Trace().Calls().size();
    VOID *Registration = reinterpret_cast<VOID *>(0x5A5A);
    EFI_EVENT Event = DRIVER_ROUTINE(Image(), NotifyOnProtocolInstall)(&Watched, TPL_CALLBACK, CountNotify, nullptr,
                                                                       &Registration);
    EXPECT_EQ(Event, nullptr);
    EXPECT_EQ(NotifyCalls, 0);
    EXPECT_EQ(Registration, reinterpret_cast<VOID *>(0x5A5A));
    ASSERT_EQ(P().Trace().Calls().size(), Before + 1);
    EXPECT_EQ(P().Trace().Calls().back().Id, Service::CreateEvent);
  }
}

}  // namespace
}  // namespace dpdtest
