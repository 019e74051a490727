#include "BootFixture.h"
#include "DisplayPolicyProtocol.h"

namespace dpdtest {
namespace {

class EntrySequence : public BootTest {};

TEST_F(EntrySequence, DefaultBootInstallsTheRecord) {
  Load();
  EXPECT_EQ(Start(), EFI_SUCCESS);
  auto *Policy = P().Locate<DISPLAY_POLICY_PROTOCOL>(DISPLAY_POLICY_PROTOCOL_GUID);
  ASSERT_NE(Policy, nullptr);
  EXPECT_EQ(Policy->Revision, 3u);
}

}  // namespace
}  // namespace dpdtest
