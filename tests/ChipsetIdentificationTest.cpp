// Telling the chip by its LPC bridge's device ID, and the two caches.
#include "BootFixture.h"
#include "ChipsetIdentification.h"

#include <gmock/gmock.h>

namespace dpdtest {
namespace {

// Runs the driver's two identification routines against boards with different LPC device IDs and
// checks the answer, the number of hardware reads and the driver's cache variables. The
// parameterised fixture boots a board with the case's ID, loads the driver and counts reads from
// the machine's access trace. A recognised chip is read once and then served from the cache; an
// unrecognised one is read again at each call. The last test checks that caches belong to one
// loaded image and do not survive into another load or boot.
struct ChipCase {
  uint16_t DeviceId;
  CHIPSET_SERIES Series;
  CHIPSET_GENERATION Generation;
};

class Identification : public BootTest, public ::testing::WithParamInterface<ChipCase> {
 protected:
  void SetUp() override {
    // The ID has to be in the board before Boot, and the image is loaded last so that it starts on
    // that board.
    emu::BoardConfig Board;
    Board.Chipset.LpcDeviceId = GetParam().DeviceId;
    Boot(Board);
    Load();
  }
  // Reads of the LPC bridge's device ID since the last clear.
  size_t DeviceIdReads() {
    size_t Reads = 0;
    for (const auto &Seen : P().Machine().Trace().Accesses()) {
      if (Seen.Kind == emu::AccessKind::MemoryRead) {
        // Any other memory read fails the test. The device ID is the 16-bit register at offset 2
        // of PCI configuration space, hence the width of 2 bytes.
        EXPECT_EQ(Seen.Address, 0xE00F8002u);
        EXPECT_EQ(Seen.Width, 2);
        Reads++;
      }
    }
    // Counting also resets the trace, so each count covers only the calls since the previous one.
    P().Machine().Trace().Clear();
    return Reads;
  }
  bool Listed() const { return GetParam().Generation == ChipsetGenerationSupported; }
};

TEST_P(Identification, SeriesIsReadOnceForAListedChipAndAtEveryCallOtherwise) {
  auto Series = DRIVER_ROUTINE(Image(), GetChipsetSeries);
  EXPECT_EQ(Series(), GetParam().Series);
  EXPECT_EQ(DeviceIdReads(), 1u);
  EXPECT_EQ(Series(), GetParam().Series);
  // Undetermined doubles as the mark of an empty cache, so such an answer cannot be remembered and
  // the second call reads again.
  EXPECT_EQ(DeviceIdReads(), Listed() ? 0u : 1u);
  EXPECT_EQ(Image().Variable<CHIPSET_SERIES>("ChipsetSeriesCache"), GetParam().Series);
  // Only its own cache is touched.
  EXPECT_EQ(Image().Variable<CHIPSET_GENERATION>("ChipsetGenerationCache"), ChipsetGenerationUndetermined);
}

TEST_P(Identification, GenerationIsReadOnceForAListedChipAndAtEveryCallOtherwise) {
  auto Generation = DRIVER_ROUTINE(Image(), GetChipsetGeneration);
  EXPECT_EQ(Generation(), GetParam().Generation);
  EXPECT_EQ(DeviceIdReads(), 1u);
  EXPECT_EQ(Generation(), GetParam().Generation);
  EXPECT_EQ(DeviceIdReads(), Listed() ? 0u : 1u);
  // The generation routine must not fill the series cache as a side effect, even for a listed
  // chip.
  EXPECT_EQ(Image().Variable<CHIPSET_SERIES>("ChipsetSeriesCache"), ChipsetSeriesUndetermined);
}

// Gives 33 cases: 16 IDs of one series, 6 of the other and 11 that must not be recognised.
std::vector<ChipCase> AllCases() {
  std::vector<ChipCase> Cases;
  for (uint16_t Id : {0xA140, 0xA141, 0xA142, 0xA143, 0xA144, 0xA145, 0xA146, 0xA147, 0xA148, 0xA149, 0xA14A, 0xA14B,
                      0xA14D, 0xA14E, 0xA14F, 0xA150}) {
    Cases.push_back({Id, ChipsetSeriesA14x, ChipsetGenerationSupported});
  }
  for (uint16_t Id : {0x9D40, 0x9D41, 0x9D42, 0x9D43, 0x9D46, 0x9D48}) {
    Cases.push_back({Id, ChipsetSeries9D4x, ChipsetGenerationSupported});
  }
  // The gaps in both lists, their neighbours, a virtual machine's LPC bridge,
  // and a bridge that does not answer.
  for (uint16_t Id : {0xA14C, 0xA13F, 0xA151, 0x9D44, 0x9D45, 0x9D47, 0x9D3F, 0x9D49, 0x2918, 0x0000, 0xFFFF}) {
    Cases.push_back({Id, ChipsetSeriesUndetermined, ChipsetGenerationUndetermined});
  }
  return Cases;
}

INSTANTIATE_TEST_SUITE_P(DeviceIds, Identification, ::testing::ValuesIn(AllCases()), [](const auto &Info) {
  char Name[16];
  // 0xA140 becomes IdA140. Test names must be unique, so an ID may appear in only one list.
  std::snprintf(Name, sizeof(Name), "Id%04X", Info.param.DeviceId);
  return std::string(Name);
});

class IdentificationCaches : public BootTest {};

TEST_F(IdentificationCaches, EveryLoadStartsUndetermined) {
  Load();
  EXPECT_EQ(DRIVER_ROUTINE(Image(), GetChipsetSeries)(), ChipsetSeries9D4x);
  EXPECT_EQ(DRIVER_ROUTINE(Image(), GetChipsetGeneration)(), ChipsetGenerationSupported);
  // Loaded in the same boot after the first image has filled its caches, so any shared variables
  // would show here.
  emu::LoadedImage &Second = Load();
  EXPECT_EQ(Second.Variable<CHIPSET_SERIES>("ChipsetSeriesCache"), ChipsetSeriesUndetermined);
  EXPECT_EQ(Second.Variable<CHIPSET_GENERATION>("ChipsetGenerationCache"), ChipsetGenerationUndetermined);

  // The copy the next boot gets back starts over as well, on another chip.
  emu::BoardConfig Other;
  Other.Chipset.LpcDeviceId = 0xA14B;
  Boot(Other);
  emu::LoadedImage &Fresh = Load();
  EXPECT_EQ(Fresh.Variable<CHIPSET_SERIES>("ChipsetSeriesCache"), ChipsetSeriesUndetermined);
  // A value left from the first boot would be ChipsetSeries9D4x, so this answer must come from a
  // new read.
  EXPECT_EQ(DRIVER_ROUTINE(Fresh, GetChipsetSeries)(), ChipsetSeriesA14x);
}

}  // namespace
}  // namespace dpdtest
