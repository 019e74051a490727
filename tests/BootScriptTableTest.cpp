// The shared S3 boot-script table: the record found or created through the
// PCD tokens, its close and save at DXE SMM ready-to-lock, the switch to the
// SMM copy at SMM ready-to-lock, and what happens when the record or the
// platform is not what the driver expects.
#include "BootFixture.h"
#include "BootScriptBuilder.h"
#include "BootScriptTable.h"
#include "Guids.h"
#include "Guid/BootScriptTable.h"
#include "LockBoxClient.h"
#include "PcdAccess.h"
#include "Protocol/SmmReadyToLock.h"
#include "StartupRoutines.h"
#include "firmware/SmmServices.h"

#include <gmock/gmock.h>

#include <cstring>

namespace dpdtest {
namespace {

using emu::Service;
using ::testing::ElementsAre;
using ::testing::Each;

constexpr emu::ImageOptions SmmLoad = {EfiRuntimeServicesCode, EfiRuntimeServicesData, std::nullopt, true};

template <typename T>
T At(const std::vector<uint8_t> &Bytes, size_t Offset) {
  T Value;
  std::memcpy(&Value, Bytes.data() + Offset, sizeof(T));
  return Value;
}

// One LockBox message as the handler received it.
struct Sent {
  uint32_t Command;
  EFI_GUID Guid;
  uint64_t Buffer;  // a save's address, or a set-attributes' attributes
  uint64_t Length;  // a save's length
};

bool operator==(const Sent &A, const Sent &B) {
  return A.Command == B.Command && std::memcmp(&A.Guid, &B.Guid, sizeof(EFI_GUID)) == 0 && A.Buffer == B.Buffer &&
         A.Length == B.Length;
}

void PrintTo(const Sent &Message, std::ostream *Out) {
  *Out << "{command " << Message.Command << ", " << emu::DescribeGuid(Message.Guid) << ", 0x" << std::hex
       << Message.Buffer << ", 0x" << Message.Length << "}";
}

Sent SaveOf(const EFI_GUID &Guid, uint64_t Buffer, uint64_t Length) { return {1, Guid, Buffer, Length}; }
Sent AttributesOf(const EFI_GUID &Guid, uint64_t Attributes) { return {4, Guid, Attributes, 0}; }

class BootScript : public BootTest {
 protected:
  emu::BootScriptBuilder Builder() { return emu::BootScriptBuilder(P()); }
  emu::LoadedImage &StartSmmLoad() {
    emu::LoadedImage &Smm = Load(SmmLoad);
    EXPECT_EQ(P().StartImage(Smm), EFI_SUCCESS);
    return Smm;
  }
  static BOOT_SCRIPT_TABLE_STATE *Current(emu::LoadedImage &Image) {
    return Image.Variable<BOOT_SCRIPT_TABLE_STATE *>("CurrentScriptState");
  }
  std::vector<Sent> Messages() {
    std::vector<Sent> All;
    for (const auto &Message : P().Firmware().LockBox()->Messages()) {
      Sent Entry{Message.Command, {}, 0, 0};
      std::memcpy(&Entry.Guid, Message.Data.data() + 16, sizeof(EFI_GUID));
      Entry.Buffer = At<uint64_t>(Message.Data, 32);
      if (Message.Command == 1) {
        Entry.Length = At<uint64_t>(Message.Data, 40);
      }
      All.push_back(Entry);
    }
    return All;
  }
  std::vector<uint8_t> Saved(const EFI_GUID &Guid) {
    const emu::LockBoxEntry *Entry = P().Firmware().LockBox()->Entry(Guid);
    return Entry == nullptr ? std::vector<uint8_t>{} : Entry->Bytes;
  }
  // The driver's calls of a service that name this GUID.
  std::vector<emu::ServiceCall> CallsFor(Service Id, const EFI_GUID &Guid) {
    std::vector<emu::ServiceCall> Found;
    for (const auto &Call : P().Trace().Of(Id)) {
      if (Call.Guid && emu::SameGuid(*Call.Guid, Guid)) {
        Found.push_back(Call);
      }
    }
    return Found;
  }
  // The calls the driver made while a notification of its ran.
  std::vector<emu::ServiceCall> CallsAtDepth(uint32_t Depth) {
    std::vector<emu::ServiceCall> Found;
    for (const auto &Call : P().Trace().Calls()) {
      if (Call.Caller != emu::OutsideImages && Call.Depth == Depth) {
        Found.push_back(Call);
      }
    }
    return Found;
  }
};

TEST_F(BootScript, TheFirstImageCreatesTheRecordOnOnePageOfAcpiNvsAndWaitsForTheLock) {
  Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);

