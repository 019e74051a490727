// The shared S3 boot-script table outside SMM: the record found or created
// through the PCD tokens, its close and save at DXE SMM ready-to-lock, and
// whether the table has room for its terminator.
#include "BootScriptFixture.h"

#include <gmock/gmock.h>

namespace dpdtest {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;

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
  for (const auto &Message : P().Firmware().Models().LockBox()->Messages()) {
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
  EXPECT_EQ(P().Firmware().Models().LockBox()->Messages()[0].Answer, EFI_NOT_FOUND);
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

}  // namespace
}  // namespace dpdtest
