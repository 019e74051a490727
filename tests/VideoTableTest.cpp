// The video table lookup over real firmware-volume images.
#include "BootFixture.h"
#include "DisplayPolicyProtocol.h"
#include "Guids.h"
#include "Protocol/FirmwareVolume2.h"
#include "VideoTable.h"
#include "fv/VolumeBuilder.h"

#include <gmock/gmock.h>

#include <cstring>
#include <numeric>

namespace dpdtest {
namespace {

using emu::Service;

// Fills Size bytes with Seed + Index * 7 + (Index >> 8), cut to eight bits. The last term keeps
// the sequence from repeating every 256 bytes, because 7 * 256 is 0 modulo 256: with seed 0xA0,
// byte 0 is 0xA0, byte 1 is 0xA7 and byte 256 is 0xA1. Contents shifted by a whole 256-byte block
// therefore do not compare equal.
std::vector<uint8_t> Pattern(size_t Size, uint8_t Seed) {
  std::vector<uint8_t> Bytes(Size);
  for (size_t Index = 0; Index < Size; Index++) {
    Bytes[Index] = static_cast<uint8_t>(Seed + Index * 7 + (Index >> 8));
  }
  return Bytes;
}

// The two tables differ in length as well as in contents, so a size check alone already tells
// which file came back.
const std::vector<uint8_t> TableA = Pattern(4096, 0xA0);
const std::vector<uint8_t> TableB = Pattern(3072, 0xB0);
constexpr EFI_GUID OtherFile = {0x0B1E0B1E, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};

std::vector<uint8_t> Volume(std::vector<fv::FileInput> Files) { return fv::BuildVolume(Files); }

class VideoTable : public BootTest {
 protected:
  // What one lookup gave. Bytes is a copy taken before the buffer is freed. After a lookup that
  // delivered a table, the Table pointer is stale and must not be followed; tests only compare it
  // with null.
  struct Result {
    EFI_STATUS Status;
    VOID *Table;
    UINT32 Size;
    std::vector<uint8_t> Bytes;
  };

  // The defaults, a low strap on chip 0x9D48, make the lookup choose file A, so tests that are not
  // about the choice put the wanted contents under that file's GUID.
  void BootBoard(bool StrapHigh = false, uint16_t Chip = 0x9D48) {
    emu::BoardConfig Board;
    Board.VideoStrapHigh = StrapHigh;
    Board.Chipset.LpcDeviceId = Chip;
    Boot(Board);
  }
  emu::FirmwareVolumeProtocol &AddVolume(std::vector<fv::FileInput> Files, emu::FirmwareVolumeOptions Options = {}) {
    return P().AddFirmwareVolume(Volume(std::move(Files)), Options);
  }
  // Starts the driver and calls GetVideoTable through its record, as the
  // graphics output driver does; the buffer is freed afterwards.
  Result Call() {
    // Only the first call loads and starts the driver; later calls reuse the record. A test can
    // thus make one call, arm a fault or clear a trace, and know that the next call runs nothing
    // but the lookup. The checks here are EXPECT because ASSERT needs a function returning void.
    if (Policy_ == nullptr) {
      Load();
      EXPECT_EQ(Start(), EFI_SUCCESS);
      Policy_ = P().Locate<DISPLAY_POLICY_PROTOCOL>(DISPLAY_POLICY_PROTOCOL_GUID);
      EXPECT_NE(Policy_, nullptr);
      // Drops what the driver's start-up left in both traces, so counts and orderings cover
      // lookups alone. This happens once: later calls add to the traces unless the test clears
      // them itself.
      P().Trace().Clear();
      P().Machine().Trace().Clear();
    }
    Result Got{};
    // Neither value is one that a failed lookup should leave. Tests that expect a null table and
    // size 0 after a failure therefore prove that the lookup wrote both outputs, not that they
    // merely started out that way.
    Got.Table = reinterpret_cast<VOID *>(0x1);
    Got.Size = 0xDEAD;
    Got.Status = Policy_->GetVideoTable(&Got.Table, &Got.Size);
    // EFI_ERROR is false for warnings, so a buffer that comes with a warning is copied and freed
    // as well.
    if (Got.Table != nullptr && !EFI_ERROR(Got.Status)) {
      const auto *Bytes = static_cast<const uint8_t *>(Got.Table);
      Got.Bytes.assign(Bytes, Bytes + Got.Size);
      EXPECT_EQ(Bs()->FreePool(Got.Table), EFI_SUCCESS);
    }
    return Got;
  }
  std::vector<emu::ServiceCall> ReadFiles() { return P().Trace().Of(Service::FvReadFile); }
  // Counts reads of exactly this address. Other memory reads made by the lookup do not count here,
  // which is why a chip without a readable strap can give 0 although memory was read.
  size_t StrapReads() {
    size_t Reads = 0;
    for (const auto &Seen : P().Machine().Trace().Accesses()) {
      Reads += Seen.Kind == emu::AccessKind::MemoryRead && Seen.Address == 0xFDAE0530 ? 1 : 0;
    }
    return Reads;
  }