  BOOT_SCRIPT_TABLE_STATE *Record = Builder().Record();
  ASSERT_NE(Record, nullptr);
  EXPECT_EQ(Current(Image()), Record);
  const auto Pages = P().Trace().Of(Service::AllocatePages);
  ASSERT_EQ(Pages.size(), 1u);
  EXPECT_EQ(Pages[0].Arguments[0], AllocateMaxAddress);
  EXPECT_EQ(Pages[0].Arguments[1], EfiACPIMemoryNVS);
  EXPECT_EQ(Pages[0].Arguments[2], 1u);
  EXPECT_EQ(Pages[0].Arguments[4], 0xFFFFFFFFu);
  const emu::Allocation *Page = P().Firmware().Memory().Find(reinterpret_cast<uint64_t>(Record));
  ASSERT_NE(Page, nullptr);
  EXPECT_EQ(Page->Type, EfiACPIMemoryNVS);
  EXPECT_LT(Page->Address + Page->Size, 1ull << 32);
  // Exactly the record's 16 bytes are cleared; the rest of the page is as the
  // firmware handed it over.
  const auto *Bytes = reinterpret_cast<const uint8_t *>(Record);
  EXPECT_THAT(std::vector<uint8_t>(Bytes, Bytes + 16), Each(0));
  EXPECT_EQ(Bytes[16], emu::MemoryServices::FreshFill);

