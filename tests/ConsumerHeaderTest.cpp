// The consumer header as a graphics output driver written in C sees it: the
// same record layout and GUIDs as the driver's C++ view, and the driver's
// operations answering calls made through the header's types from C.
#include "BootFixture.h"
#include "DisplayPolicyProtocol.h"
#include "VideoTable.h"
#include "fv/Guid.h"
#include "fv/VolumeBuilder.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

extern "C" {
// consumer/ConsumerHeader.c, compiled as C99.
extern const UINTN ConsumerRecordSize;
extern const UINTN ConsumerRecordOffsets[5];
extern const UINT32 ConsumerRevision;
extern const EFI_GUID *const ConsumerGuids[3];
EFI_STATUS ConsumerReadPolicy(const DISPLAY_POLICY_PROTOCOL *Policy, UINT32 *LidState, EFI_STATUS *Unsupported,
                              VOID **Table, UINT32 *TableSize);
}

namespace dpdtest {
namespace {

TEST(ConsumerHeader, GivesCTheDriversRecordLayout) {
  EXPECT_EQ(ConsumerRecordSize, sizeof(DISPLAY_POLICY_PROTOCOL));
  const UINTN Driver[5] = {offsetof(DISPLAY_POLICY_PROTOCOL, Revision), offsetof(DISPLAY_POLICY_PROTOCOL, GetLidState),
                           offsetof(DISPLAY_POLICY_PROTOCOL, GetVideoTable),
                           offsetof(DISPLAY_POLICY_PROTOCOL, UnsupportedService),
                           offsetof(DISPLAY_POLICY_PROTOCOL, ReservedGuid)};
  for (size_t Field = 0; Field < 5; Field++) {
    EXPECT_EQ(ConsumerRecordOffsets[Field], Driver[Field]) << "field " << Field;
  }
  EXPECT_EQ(ConsumerRevision, 3u);
}

TEST(ConsumerHeader, GivesCTheGuidsAsTheyAreWritten) {
  const char *Expected[3] = {"EC2E931B-3281-48A5-8107-DF8A8BED3C5D", "8691BB99-4BFA-4BEB-8107-A8145B3906A0",
                             "F831FC3E-9A5C-45BC-9A52-8A1F2C101C64"};
  for (size_t Index = 0; Index < 3; Index++) {
    EXPECT_EQ(fv::FormatGuid(*ConsumerGuids[Index]), Expected[Index]);
  }
}

class ConsumerInC : public BootTest {};

TEST_F(ConsumerInC, CallsTheDriverThroughTheHeadersTypesAndOwnsTheTable) {
  Boot();
  std::vector<uint8_t> Table(1000);
  for (size_t Index = 0; Index < Table.size(); Index++) {
    Table[Index] = static_cast<uint8_t>(Index * 13 + 5);
  }
  P().AddFirmwareVolume(fv::BuildVolume({fv::RawFile(VIDEO_TABLE_FILE_A_GUID, Table)}));
  Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  const auto *Policy = P().Locate<DISPLAY_POLICY_PROTOCOL>(DISPLAY_POLICY_PROTOCOL_GUID);
  ASSERT_NE(Policy, nullptr);

  UINT32 Lid = 0;
  EFI_STATUS Unsupported = EFI_SUCCESS;
  VOID *Got = nullptr;
  UINT32 Size = 0;
  EXPECT_EQ(ConsumerReadPolicy(Policy, &Lid, &Unsupported, &Got, &Size), EFI_SUCCESS);
  EXPECT_EQ(Lid, 1u);
  EXPECT_EQ(Unsupported, EFI_UNSUPPORTED);
  ASSERT_NE(Got, nullptr);
  ASSERT_EQ(Size, Table.size());
  EXPECT_EQ(std::memcmp(Got, Table.data(), Size), 0);
  // The caller's to give back; the boot's end would report it left behind.
  EXPECT_EQ(Bs()->FreePool(Got), EFI_SUCCESS);
}

}  // namespace
}  // namespace dpdtest
