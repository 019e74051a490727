// One whole boot, end to end, against the trace it is expected to leave:
// the runtime image and the SMM load of the driver, the pointer registry
// arriving late, the graphics output driver's calls, a table-building image,
// the lock in its two steps, and ExitBootServices. Every service call and
// hardware access, in order, is compared with tests/fixtures/whole-boot.trace.
//
// After a deliberate change, regenerate the file and read the diff:
//   DPD_UPDATE_GOLDEN=1 build/host/tests/host-tests --gtest_filter='WholeBoot.*'
#include "BootFixture.h"
#include "BootScriptBuilder.h"
#include "DisplayPolicyProtocol.h"
#include "TraceText.h"
#include "VideoTable.h"
#include "fv/VolumeBuilder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace dpdtest {
namespace {

std::string ReadFile(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  std::stringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

class WholeBoot : public BootTest {};

TEST_F(WholeBoot, LeavesTheExpectedTrace) {
  emu::BoardConfig Board;
  Board.Name = "whole-boot";
  emu::EmulatedBoot &Platform = Boot(Board);
  std::vector<uint8_t> TableA(300);
  for (size_t Index = 0; Index < TableA.size(); Index++) {
    TableA[Index] = static_cast<uint8_t>(Index * 3);
  }
  Platform.AddFirmwareVolume(fv::BuildVolume({fv::RawFile(VIDEO_TABLE_FILE_A_GUID, TableA)}));

  Platform.MarkPhase("load and entry of DisplayPolicyDxe#1, runtime code");
  emu::LoadedImage &Dxe = Load({EfiRuntimeServicesCode, EfiRuntimeServicesData, std::nullopt, false});
  ASSERT_EQ(Platform.StartImage(Dxe), EFI_SUCCESS);
  Platform.MarkPhase("load and entry of DisplayPolicyDxe#2, in SMRAM");
  emu::LoadedImage &Smm = Load({EfiRuntimeServicesCode, EfiRuntimeServicesData, std::nullopt, true});
  ASSERT_EQ(Platform.StartImage(Smm), EFI_SUCCESS);

  Platform.MarkPhase("the pointer registry arrives");
  Platform.InstallPointerRegistry();

  Platform.MarkPhase("the graphics output driver");
  auto *Policy = Platform.Locate<DISPLAY_POLICY_PROTOCOL>(DISPLAY_POLICY_PROTOCOL_GUID);
  ASSERT_NE(Policy, nullptr);
  UINT32 Lid = 0;
  EXPECT_EQ(Policy->GetLidState(&Lid), EFI_SUCCESS);
  VOID *Table = nullptr;
  UINT32 Size = 0;
  ASSERT_EQ(Policy->GetVideoTable(&Table, &Size), EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t *>(Table), static_cast<uint8_t *>(Table) + Size), TableA);
  Bs()->FreePool(Table);

  Platform.MarkPhase("a table-building image fills the boot-script table");
  emu::BootScriptBuilder(Platform).FillTable(emu::BootScriptBuilder::SampleContents(0x100), 1);

  Platform.MarkPhase("DXE SMM ready-to-lock");
  Platform.InstallDxeSmmReadyToLock();
  Platform.MarkPhase("SMM ready-to-lock");
  Platform.InstallSmmReadyToLock();
  Platform.MarkPhase("ExitBootServices");
  Platform.ExitBootServices();

  const std::string Actual = emu::StableTrace(Platform);
  const std::string Path = DPD_WHOLE_BOOT_TRACE;
  if (std::getenv("DPD_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(Path, std::ios::binary) << Actual;
    GTEST_SKIP() << "wrote " << Path;
  }
  const std::string Expected = ReadFile(Path);
  ASSERT_FALSE(Expected.empty()) << Path << " is missing or empty: regenerate it (see the top of this file)";
  EXPECT_TRUE(Expected == Actual) << "the boot left another trace than " << Path << "; first difference at "
                                  << FirstDifference(Expected, Actual, "expected", "actual");
}

}  // namespace
}  // namespace dpdtest