  // The ready-to-lock notification ran once at once and found no lock.
  EXPECT_EQ(CallsFor(Service::RegisterProtocolNotify, EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID).size(), 1u);
  const auto Lookups = CallsFor(Service::LocateProtocol, EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID);
  ASSERT_EQ(Lookups.size(), 1u);
  EXPECT_EQ(Lookups[0].Depth, 1u);
  EXPECT_EQ(Lookups[0].Status, EFI_NOT_FOUND);
  for (const auto &Call : CallsAtDepth(1)) {
    EXPECT_EQ(Call.Id, Service::LocateProtocol);
  }
  EXPECT_NE(Image().Variable<EFI_EVENT>("DxeSmmReadyToLockEvent"), nullptr);
  EXPECT_TRUE(Messages().empty());
  // Outside SMM the SMM half is not touched.
  EXPECT_EQ(Image().Variable<BOOT_SCRIPT_TABLE_STATE *>("SmmScriptState"), nullptr);
  EXPECT_EQ(P().Trace().Count(Service::GetSmstLocation), 0u);
}

TEST_F(BootScript, ARecordAnEarlierImageCreatedIsTakenAsItIs) {
  Load();
  BOOT_SCRIPT_TABLE_STATE &Earlier = Builder().CreateRecord();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(Current(Image()), &Earlier);
  EXPECT_EQ(P().Trace().Count(Service::AllocatePages), 0u);
  EXPECT_TRUE(CallsFor(Service::RegisterProtocolNotify, EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID).empty());
  EXPECT_EQ(Image().Variable<EFI_EVENT>("DxeSmmReadyToLockEvent"), nullptr);
  EXPECT_EQ(P().Trace().Count(Service::PcdSet64), 0u);
}

TEST_F(BootScript, TheLockClosesA0x100ByteTableAndSavesItsThreeEntries) {
  Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  const std::vector<uint8_t> Contents = emu::BootScriptBuilder::SampleContents(0x100);
  uint8_t *Table = Builder().FillTable(Contents, 1);
  BOOT_SCRIPT_TABLE_STATE *Record = Builder().Record();

  P().InstallDxeSmmReadyToLock();

  EXPECT_EQ(Table[0x100], 0xFF);
  EXPECT_EQ(Table[0x101], 0x00);
  EXPECT_EQ(Table[0x102], 0x03);
  EXPECT_EQ(Table[0x103], 0xCC);
  UINT32 Length;
  std::memcpy(&Length, Table + 5, 4);
  EXPECT_EQ(Length, 0x103u);
  EXPECT_EQ(Record->ScriptLength, 0x100u);
  EXPECT_EQ(Record->Locked, 1);
  EXPECT_EQ(Record->SmmOwned, 0);

  const uint64_t Base = reinterpret_cast<uint64_t>(Table);
  EXPECT_THAT(Messages(), ElementsAre(SaveOf(BOOT_SCRIPT_DATA_LOCK_BOX_GUID, Base, 4096),
                                      AttributesOf(BOOT_SCRIPT_DATA_LOCK_BOX_GUID, 1),
                                      SaveOf(BOOT_SCRIPT_CONTENT_LOCK_BOX_GUID, Base, 0x103),
                                      SaveOf(BOOT_SCRIPT_HEADER_LOCK_BOX_GUID, reinterpret_cast<uint64_t>(Record), 8),
                                      AttributesOf(BOOT_SCRIPT_HEADER_LOCK_BOX_GUID, 1)));
  // What the handler kept: the closed table, its contents with the
  // terminator, and the table's address.
  EXPECT_EQ(Saved(BOOT_SCRIPT_DATA_LOCK_BOX_GUID), std::vector<uint8_t>(Table, Table + 4096));
  EXPECT_EQ(Saved(BOOT_SCRIPT_CONTENT_LOCK_BOX_GUID), std::vector<uint8_t>(Table, Table + 0x103));
  EXPECT_EQ(At<uint64_t>(Saved(BOOT_SCRIPT_HEADER_LOCK_BOX_GUID), 0), Base);
  for (const auto &Message : P().Firmware().LockBox()->Messages()) {
    EXPECT_EQ(Message.Answer, EFI_SUCCESS);
  }
}

TEST_F(BootScript, NoTableAtTheLockStillMarksTheRecordAndSavesTheEmptyAddress) {
  Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  BOOT_SCRIPT_TABLE_STATE *Record = Builder().Record();
  P().InstallDxeSmmReadyToLock();
  EXPECT_EQ(Record->Locked, 1);
  EXPECT_EQ(Record->ScriptBase, 0u);
  // The two saves of the table are refused before a message is built; the
  // attribute of the data entry still goes, to an entry the handler lacks.
  EXPECT_THAT(Messages(), ElementsAre(AttributesOf(BOOT_SCRIPT_DATA_LOCK_BOX_GUID, 1),
                                      SaveOf(BOOT_SCRIPT_HEADER_LOCK_BOX_GUID, reinterpret_cast<uint64_t>(Record), 8),
                                      AttributesOf(BOOT_SCRIPT_HEADER_LOCK_BOX_GUID, 1)));
  EXPECT_EQ(Saved(BOOT_SCRIPT_HEADER_LOCK_BOX_GUID), std::vector<uint8_t>(8, 0));
  EXPECT_EQ(P().Firmware().LockBox()->Messages()[0].Answer, EFI_NOT_FOUND);
}

TEST_F(BootScript, ASecondLockNotificationFindsTheRecordLockedAndDoesNothing) {
  Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  uint8_t *Table = Builder().FillTable(emu::BootScriptBuilder::SampleContents(0x40), 1);
  P().InstallDxeSmmReadyToLock();
  const std::vector<uint8_t> After(Table, Table + 4096);
  const size_t Sent = Messages().size();
  Builder().Record()->ScriptLength = 0x80;  // a closed table that grew would be closed again
  P().InstallDxeSmmReadyToLock();
  EXPECT_EQ(Messages().size(), Sent);
  EXPECT_EQ(std::vector<uint8_t>(Table, Table + 4096), After);
}

// Any non-zero Locked byte means an image sharing the record closed and
// saved the table: the lock leaves it as it is, whatever value that image
// wrote.
class LockedRecord : public BootScript, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(LockedRecord, IsNeitherClosedNorSavedAgain) {
  Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  uint8_t *Table = Builder().FillTable(emu::BootScriptBuilder::SampleContents(0x40), 1);
  BOOT_SCRIPT_TABLE_STATE *Record = Builder().Record();
  Record->Locked = GetParam();
  const std::vector<uint8_t> Before(Table, Table + EFI_PAGE_SIZE);
  P().InstallDxeSmmReadyToLock();
  EXPECT_TRUE(Messages().empty());
  EXPECT_EQ(std::vector<uint8_t>(Table, Table + EFI_PAGE_SIZE), Before);
  EXPECT_EQ(Record->Locked, GetParam());
  EXPECT_EQ(Record->ScriptLength, 0x40u);
}

INSTANTIATE_TEST_SUITE_P(Values, LockedRecord, ::testing::Values(1, 2, 0x80, 0xFF),
                         [](const auto &Info) { return "Locked" + std::to_string(Info.param); });

TEST_F(BootScript, AProtocolInstalledBeforeTheEntryIsHandledAtRegistration) {
  Load();
  P().InstallDxeSmmReadyToLock();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  BOOT_SCRIPT_TABLE_STATE *Record = Builder().Record();
  ASSERT_NE(Record, nullptr);
  // The first run, inside the registration, already had the record.
  EXPECT_EQ(Record->Locked, 1);
  EXPECT_EQ(Saved(BOOT_SCRIPT_HEADER_LOCK_BOX_GUID), std::vector<uint8_t>(8, 0));
}

TEST_F(BootScript, TwoImagesSharingOneRecordCloseAndSaveItOnce) {
  emu::LoadedImage &First = Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  emu::LoadedImage &Second = Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(Current(First), Current(Second));
  EXPECT_EQ(P().Trace().Count(Service::AllocatePages), 1u);
  uint8_t *Table = Builder().FillTable(emu::BootScriptBuilder::SampleContents(0x20), 1);
  P().InstallDxeSmmReadyToLock();
  EXPECT_EQ(Messages().size(), 5u);
  EXPECT_EQ(Table[0x20], 0xFF);
  EXPECT_EQ(Table[0x23], 0xCC);
}

// The record belongs to the images that build the table: when it leaves no
// room for the terminator inside its pages, nothing is written into the
// table, the record is marked, and nothing is saved (a script without its end
// must not reach S3 resume).
struct RoomCase {
  const char *Name;
  UINT32 Length;
  UINT16 Pages;       // what the record claims
  UINT16 Allocated;   // what the table really has
  bool Closed;
};

class TerminatorRoom : public BootScript, public ::testing::WithParamInterface<RoomCase> {};

TEST_P(TerminatorRoom, DecidesWhetherTheTableIsClosed) {
  const RoomCase &Case = GetParam();
  Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  uint8_t *Table = Builder().FillTable(emu::BootScriptBuilder::SampleContents(16), Case.Allocated);
  BOOT_SCRIPT_TABLE_STATE *Record = Builder().Record();
  Record->ScriptLength = Case.Length;
  Record->ScriptPages = Case.Pages;
  const std::vector<uint8_t> Before(Table, Table + Case.Allocated * 4096);

  P().InstallDxeSmmReadyToLock();

  EXPECT_EQ(Record->Locked, 1);
  EXPECT_EQ(Record->ScriptLength, Case.Length);
  if (Case.Closed) {
    EXPECT_EQ(Table[Case.Length], 0xFF);
    EXPECT_EQ(Table[Case.Length + 2], 0x03);
    EXPECT_EQ(Messages().size(), 5u);
  } else {
    EXPECT_EQ(std::vector<uint8_t>(Table, Table + Case.Allocated * 4096), Before);
    EXPECT_TRUE(Messages().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Records, TerminatorRoom,
    ::testing::Values(RoomCase{"EndsThreeBytesBeforeThePageEnd", 4093, 1, 1, true},
                      RoomCase{"EndsTwoBytesBeforeThePageEnd", 4094, 1, 2, false},
                      RoomCase{"FillsItsPage", 4096, 1, 2, false},
                      RoomCase{"NoPagesAtAll", 16, 0, 1, false},
                      RoomCase{"SecondPageHasRoom", 8189, 2, 2, true},
                      RoomCase{"LengthNearTheTopOf32Bits", 0xFFFFFFFE, 1, 1, false}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(BootScript, TheSmmLoadMakesTheSmmCopyInSmramAndWaitsForTheSmmLock) {
  Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  emu::LoadedImage &Smm = StartSmmLoad();
  BOOT_SCRIPT_TABLE_STATE *Copy = Builder().SmmRecord();
  ASSERT_NE(Copy, nullptr);
  EXPECT_TRUE(P().Firmware().IsSmram(reinterpret_cast<uint64_t>(Copy)));
  EXPECT_EQ(Smm.Variable<BOOT_SCRIPT_TABLE_STATE *>("SmmScriptState"), Copy);
  EXPECT_EQ(Current(Smm), Builder().Record());
  const auto Pool = P().Trace().Of(Service::SmmAllocatePool);
  ASSERT_EQ(Pool.size(), 1u);
  EXPECT_EQ(Pool[0].Arguments[0], EfiRuntimeServicesData);
  EXPECT_EQ(Pool[0].Arguments[1], 16u);
  EXPECT_THAT(std::vector<uint8_t>(reinterpret_cast<uint8_t *>(Copy), reinterpret_cast<uint8_t *>(Copy) + 16), Each(0));
  // The SMM load found the record: no second page, no DXE notification.
  EXPECT_EQ(P().Trace().Count(Service::AllocatePages), 1u);
  EXPECT_EQ(CallsFor(Service::RegisterProtocolNotify, EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID).size(), 1u);
  const auto Registered = CallsFor(Service::SmmRegisterProtocolNotify, EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID);
  ASSERT_EQ(Registered.size(), 1u);
  EXPECT_TRUE(emu::SameGuid(*Registered[0].Guid, EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID));
  EXPECT_EQ(Registered[0].Arguments[1], Smm.AddressOf("OnSmmReadyToLock"));
  // The copy's address now sits where code outside SMM reads it.
  const auto Findings = P().Report();
  EXPECT_TRUE(std::any_of(Findings.SmramExposures.begin(), Findings.SmramExposures.end(),
                          [](const emu::SmramExposure &Exposure) { return Exposure.Id == Service::PcdSet64; }));
}

TEST_F(BootScript, TheWholeLockSavesOutsideSmmAndThenSwitchesTheSmmLoadToItsCopy) {
  Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  emu::LoadedImage &Smm = StartSmmLoad();
  uint8_t *Table = Builder().FillTable(emu::BootScriptBuilder::SampleContents(0x100), 1);
  P().LockSmm();

  BOOT_SCRIPT_TABLE_STATE *Copy = Builder().SmmRecord();
  EXPECT_EQ(Messages().size(), 5u);  // at DXE SMM ready-to-lock, not again in SMM
  EXPECT_EQ(Current(Smm), Copy);
  EXPECT_EQ(Copy->ScriptBase, reinterpret_cast<uint64_t>(Table));
  EXPECT_EQ(Copy->ScriptLength, 0x100u);
  EXPECT_EQ(Copy->ScriptPages, 1);
  EXPECT_EQ(Copy->Locked, 1);
  EXPECT_EQ(Copy->SmmOwned, 1);
  EXPECT_EQ(Builder().Record()->SmmOwned, 0);
  EXPECT_TRUE(P().Firmware().LockBox()->Locked());
}

TEST_F(BootScript, TheSmmLockAloneSwitchesToTheCopyWithoutClosingOrSaving) {
  Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  emu::LoadedImage &Smm = StartSmmLoad();
  uint8_t *Table = Builder().FillTable(emu::BootScriptBuilder::SampleContents(0x100), 1);
  P().InstallSmmReadyToLock();
  BOOT_SCRIPT_TABLE_STATE *Copy = Builder().SmmRecord();
  EXPECT_EQ(Current(Smm), Copy);
  EXPECT_EQ(Copy->SmmOwned, 1);
  EXPECT_EQ(Copy->Locked, 0);
  EXPECT_EQ(Copy->ScriptBase, reinterpret_cast<uint64_t>(Table));
  EXPECT_EQ(Table[0x100], 0xCC);
  EXPECT_TRUE(Messages().empty());
}

TEST_F(BootScript, ASecondSmmLockInTheSameImageReturnsAtOnce) {
  Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  emu::LoadedImage &Smm = StartSmmLoad();
  P().LockSmm();
  const size_t Calls = P().Trace().Calls().size();
  {
    emu::SmmEntry InSmm(P().Firmware());
    EXPECT_EQ(DRIVER_ROUTINE(Smm, OnSmmReadyToLock)(&EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID, nullptr, nullptr),
              EFI_SUCCESS);
  }
  EXPECT_EQ(P().Trace().Calls().size(), Calls);
}

TEST_F(BootScript, AnSmmCopyAnEarlierImageMadeIsUsedAndKeptWhenItHasATable) {
  Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  BOOT_SCRIPT_TABLE_STATE &Earlier = Builder().CreateSmmRecord();
  Earlier.ScriptBase = 0x12340000;
  Earlier.ScriptLength = 0x55;
  Earlier.ScriptPages = 3;
  emu::LoadedImage &Smm = StartSmmLoad();
  EXPECT_EQ(P().Trace().Count(Service::SmmAllocatePool), 0u);
  EXPECT_EQ(Smm.Variable<BOOT_SCRIPT_TABLE_STATE *>("SmmScriptState"), &Earlier);
  Builder().FillTable(emu::BootScriptBuilder::SampleContents(0x100), 1);
  P().LockSmm();
  EXPECT_EQ(Current(Smm), &Earlier);
  EXPECT_EQ(Earlier.ScriptBase, 0x12340000u);
  EXPECT_EQ(Earlier.ScriptLength, 0x55u);
  EXPECT_EQ(Earlier.ScriptPages, 3);
  EXPECT_EQ(Earlier.SmmOwned, 1);
}

// Refused, or answered with a warning that hands back no page (the address
// slot still holds the limit): no record either way.
TEST_F(BootScript, NoPageForTheRecordLeavesTheTokenAndRegistersNothing) {
  for (EFI_STATUS Status : {EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND, EFI_WARN_STALE_DATA}) {
    SCOPED_TRACE(emu::StatusName(Status));
    emu::Platform Fresh;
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
    emu::Platform Fresh;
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

TEST_F(BootScript, AnSmmCopyTheDatabaseDoesNotKeepGoesBack) {
  Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  emu::LoadedImage &Smm = Load(SmmLoad);
  // The SMM load's own Set64 is the second of the boot.
  P().Faults().Fail(Service::PcdSet64, 2, EFI_WARN_STALE_DATA);
  EFI_STATUS Status;
  {
    emu::SmmEntry InSmm(P().Firmware());
    DRIVER_ROUTINE(Smm, SaveBootServicesTables)(Smm.Handle(), P().SystemTable());
    Status = DRIVER_ROUTINE(Smm, SetUpBootScriptTable)(Smm.Handle(), P().SystemTable());
  }
  EXPECT_EQ(Status, EFI_NOT_FOUND);
  const auto Copies = P().Trace().Of(Service::SmmAllocatePool);
  ASSERT_EQ(Copies.size(), 1u);
  EXPECT_EQ(P().Firmware().Memory().Find(*Copies[0].Output), nullptr);
  EXPECT_EQ(P().Trace().Count(Service::SmmRegisterProtocolNotify), 0u);
}

TEST_F(BootScript, NoSmmPoolForTheCopyEndsWithTheRecordSetAndNoSmmNotification) {
  Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  emu::LoadedImage &Smm = Load(SmmLoad);
  P().Faults().Fail(Service::SmmAllocatePool, 1, EFI_OUT_OF_RESOURCES);
  EFI_STATUS Status;
  {
    emu::SmmEntry InSmm(P().Firmware());
    DRIVER_ROUTINE(Smm, SaveBootServicesTables)(Smm.Handle(), P().SystemTable());
    Status = DRIVER_ROUTINE(Smm, SetUpBootScriptTable)(Smm.Handle(), P().SystemTable());
  }
  EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Current(Smm), Builder().Record());
  EXPECT_EQ(Builder().SmmRecord(), nullptr);
  EXPECT_EQ(P().Trace().Count(Service::SmmRegisterProtocolNotify), 0u);
}

TEST_F(BootScript, AFailingSmmProbeCountsAsOutsideSmm) {
  Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // The SMM load's third probe, after the two of the runtime binding.
  P().Faults().Fail(Service::InSmm, P().Faults().CallsOf(Service::InSmm) + 3, EFI_DEVICE_ERROR);
  StartSmmLoad();
  // Only the variable binding's, before it.
  EXPECT_EQ(P().Trace().Count(Service::GetSmstLocation), 1u);
  EXPECT_EQ(Builder().SmmRecord(), nullptr);
  EXPECT_TRUE(CallsFor(Service::SmmRegisterProtocolNotify, EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID).empty());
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
  EXPECT_EQ(Image().Variable<EFI_PCD_PROTOCOL *>("PcdInterface"), P().Firmware().Pcd()->Interface());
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

TEST_F(BootScript, AFailedSmmEntryUnhooksTheSmmNotification) {
  Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  emu::LoadedImage &Smm = Load(SmmLoad);
  const uint32_t Installs = P().Faults().CallsOf(Service::InstallProtocolInterface);
  P().Faults().Fail(Service::InstallProtocolInterface, Installs + 2, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(P().StartImage(Smm), EFI_OUT_OF_RESOURCES);
  ASSERT_TRUE(Smm.Unloaded());
  const auto Unhooked = CallsFor(Service::SmmRegisterProtocolNotify, EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID);
  ASSERT_EQ(Unhooked.size(), 2u);
  EXPECT_EQ(Unhooked[1].Arguments[1], 0u);
  EXPECT_EQ(Unhooked[1].Status, EFI_SUCCESS);
  EXPECT_EQ(P().Firmware().Smm()->Notifications().size(), 1u);  // the LockBox handler's own
  P().LockSmm();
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
  EFI_STATUS Status;
  {
    emu::SmmEntry InSmm(P().Firmware());
    DRIVER_ROUTINE(Smm, SaveBootServicesTables)(Smm.Handle(), P().SystemTable());
    Status = DRIVER_ROUTINE(Smm, SetUpBootScriptTable)(Smm.Handle(), P().SystemTable());
  }
  EXPECT_EQ(Status, Case.Result);
  EXPECT_EQ(Builder().SmmRecord(), nullptr);
  EXPECT_EQ(P().Trace().Count(Service::SmmAllocatePool) != 0, Case.SmmTableReached);
  EXPECT_EQ(P().Trace().Count(Service::SmmRegisterProtocolNotify), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Services, EmptySuccess,
    ::testing::Values(EmptySuccessCase{"SmmBaseLookup", Service::LocateProtocol, 2, EFI_SUCCESS, false},
                      EmptySuccessCase{"SmstLocation", Service::GetSmstLocation, 1, EFI_SUCCESS, false},
                      EmptySuccessCase{"SmmPool", Service::SmmAllocatePool, 1, EFI_OUT_OF_RESOURCES, true}),
    [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace dpdtest
