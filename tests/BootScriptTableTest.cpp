// The shared S3 boot-script table: the record found or created through the
// PCD tokens, its close and save at DXE SMM ready-to-lock, the switch to the
// SMM copy at SMM ready-to-lock, and what happens when the record or the
// platform is not what the driver expects.
#include "BootFixture.h"
#include "BootScriptBuilder.h"
#include "DisplayPolicyProtocol.h"
#include "BootScriptTable.h"
#include "Guids.h"
#include "Guid/BootScriptTable.h"
#include "LockBoxClient.h"
#include "PcdAccess.h"
#include "Protocol/SmmAccess2.h"
#include "Protocol/SmmReadyToLock.h"
#include "SmmProbe.h"
#include "StartupRoutines.h"
#include "VariableServicesBinding.h"
#include "firmware/SmmServices.h"
#include "firmware/SmmCommunication.h"
#include "firmware/SmramArena.h"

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
  // The start-up routines of an SMM load up to the boot-script table, in
  // SMM as its entry runs them; the status is the table's.
  EFI_STATUS SetUpInSmm(emu::LoadedImage &Smm) {
    emu::SmmEntry InSmm(P().Firmware(), emu::SmmContext::ImageEntry);
    DRIVER_ROUTINE(Smm, SaveBootServicesTables)(Smm.Handle(), P().SystemTable());
    DRIVER_ROUTINE(Smm, ProbeSmm)();
    DRIVER_ROUTINE(Smm, BindVariableServices)(Smm.Handle(), P().SystemTable());
    return DRIVER_ROUTINE(Smm, SetUpBootScriptTable)(Smm.Handle(), P().SystemTable());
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
  EXPECT_TRUE(P().Firmware().Smram().Contains(reinterpret_cast<uint64_t>(Copy)));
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
  emu::LoadedImage &Dxe = Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  emu::LoadedImage &Smm = StartSmmLoad();
  const uint64_t EntryEnd = P().Trace().Calls().back().Stamp;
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
  // The close and the save came from the DXE load; in SMM nothing was called.
  for (const auto &Message : P().Firmware().Communication()->Messages()) {
    EXPECT_EQ(Message.Caller, Dxe.Number());
  }
  for (const auto &Call : P().Trace().Calls()) {
    EXPECT_FALSE(Call.Caller == Smm.Number() && Call.Stamp > EntryEnd) << emu::NameOf(Call.Id);
  }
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
    emu::SmmEntry InSmm(P().Firmware(), emu::SmmContext::Dispatch);
    EXPECT_EQ(DRIVER_ROUTINE(Smm, OnSmmReadyToLock)(&EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID, nullptr, nullptr),
              EFI_SUCCESS);
  }
  EXPECT_EQ(P().Trace().Calls().size(), Calls);
}

// Firmware whose own DXE SMM ready-to-lock notification, registered before
// any image's, installs SMM ready-to-lock first: the SMM load takes its copy
// of the record as it stands, unlocked, and the DXE load's notification then
// closes and saves a table the LockBox, locked with SMM, no longer takes.
TEST_F(BootScript, InTheSmmFirstOrderTheCopyIsTakenFirstAndTheDxeNotificationClosesAndSavesAfter) {
  emu::BoardConfig Board;
  Board.Smm->LockOrder = emu::SmmLockOrder::SmmFirst;
  Boot(Board);
  emu::LoadedImage &Dxe = Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  emu::LoadedImage &Smm = StartSmmLoad();
  const uint64_t EntryEnd = P().Trace().Calls().back().Stamp;
  uint8_t *Table = Builder().FillTable(emu::BootScriptBuilder::SampleContents(0x100), 1);
  P().InstallDxeSmmReadyToLock();

  BOOT_SCRIPT_TABLE_STATE *Copy = Builder().SmmRecord();
  EXPECT_EQ(Current(Smm), Copy);
  EXPECT_EQ(Copy->ScriptBase, reinterpret_cast<uint64_t>(Table));
  EXPECT_EQ(Copy->ScriptLength, 0x100u);
  EXPECT_EQ(Copy->Locked, 0);  // taken before the close
  EXPECT_EQ(Copy->SmmOwned, 1);
  // The DXE notification ran after SMM locked: it found the record open,
  // closed the table and sent the five messages, all refused.
  EXPECT_EQ(Builder().Record()->Locked, 1);
  EXPECT_EQ(Table[0x100], 0xFF);
  ASSERT_EQ(Messages().size(), 5u);
  for (const auto &Message : P().Firmware().LockBox()->Messages()) {
    EXPECT_EQ(Message.Answer, EFI_ACCESS_DENIED);
  }
  for (const auto &Message : P().Firmware().Communication()->Messages()) {
    EXPECT_EQ(Message.Caller, Dxe.Number());
  }
  for (const auto &Call : P().Trace().Calls()) {
    EXPECT_FALSE(Call.Caller == Smm.Number() && Call.Stamp > EntryEnd) << emu::NameOf(Call.Id);
  }
  // A later SMM lock of the platform's does nothing more.
  const size_t Calls = P().Trace().Calls().size();
  P().InstallSmmReadyToLock();
  EXPECT_EQ(P().Trace().Calls().size(), Calls);
}