  // Null until the first Call. Tests that use it directly must make a Call first, and since
  // booting again does not reset it, a test boots its board before that.
  DISPLAY_POLICY_PROTOCOL *Policy_ = nullptr;
};

struct StrapCase {
  const char *Name;
  uint16_t Chip;
  bool StrapHigh;
  bool ExpectB;
};

class StrapSelection : public VideoTable, public ::testing::WithParamInterface<StrapCase> {};

TEST_P(StrapSelection, NamesOneFileInEveryReadFileOfTheCall) {
  BootBoard(GetParam().StrapHigh, GetParam().Chip);
  // This volume holds neither table, so the lookup has to ask both volumes whichever file it
  // wants. The second volume holds both files, so only the requested GUID decides which contents
  // come back.
  AddVolume({fv::RawFile(OtherFile, Pattern(16, 1))});
  AddVolume({fv::RawFile(VIDEO_TABLE_FILE_A_GUID, TableA), fv::RawFile(VIDEO_TABLE_FILE_B_GUID, TableB)});
  const Result Got = Call();
  EXPECT_EQ(Got.Status, EFI_SUCCESS);
  EXPECT_EQ(Got.Bytes, GetParam().ExpectB ? TableB : TableA);
  EXPECT_EQ(Got.Size, (GetParam().ExpectB ? TableB : TableA).size());
  const auto Reads = ReadFiles();
  ASSERT_EQ(Reads.size(), 2u);
  for (const auto &Read : Reads) {
    ASSERT_TRUE(Read.Guid.has_value());
    EXPECT_TRUE(emu::SameGuid(*Read.Guid, GetParam().ExpectB ? VIDEO_TABLE_FILE_B_GUID : VIDEO_TABLE_FILE_A_GUID));
  }
  EXPECT_EQ(StrapReads(), GetParam().Chip == 0x2918 ? 0u : 1u);
  // The strap (and the chip behind it) is read once the volumes are listed
  // and before the first of them is asked for the file.
  const auto Listings = P().Trace().Of(Service::LocateHandleBuffer);
  ASSERT_EQ(Listings.size(), 1u);
  size_t MemoryReads = 0;
  for (const auto &Seen : P().Machine().Trace().Accesses()) {
    if (Seen.Kind == emu::AccessKind::MemoryRead) {
      MemoryReads++;
      EXPECT_GT(Seen.Stamp, Listings[0].Stamp);
      EXPECT_LT(Seen.Stamp, Reads[0].Stamp);
    }
  }
  // Keeps the loop above from passing with nothing to check. It holds for the foreign chip too,
  // where the strap address is not read but some other memory read still takes place.
  EXPECT_GT(MemoryReads, 0u);
}

INSTANTIATE_TEST_SUITE_P(Boards, StrapSelection,
                         ::testing::Values(StrapCase{"Series9D4xStrap0", 0x9D48, false, false},
                                           StrapCase{"Series9D4xStrap1", 0x9D48, true, true},
                                           StrapCase{"SeriesA14xStrap0", 0xA145, false, false},
                                           StrapCase{"SeriesA14xStrap1", 0xA145, true, true},
                                           // No pad table: the strap cannot be read, so file A.
                                           StrapCase{"ForeignChip", 0x2918, true, false}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(VideoTable, TheFileInTheThirdOfThreeVolumesIsReadAfterTheOtherTwo) {
  // The strap is low, so file B in the second volume must be passed over like any other foreign
  // file.
  BootBoard();
  std::vector<emu::FirmwareVolumeProtocol *> Volumes = {&AddVolume({fv::RawFile(OtherFile, Pattern(64, 2))}),
                                                        &AddVolume({fv::RawFile(VIDEO_TABLE_FILE_B_GUID, TableB)}),
                                                        &AddVolume({fv::RawFile(VIDEO_TABLE_FILE_A_GUID, TableA)})};
  const Result Got = Call();
  EXPECT_EQ(Got.Status, EFI_SUCCESS);
  EXPECT_EQ(Got.Bytes, TableA);
  const auto Reads = ReadFiles();
  ASSERT_EQ(Reads.size(), 3u);
  for (size_t Index = 0; Index < 3; Index++) {
    // The first argument of each read is the volume's interface, so this compares the search order
    // with the order in which the volumes were added.
    EXPECT_EQ(Reads[Index].Arguments[0], reinterpret_cast<uint64_t>(Volumes[Index]->Interface())) << Index;
  }
  EXPECT_EQ(Reads[0].Status, EFI_NOT_FOUND);
  EXPECT_EQ(Reads[1].Status, EFI_NOT_FOUND);
  EXPECT_EQ(Reads[2].Status, EFI_SUCCESS);
}

TEST_F(VideoTable, AFileInTheFirstAndSecondVolumesIsReadFromTheFirstOnly) {
  BootBoard();
  // Same length as TableA but another seed, so only the contents can show which volume was read.
  std::vector<uint8_t> Second = Pattern(TableA.size(), 0x55);
  AddVolume({fv::RawFile(VIDEO_TABLE_FILE_A_GUID, TableA)});
  AddVolume({fv::RawFile(VIDEO_TABLE_FILE_A_GUID, Second)});
  const Result Got = Call();
  EXPECT_EQ(Got.Status, EFI_SUCCESS);
  EXPECT_EQ(Got.Bytes, TableA);
  EXPECT_EQ(ReadFiles().size(), 1u);
}

TEST_F(VideoTable, NoVolumeHoldingTheFileTriesEachOnceAndGivesTheLastStatus) {
  BootBoard();
  AddVolume({fv::RawFile(OtherFile, Pattern(8, 3))});
  AddVolume({fv::RawFile(VIDEO_TABLE_FILE_B_GUID, TableB)});
  // The last volume fails differently from the two before it, which simply lack the file.
  // EFI_DEVICE_ERROR as the result therefore shows that the last status wins, not the first one or
  // a fixed EFI_NOT_FOUND.
  emu::FirmwareVolumeOptions Broken;
  Broken.ReadFileStatus = EFI_DEVICE_ERROR;
  AddVolume({fv::RawFile(OtherFile, Pattern(8, 4))}, Broken);
  const Result Got = Call();
  EXPECT_EQ(Got.Status, EFI_DEVICE_ERROR);
  EXPECT_EQ(Got.Table, nullptr);
  EXPECT_EQ(Got.Size, 0u);
  EXPECT_EQ(ReadFiles().size(), 3u);
}

TEST_F(VideoTable, NoVolumeAtAllStillReadsTheStrapAndCallsNoReadFile) {
  BootBoard();
  const Result Got = Call();
  EXPECT_EQ(Got.Status, EFI_NOT_FOUND);
  EXPECT_EQ(Got.Table, nullptr);
  EXPECT_EQ(Got.Size, 0u);
  EXPECT_TRUE(ReadFiles().empty());
  EXPECT_EQ(StrapReads(), 1u);
  // The empty listing hands over no handle buffer, so the driver has nothing to free, and Call
  // skips its own free after an error.
  EXPECT_EQ(P().Trace().Count(Service::FreePool), 0u);
  const auto Listings = P().Trace().Of(Service::LocateHandleBuffer);
  ASSERT_EQ(Listings.size(), 1u);
  for (const auto &Seen : P().Machine().Trace().Accesses()) {
    EXPECT_GT(Seen.Stamp, Listings[0].Stamp) << emu::AccessTrace::Format(Seen);
  }
}

TEST_F(VideoTable, AWarningWithABufferEndsTheSearchAndComesBack) {
  BootBoard();
  emu::FirmwareVolumeOptions Stale;
  Stale.ReadFileStatus = EFI_WARN_STALE_DATA;
  AddVolume({fv::RawFile(VIDEO_TABLE_FILE_A_GUID, TableA)}, Stale);
  // If the search went on after the warning, this 10-byte file would come back in place of the
  // 4096 bytes of TableA, and a second read would be counted.
  AddVolume({fv::RawFile(VIDEO_TABLE_FILE_A_GUID, Pattern(10, 9))});
  const Result Got = Call();
  EXPECT_EQ(Got.Status, EFI_WARN_STALE_DATA);
  EXPECT_EQ(Got.Bytes, TableA);
  EXPECT_EQ(ReadFiles().size(), 1u);
}

TEST_F(VideoTable, AFailingVolumeIsPassedForTheNextOne) {
  BootBoard();
  emu::FirmwareVolumeOptions Broken;
  Broken.ReadFileStatus = EFI_DEVICE_ERROR;
  // The file is present here but its read fails. The later success must replace the earlier error
  // in the returned status.
  AddVolume({fv::RawFile(VIDEO_TABLE_FILE_A_GUID, Pattern(10, 8))}, Broken);
  AddVolume({fv::RawFile(VIDEO_TABLE_FILE_A_GUID, TableA)});
  const Result Got = Call();
  EXPECT_EQ(Got.Status, EFI_SUCCESS);
  EXPECT_EQ(Got.Bytes, TableA);
}

TEST_F(VideoTable, TwoCallsGiveTwoBuffersWithTheSameContents) {
  BootBoard();
  AddVolume({fv::RawFile(VIDEO_TABLE_FILE_A_GUID, TableA)});
  Call();  // starts the driver
  VOID *First = nullptr;
  VOID *Second = nullptr;
  UINT32 FirstSize = 0;
  UINT32 SecondSize = 0;
  // Called directly because Call frees its buffer at once, and the pool could then hand out the
  // same address again. Holding both buffers together makes the comparison of addresses
  // meaningful.
  ASSERT_EQ(Policy_->GetVideoTable(&First, &FirstSize), EFI_SUCCESS);
  ASSERT_EQ(Policy_->GetVideoTable(&Second, &SecondSize), EFI_SUCCESS);
  EXPECT_NE(First, Second);
  EXPECT_EQ(FirstSize, SecondSize);
  EXPECT_EQ(std::memcmp(First, Second, FirstSize), 0);
  // Each buffer belongs to the caller and is returned once.
  EXPECT_EQ(Bs()->FreePool(First), EFI_SUCCESS);
  EXPECT_EQ(Bs()->FreePool(Second), EFI_SUCCESS);
}

TEST_F(VideoTable, TheHandleBufferGoesBackExactlyOncePerCallThatGotOne) {
  BootBoard();
  AddVolume({fv::RawFile(OtherFile, Pattern(8, 5))});
  AddVolume({fv::RawFile(VIDEO_TABLE_FILE_A_GUID, TableA)});
  for (int Round = 0; Round < 3; Round++) {
    Call();
  }
  // The driver's own frees, in order: each one the buffer of its call's
  // listing (pool addresses come round again, so the order tells them apart).
  const auto Located = P().Trace().Of(Service::LocateHandleBuffer);
  std::vector<uint64_t> FreedByDriver;
  for (const auto &Free : P().Trace().Of(Service::FreePool)) {
    // The trace also holds the frees that Call makes for the returned tables; the caller's number
    // leaves only those of the driver.
    if (Free.Caller == Image().Number()) {
      FreedByDriver.push_back(Free.Arguments[0]);
    }
  }
  ASSERT_EQ(Located.size(), 3u);
  ASSERT_EQ(FreedByDriver.size(), 3u);
  for (size_t Index = 0; Index < 3; Index++) {
    ASSERT_TRUE(Located[Index].Output.has_value());
    EXPECT_EQ(FreedByDriver[Index], *Located[Index].Output);
  }
  // What stays is what the caller freed (the fixture reports anything else).
}

TEST_F(VideoTable, AListingThatFailsSearchesNothingAndGivesItsStatus) {
  BootBoard();
  AddVolume({fv::RawFile(VIDEO_TABLE_FILE_A_GUID, TableA)});
  Call();
  // One past the calls counted so far picks the next listing, which is the one in the second Call.
  // The first Call has to come before this, or calls made during start-up could take the fault.
  P().Faults().Fail(Service::LocateHandleBuffer, P().Faults().CallsOf(Service::LocateHandleBuffer) + 1,
                    EFI_OUT_OF_RESOURCES);
  P().Trace().Clear();
  const Result Got = Call();
  EXPECT_EQ(Got.Status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Got.Table, nullptr);
  EXPECT_EQ(Got.Size, 0u);
  EXPECT_TRUE(ReadFiles().empty());
  EXPECT_EQ(P().Trace().Count(Service::FreePool), 0u);
}

TEST_F(VideoTable, AHandleWhoseProtocolCannotBeHadIsPassedOver) {
  BootBoard();
  AddVolume({fv::RawFile(VIDEO_TABLE_FILE_A_GUID, Pattern(10, 7))});
  AddVolume({fv::RawFile(VIDEO_TABLE_FILE_A_GUID, TableA)});
  Call();
  // The next HandleProtocol call is the one for the first handle. Its 10-byte file must not
  // appear, and the single read counted below belongs to the second volume.
  P().Faults().Fail(Service::HandleProtocol, P().Faults().CallsOf(Service::HandleProtocol) + 1, EFI_UNSUPPORTED);
  P().Trace().Clear();
  const Result Got = Call();
  EXPECT_EQ(Got.Status, EFI_SUCCESS);
  EXPECT_EQ(Got.Bytes, TableA);
  EXPECT_EQ(ReadFiles().size(), 1u);
}

TEST_F(VideoTable, ASoleHandleWhoseProtocolCannotBeHadIsNoSuccess) {
  BootBoard();
  AddVolume({fv::RawFile(VIDEO_TABLE_FILE_A_GUID, TableA)});
  Call();
  P().Faults().Fail(Service::HandleProtocol, P().Faults().CallsOf(Service::HandleProtocol) + 1, EFI_UNSUPPORTED);
  const Result Got = Call();
  // With no other volume to try, the error from HandleProtocol itself becomes the result. A status
  // that is no error but brings no interface ends as EFI_NOT_FOUND instead, as AnswerWithoutData
  // checks.
  EXPECT_EQ(Got.Status, EFI_UNSUPPORTED);
  EXPECT_EQ(Got.Table, nullptr);
  EXPECT_EQ(Got.Size, 0u);
}

TEST_F(VideoTable, NullOutputsAreRefusedWithNothingAllocated) {
  BootBoard();
  AddVolume({fv::RawFile(VIDEO_TABLE_FILE_A_GUID, TableA)});
  Call();
  P().Trace().Clear();
  P().Machine().Trace().Clear();
  // Values no path of the lookup would write: the other output is untouched.
  int Sentinel;
  // Null and 0 would not do here, since failed lookups write those; the address of a local
  // variable can only remain if the output was left alone.
  VOID *Table = &Sentinel;
  UINT32 Size = 0xDEAD;
  EXPECT_EQ(Policy_->GetVideoTable(nullptr, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Policy_->GetVideoTable(&Table, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Policy_->GetVideoTable(nullptr, nullptr), EFI_INVALID_PARAMETER);
  // The arguments are checked before anything else: no listing, no strap read and no allocation
  // comes first.
  EXPECT_TRUE(P().Trace().Calls().empty());
  EXPECT_TRUE(P().Machine().Trace().Accesses().empty());
  EXPECT_EQ(Table, &Sentinel);
  EXPECT_EQ(Size, 0xDEADu);
}

struct NoDataCase {
  const char *Name;
  Service Answering;   // the driver's next call of this service answers
  EFI_STATUS Status;   // this, and hands back nothing
  bool GoodVolumeAfter;  // a second volume holds the file
};

class AnswerWithoutData : public VideoTable, public ::testing::WithParamInterface<NoDataCase> {};

// A status that is no error but comes without what the call was for (no
// handles, no interface, no buffer) gives the caller nothing: the search goes
// on, and without another volume holding the file the lookup is no success.
TEST_P(AnswerWithoutData, IsNoTableAndTheSearchGoesOn) {
  BootBoard();
  // A valid file that the lookup would return if the fault did not strike, so 10 bytes in the
  // result would mean the empty answer was not noticed.
  AddVolume({fv::RawFile(VIDEO_TABLE_FILE_A_GUID, Pattern(10, 6))});
  if (GetParam().GoodVolumeAfter) {
    AddVolume({fv::RawFile(VIDEO_TABLE_FILE_A_GUID, TableA)});
  }
  Call();
  // Only one call is affected. In the cases with a second volume, that volume's own interface and
  // read calls are answered normally.
  P().Faults().Fail(GetParam().Answering, P().Faults().CallsOf(GetParam().Answering) + 1, GetParam().Status);
  P().Trace().Clear();
  const Result Got = Call();
  if (GetParam().GoodVolumeAfter) {
    EXPECT_EQ(Got.Status, EFI_SUCCESS);
    EXPECT_EQ(Got.Bytes, TableA);
    EXPECT_EQ(Got.Size, TableA.size());
  } else {
    // The warning or success is not passed on, because with a null table the caller would take it
    // for a delivered one.
    EXPECT_EQ(Got.Status, EFI_NOT_FOUND);
    EXPECT_EQ(Got.Table, nullptr);
    EXPECT_EQ(Got.Size, 0u);
  }
}

// The listing cases have no good volume after them: without handles, no volume can be reached at
// all.
INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerWithoutData,
    ::testing::Values(NoDataCase{"ListingWarns", Service::LocateHandleBuffer, EFI_WARN_STALE_DATA, false},
                      NoDataCase{"ListingSucceedsEmpty", Service::LocateHandleBuffer, EFI_SUCCESS, false},
                      NoDataCase{"SoleInterfaceWarns", Service::HandleProtocol, EFI_WARN_STALE_DATA, false},
                      NoDataCase{"SoleInterfaceSucceedsEmpty", Service::HandleProtocol, EFI_SUCCESS, false},
                      NoDataCase{"InterfaceWarnsThenAGoodVolume", Service::HandleProtocol, EFI_WARN_STALE_DATA, true},
                      NoDataCase{"SoleReadWarns", Service::FvReadFile, EFI_WARN_BUFFER_TOO_SMALL, false},
                      NoDataCase{"SoleReadSucceedsEmpty", Service::FvReadFile, EFI_SUCCESS, false},
                      NoDataCase{"ReadWarnsThenAGoodVolume", Service::FvReadFile, EFI_WARN_STALE_DATA, true}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(VideoTable, TheReturnedBufferIsPoolOwnedByTheCaller) {
  BootBoard();
  AddVolume({fv::RawFile(VIDEO_TABLE_FILE_A_GUID, TableA)});
  Call();
  VOID *Table = nullptr;
  UINT32 Size = 0;
  ASSERT_EQ(Policy_->GetVideoTable(&Table, &Size), EFI_SUCCESS);
  const emu::Allocation *Block = P().Firmware().Memory().Find(reinterpret_cast<uint64_t>(Table));
  ASSERT_NE(Block, nullptr);
  EXPECT_EQ(Block->Type, EfiBootServicesData);
  // The buffer is exactly as long as the file's contents, 4096 bytes, with no header or padding
  // counted in.
  EXPECT_EQ(Block->Size, TableA.size());
  // Until the caller gives it back, the boot reports it as left behind.
  EXPECT_EQ(P().Report().Leaks.size(), 1u);
  Bs()->FreePool(Table);
  EXPECT_TRUE(P().Report().Leaks.empty());
}

TEST_F(VideoTable, StrapInputIsTheLowByteOfThePadValue) {
  BootBoard(true);
  Load();
  // The routine is called in the loaded image without Start, so the result does not depend on the
  // driver's entry having run.
  EXPECT_EQ(DRIVER_ROUTINE(Image(), ReadStrapInput)(VIDEO_TABLE_STRAP_PAD), 1);
  // A pad that cannot be read gives the starting value, 0.
  EXPECT_EQ(DRIVER_ROUTINE(Image(), ReadStrapInput)(0x00FF0000), 0);
}

}  // namespace
}  // namespace dpdtest
