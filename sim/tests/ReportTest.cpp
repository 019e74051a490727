// The report of a boot whose driver left addresses that lead nowhere: the
// PCD tokens, the TSC table, the record the graphics output driver located.
// Each is the driver's word; the report reads only memory the platform
// knows, says where an address leads nowhere, and still gives the verdict.
#include "BoardFile.h"
#include "Guid/BootScriptTable.h"
#include "Guid/TscFrequencyTable.h"
#include "Report.h"
#include "Session.h"
#include "TextReport.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

TEST(Report, ReadsNothingADriverLeftOutsideLiveMemory) {
  dpdsim::Session Boot(dpdsim::ResolveBoard("smm-load"));
  Boot.Run();
  auto &Fw = Boot.Platform().Firmware();
  ASSERT_TRUE(Boot.Record);
  Fw.Memory().FreePool(Boot.Record->Policy);
  Fw.Models().Pcd()->SetValue(BOOT_SCRIPT_TOKEN_SPACE_GUID, BOOT_SCRIPT_STATE_TOKEN, 0xDEAD00000000);
  Fw.Models().Pcd()->SetValue(BOOT_SCRIPT_TOKEN_SPACE_GUID, BOOT_SCRIPT_SMM_STATE_TOKEN, 0xDEAD00001000);
  Fw.System().InstallConfigurationTable(TSC_FREQUENCY_TABLE_GUID, reinterpret_cast<VOID *>(0xDEAD00002000));
  const dpdsim::Json Report = dpdsim::BuildReport(Boot, {});
  std::ostringstream Printed;
  dpdsim::PrintReport(Printed, Report, false);
  EXPECT_FALSE(Printed.str().empty());
  const std::string Text = Report.dump();
  for (const char *Said : {"token 0x30000 names 0xDEAD00000000, which holds no memory the platform knows",
                           "token 0x30001 names 0xDEAD00001000, which holds no memory the platform knows",
                           "TSC_FREQUENCY_TABLE_GUID names 0xDEAD00002000, which holds no memory the platform knows",
                           "is no memory the platform knows by the end of the boot"}) {
    EXPECT_NE(Text.find(Said), std::string::npos) << Said << "\n" << Text;
  }
  EXPECT_EQ(Report["verdict"]["exit_status"], 1);
}

// A record and a TSC table a driver put at odd addresses of live memory are
// read where they lie, as unaligned bytes.
TEST(Report, ReadsWhatADriverLeftAtAnOddAddress) {
  dpdsim::Session Boot(dpdsim::ResolveBoard("smm-load"));
  Boot.Run();
  auto &Fw = Boot.Platform().Firmware();
  VOID *Block = nullptr;
  ASSERT_EQ(Fw.Memory().AllocatePool(EfiBootServicesData, 64, &Block, 1), EFI_SUCCESS);
  auto *Bytes = static_cast<uint8_t *>(Block);
  for (size_t Index = 0; Index < 64; Index++) {
    Bytes[Index] = static_cast<uint8_t>(Index);
  }
  Fw.Models().Pcd()->SetValue(BOOT_SCRIPT_TOKEN_SPACE_GUID, BOOT_SCRIPT_STATE_TOKEN, reinterpret_cast<uint64_t>(Bytes + 1));
  Fw.Models().Pcd()->SetValue(BOOT_SCRIPT_TOKEN_SPACE_GUID, BOOT_SCRIPT_SMM_STATE_TOKEN, reinterpret_cast<uint64_t>(Bytes + 19));
  Fw.System().InstallConfigurationTable(TSC_FREQUENCY_TABLE_GUID, Bytes + 37);
  const dpdsim::Json Report = dpdsim::BuildReport(Boot, {});
  EXPECT_EQ(Report["summary"]["boot_script"]["record"]["script_base"], 0x0807060504030201ull);
  EXPECT_EQ(Report["summary"]["tsc"]["published_hz"], 0x2C2B2A2928272625ull);
}

}  // namespace