// The load in SMRAM hands code outside SMM nothing: no record, no signal, no
// boot-services notification, not even when it runs before the DXE load and
// finds no record; the DXE load then creates the record and waits for the
// lock.
TEST_F(BootScript, AnSmmLoadBeforeTheDxeLoadLeavesTheRecordToIt) {
  emu::LoadedImage &Smm = StartSmmLoad();
  EXPECT_EQ(Builder().Record(), nullptr);
  EXPECT_EQ(Current(Smm), nullptr);
  EXPECT_EQ(P().Trace().Count(Service::AllocatePages), 0u);
  EXPECT_EQ(P().Trace().Count(Service::CreateEvent), 0u);
  EXPECT_EQ(P().Trace().Count(Service::InstallProtocolInterface), 0u);
  ASSERT_NE(Builder().SmmRecord(), nullptr);
  Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  ASSERT_NE(Builder().Record(), nullptr);
  Builder().FillTable(emu::BootScriptBuilder::SampleContents(0x40), 1);
  P().LockSmm();
  EXPECT_EQ(Messages().size(), 5u);
  EXPECT_EQ(Builder().Record()->Locked, 1);
  // The SMM load never knew the record: its copy stays empty but owned.
  EXPECT_EQ(Builder().SmmRecord()->ScriptBase, 0u);
  EXPECT_EQ(Builder().SmmRecord()->SmmOwned, 1);
  EXPECT_TRUE(P().Report().Defects.empty());
}

// Token 0x30001 as code outside SMM may have set it, to memory outside
// SMRAM, across its edges, past the top of memory or to SMM pool another
// image allocated: SMM never writes where the token points. It makes its own
// copy, publishes it and points the token at it.
struct TokenCase {
  const char *Name;
  enum { OutsideSmram, StraddlingSmram, WrappingPastTheTop, AnotherImagesPool } Kind;
};

class SmmCopyToken : public BootScript, public ::testing::WithParamInterface<TokenCase> {};

TEST_P(SmmCopyToken, NeverDecidesWhereSmmWrites) {
  Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  std::vector<uint8_t> Outside(32, 0x5A);
  uint64_t Claimed = reinterpret_cast<uint64_t>(Outside.data());
  VOID *Smram = nullptr;
  {
    emu::SmmEntry InSmm(P().Firmware(), emu::SmmContext::Dispatch);
    ASSERT_EQ(P().Firmware().Smm()->Table()->SmmAllocatePool(EfiRuntimeServicesData, 16, &Smram), EFI_SUCCESS);
  }
  std::memset(Smram, 0, 16);
  switch (GetParam().Kind) {
    case TokenCase::StraddlingSmram: Claimed = emu::SmramArena::Instance().Base() - 8; break;
    case TokenCase::WrappingPastTheTop: Claimed = ~0ull - 7; break;
    case TokenCase::AnotherImagesPool: Claimed = reinterpret_cast<uint64_t>(Smram); break;
    case TokenCase::OutsideSmram: break;
  }
  P().Firmware().Pcd()->SetValue(BOOT_SCRIPT_TOKEN_SPACE_GUID, BOOT_SCRIPT_SMM_STATE_TOKEN, Claimed);
  emu::LoadedImage &Smm = Load(SmmLoad);
  EXPECT_EQ(SetUpInSmm(Smm), EFI_SUCCESS);
  BOOT_SCRIPT_TABLE_STATE *Copy = Builder().SmmCopy();
  ASSERT_NE(Copy, nullptr);
  EXPECT_NE(reinterpret_cast<uint64_t>(Copy), Claimed);
  EXPECT_TRUE(P().Firmware().Smram().Contains(reinterpret_cast<uint64_t>(Copy)));
  EXPECT_EQ(Smm.Variable<BOOT_SCRIPT_TABLE_STATE *>("SmmScriptState"), Copy);
  EXPECT_EQ(Builder().SmmRecord(), Copy);
  uint8_t *Table = Builder().FillTable(emu::BootScriptBuilder::SampleContents(0x40), 1);
  P().LockSmm();
  EXPECT_EQ(Copy->ScriptBase, reinterpret_cast<uint64_t>(Table));
  EXPECT_EQ(Copy->SmmOwned, 1);
  EXPECT_THAT(Outside, Each(0x5A));
  EXPECT_THAT(std::vector<uint8_t>(static_cast<uint8_t *>(Smram), static_cast<uint8_t *>(Smram) + 16), Each(0));
  emu::SmmEntry InSmm(P().Firmware(), emu::SmmContext::Dispatch);
  P().Firmware().Smm()->Table()->SmmFreePool(Smram);
}

INSTANTIATE_TEST_SUITE_P(Claims, SmmCopyToken,
                         ::testing::Values(TokenCase{"OutsideSmram", TokenCase::OutsideSmram},
                                           TokenCase{"StraddlingTheStartOfSmram", TokenCase::StraddlingSmram},
                                           TokenCase{"WrappingPastTheTopOfMemory", TokenCase::WrappingPastTheTop},
                                           TokenCase{"AnotherImagesSmmPool", TokenCase::AnotherImagesPool}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// SMRAM the platform does not describe: without a map SMM cannot tell its
// own memory from memory code outside SMM controls, so it binds nothing in
// SMM and writes nothing at the lock.
struct MapCase {
  const char *Name;
  enum { NoAccessProtocol, MapRefused, MapUnwritten, MapTooLarge, MapSizeLies, MapEmpty } Kind;
};

// An SMM access protocol that answers success with a map larger than the
// room it was given, having filled only the room.
EFI_STATUS EFIAPI LyingGetCapabilities(CONST EFI_SMM_ACCESS2_PROTOCOL *, UINTN *SmramMapSize,
                                       EFI_SMRAM_DESCRIPTOR *SmramMap) {
  const UINTN Room = *SmramMapSize;
  std::memset(SmramMap, 0, Room);
  SmramMap[0] = {emu::SmramArena::Instance().Base(), emu::SmramArena::Instance().Base(),
                 emu::SmramArena::Instance().Size(), 0};
  *SmramMapSize = Room + sizeof(EFI_SMRAM_DESCRIPTOR);
  return EFI_SUCCESS;
}

// One that answers success with no region at all.
EFI_STATUS EFIAPI EmptyGetCapabilities(CONST EFI_SMM_ACCESS2_PROTOCOL *, UINTN *SmramMapSize,
                                       EFI_SMRAM_DESCRIPTOR *) {
  *SmramMapSize = 0;
  return EFI_SUCCESS;
}

class NoSmramMap : public BootScript, public ::testing::WithParamInterface<MapCase> {};

TEST_P(NoSmramMap, BindsNothingAndWritesNothing) {
  const MapCase &Case = GetParam();
  const bool OwnProtocol = Case.Kind == MapCase::MapSizeLies || Case.Kind == MapCase::MapEmpty;
  emu::BoardConfig Board;
  Board.Smm->Access = Case.Kind != MapCase::NoAccessProtocol && !OwnProtocol;
  Boot(Board);
  EFI_SMM_ACCESS2_PROTOCOL Answering{};
  Answering.GetCapabilities = Case.Kind == MapCase::MapEmpty ? EmptyGetCapabilities : LyingGetCapabilities;
  EFI_HANDLE AnsweringHandle = nullptr;
  if (OwnProtocol) {
    ASSERT_EQ(Bs()->InstallProtocolInterface(&AnsweringHandle, &EFI_SMM_ACCESS2_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                             &Answering),
              EFI_SUCCESS);
  }
  Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // A record whose table lies in SMRAM: with no map it would pass as outside.
  VOID *Smram = nullptr;
  {
    emu::SmmEntry InSmm(P().Firmware(), emu::SmmContext::Dispatch);
    ASSERT_EQ(P().Firmware().Smm()->Table()->SmmAllocatePool(EfiRuntimeServicesData, 2 * EFI_PAGE_SIZE, &Smram),
              EFI_SUCCESS);
  }
  std::memset(Smram, 0x11, 2 * EFI_PAGE_SIZE);
  *Builder().Record() = {reinterpret_cast<uint64_t>(Smram), 0x10, 1, 0, 0};
  emu::LoadedImage &Smm = Load(SmmLoad);
  if (Case.Kind == MapCase::MapRefused || Case.Kind == MapCase::MapUnwritten) {
    P().Faults().Fail(Service::SmmAccessGetCapabilities, 1,
                      Case.Kind == MapCase::MapRefused ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS);
  }
  for (int Index = 0; Case.Kind == MapCase::MapTooLarge && Index < 8; Index++) {
    Load(SmmLoad);  // each SMM image is a region of its own: nine, with the arena
  }
  ASSERT_EQ(P().StartImage(Smm), EFI_SUCCESS);
  EXPECT_EQ(Smm.Variable<BOOT_SCRIPT_TABLE_STATE *>("SmmScriptState"), nullptr);
  EXPECT_EQ(Current(Smm), nullptr);
  EXPECT_EQ(Builder().SmmCopy(), nullptr);
  EXPECT_TRUE(CallsFor(Service::SmmRegisterProtocolNotify, EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID).empty());
  P().InstallSmmReadyToLock();
  EXPECT_THAT(std::vector<uint8_t>(static_cast<uint8_t *>(Smram), static_cast<uint8_t *>(Smram) + 2 * EFI_PAGE_SIZE),
              Each(0x11));
  if (AnsweringHandle != nullptr) {
    Bs()->UninstallProtocolInterface(AnsweringHandle, &EFI_SMM_ACCESS2_PROTOCOL_GUID, &Answering);
  }
  emu::SmmEntry InSmm(P().Firmware(), emu::SmmContext::Dispatch);
  P().Firmware().Smm()->Table()->SmmFreePool(Smram);
}

INSTANTIATE_TEST_SUITE_P(Maps, NoSmramMap,
                         ::testing::Values(MapCase{"NoSmmAccessProtocol", MapCase::NoAccessProtocol},
                                           MapCase{"SmramMapRefused", MapCase::MapRefused},
                                           // success without the work: the map and its size as the driver left them
                                           MapCase{"SmramMapNotWritten", MapCase::MapUnwritten},
                                           MapCase{"SmramMapLargerThanTheDriverTakes", MapCase::MapTooLarge},
                                           MapCase{"SmramMapSizeLargerThanItsRoom", MapCase::MapSizeLies},
                                           MapCase{"SmramMapEmpty", MapCase::MapEmpty}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// The record outside SMRAM as code outside SMM may have set it: a record in
// SMRAM is not taken, and a table that reaches into SMRAM is not handed on
// to the copy; nothing in SMRAM is written through either.
TEST_F(BootScript, ARecordInSmramIsNotTakenBySmm) {
  Boot();
  VOID *Smram = nullptr;
  {
    emu::SmmEntry InSmm(P().Firmware(), emu::SmmContext::Dispatch);
    ASSERT_EQ(P().Firmware().Smm()->Table()->SmmAllocatePool(EfiRuntimeServicesData, 16, &Smram), EFI_SUCCESS);
  }
  std::memset(Smram, 0, 16);
  P().Firmware().Pcd()->SetValue(BOOT_SCRIPT_TOKEN_SPACE_GUID, BOOT_SCRIPT_STATE_TOKEN,
                                 reinterpret_cast<uint64_t>(Smram));
  emu::LoadedImage &Smm = StartSmmLoad();
  EXPECT_EQ(Current(Smm), nullptr);
  ASSERT_NE(Smm.Variable<BOOT_SCRIPT_TABLE_STATE *>("SmmScriptState"), nullptr);
  P().InstallSmmReadyToLock();
  EXPECT_THAT(std::vector<uint8_t>(static_cast<uint8_t *>(Smram), static_cast<uint8_t *>(Smram) + 16), Each(0));
  EXPECT_EQ(Builder().SmmRecord()->ScriptBase, 0u);
  emu::SmmEntry InSmm(P().Firmware(), emu::SmmContext::Dispatch);
  P().Firmware().Smm()->Table()->SmmFreePool(Smram);
}

TEST_F(BootScript, ATableReachingIntoSmramIsNotHandedToTheCopy) {
  Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  emu::LoadedImage &Smm = StartSmmLoad();
  VOID *Smram = nullptr;
  {
    emu::SmmEntry InSmm(P().Firmware(), emu::SmmContext::Dispatch);
    ASSERT_EQ(P().Firmware().Smm()->Table()->SmmAllocatePool(EfiRuntimeServicesData, 64, &Smram), EFI_SUCCESS);
  }
  std::memset(Smram, 0x11, 64);
  BOOT_SCRIPT_TABLE_STATE *Record = Builder().Record();
  const BOOT_SCRIPT_TABLE_STATE *Copy = Builder().SmmRecord();
  // Its pages end in SMRAM: the table starts a page before the block.
  Record->ScriptBase = reinterpret_cast<uint64_t>(Smram) - EFI_PAGE_SIZE + 0x20;
  Record->ScriptLength = 0x10;
  Record->ScriptPages = 1;
  P().InstallSmmReadyToLock();
  EXPECT_EQ(Current(Smm), Copy);
  EXPECT_EQ(Copy->ScriptBase, 0u);
  EXPECT_EQ(Copy->SmmOwned, 1);
  EXPECT_EQ(Record->SmmOwned, 0);
  EXPECT_THAT(std::vector<uint8_t>(static_cast<uint8_t *>(Smram), static_cast<uint8_t *>(Smram) + 64), Each(0x11));
  emu::SmmEntry InSmm(P().Firmware(), emu::SmmContext::Dispatch);
  P().Firmware().Smm()->Table()->SmmFreePool(Smram);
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
  P().Firmware().Pcd()->SetValue(BOOT_SCRIPT_TOKEN_SPACE_GUID, BOOT_SCRIPT_SMM_STATE_TOKEN,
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
