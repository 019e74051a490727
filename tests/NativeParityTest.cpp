// The firmware image that ships (DisplayPolicyDxe.efi, and its runtime form),
// run natively, against the host image on the same boards: every service
// call and hardware access, with addresses named as the trace names them,
// and every finding, must be the same. Each case is a board and boot that
// OVMF cannot give the firmware image: the known chips of each series with
// the strap at both levels, the PMC programmed or not, the calibration, the
// SMM load with its notifications, the runtime form with the pointer registry.
#include "BootFixture.h"
#include "DisplayPolicyProtocol.h"
#include "Guid/TscFrequencyTable.h"
#include "EmulatedBoot.h"
#include "TraceText.h"
#include "VideoTable.h"
#include "fv/VolumeBuilder.h"
#include "loader/ImageSlot.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

namespace dpdtest {
namespace {

struct ParityCase {
  std::string Name;
  uint16_t LpcDeviceId = 0x9D48;
  bool StrapHigh = false;
  bool PmcDecodes = true;            // earlier firmware left the ACPI decode on
  bool Pmc = true;                   // a PMC at 0:31.2 at all
  bool InterruptsEnabled = true;
  bool TablePublished = false;       // a TSC table before the driver: no calibration
  bool Smm = false;                  // a DXE load and an SMM load, the lock, a late SMM variable protocol
  bool Runtime = false;              // the runtime form (subsystem 12), the registry late
  bool RegistryAtStart = false;
};

std::vector<uint8_t> Table(uint8_t Seed, size_t Size) {
  std::vector<uint8_t> Bytes(Size);
  for (size_t Index = 0; Index < Size; Index++) {
    Bytes[Index] = static_cast<uint8_t>(Seed + Index * 7);
  }
  return Bytes;
}

// A firmware image's form names its loads "DisplayPolicyDxeRuntime#N"; the
// host image's are "DisplayPolicyDxe#N" whatever types it is loaded with.
// Addresses the trace leaves as numbers (the interface another driver
// installed in SMM) differ from run to run.
std::string Normalised(std::string Text) {
  Text = std::regex_replace(Text, std::regex("DisplayPolicyDxeRuntime#"), "DisplayPolicyDxe#");
  return std::regex_replace(Text, std::regex("0x[0-9A-F]{9,}"), "(address)");
}

std::string Boot(const ParityCase &Case, emu::DriverImage &Driver) {
  emu::BoardConfig Board;
  Board.Chipset.LpcDeviceId = Case.LpcDeviceId;
  Board.Chipset.AcpiControl = Case.PmcDecodes ? 0x80 : 0x00;
  Board.Chipset.PowerManagementController = Case.Pmc;
  Board.VideoStrapHigh = Case.StrapHigh;
  Board.InterruptsEnabled = Case.InterruptsEnabled;
  Board.PointerRegistry = Case.RegistryAtStart;
  emu::EmulatedBoot Platform(Board);
  Platform.AddFirmwareVolume(fv::BuildVolume({fv::RawFile(VIDEO_TABLE_FILE_A_GUID, Table(1, 200)),
                                              fv::RawFile(VIDEO_TABLE_FILE_B_GUID, Table(2, 120))}));
  static uint64_t Frequency = 2'400'000'000;
  if (Case.TablePublished) {
    Platform.Firmware().System().InstallConfigurationTable(TSC_FREQUENCY_TABLE_GUID, &Frequency);
  }
  emu::ImageOptions Options;
  if (Case.Runtime && !Driver.Native()) {
    // The firmware image's subsystem gives these; the host image is told.
    Options.CodeType = EfiRuntimeServicesCode;
    Options.DataType = EfiRuntimeServicesData;
  }
  Platform.MarkPhase("entry");
  emu::LoadedImage &Dxe = Platform.LoadImage(Driver, Options);
  std::ostringstream Outcome;
  Outcome << "entry " << Platform.StartImage(Dxe) << "\n";
  if (Case.Smm) {
    Platform.MarkPhase("SMM load");
    Options.Smm = true;
    emu::LoadedImage &Smm = Platform.LoadImage(Driver, Options);
    Outcome << "SMM entry " << Platform.StartImage(Smm) << "\n";
  }
  if (!Case.RegistryAtStart) {
    Platform.MarkPhase("the pointer registry arrives");
    Platform.InstallPointerRegistry();
  }
  Platform.MarkPhase("the graphics output driver");
  if (auto *Policy = Platform.Locate<DISPLAY_POLICY_PROTOCOL>(DISPLAY_POLICY_PROTOCOL_GUID)) {
    UINT32 Lid = 0;
    Outcome << "lid " << Policy->GetLidState(&Lid) << " " << Lid << "\n";
    VOID *Found = nullptr;
    UINT32 Size = 0;
    Outcome << "table " << Policy->GetVideoTable(&Found, &Size) << " " << Size << "\n";
    if (Found != nullptr) {
      Platform.BootServices()->FreePool(Found);
    }
  }
  if (Case.Smm) {
    Platform.MarkPhase("the lock");
    Platform.LockSmm();
    Platform.MarkPhase("the SMM variable protocol arrives");
    Platform.InstallSmmVariable();
  }
  Platform.MarkPhase("ExitBootServices");
  Platform.ExitBootServices();
  for (const auto &Defect : Platform.Report().Defects) {
    Outcome << "defect from " << Platform.Describe(Defect.Caller) << ": " << Defect.What << "\n";
  }
  Outcome << "leaks " << Platform.Report().Leaks.size() << "\n";
  return Normalised(emu::StableTrace(Platform) + Outcome.str());
}

class NativeParity : public ::testing::TestWithParam<ParityCase> {};

TEST_P(NativeParity, TheFirmwareImageDoesWhatTheHostImageDoes) {
  emu::DriverImage &Native = emu::OpenDriverImage(GetParam().Runtime ? DPD_FIRMWARE_RUNTIME_IMAGE_PATH
                                                                     : DPD_FIRMWARE_IMAGE_PATH);
  ASSERT_TRUE(Native.Native());
  const std::string Host = Boot(GetParam(), emu::DriverHostImage());
  const std::string Fw = Boot(GetParam(), Native);
  EXPECT_TRUE(Host == Fw) << "first difference at " << FirstDifference(Host, Fw, "host", "native");
  EXPECT_EQ(Host.find("defect"), std::string::npos) << Host;
}

std::vector<ParityCase> Cases() {
  std::vector<ParityCase> All;
  char Name[32];
  // Every listed chip of both series and a chip of each series' range that is
  // not listed, each with the strap low and high.
  for (uint16_t Id : {0xA140, 0xA141, 0xA142, 0xA143, 0xA144, 0xA145, 0xA146, 0xA147, 0xA148, 0xA149, 0xA14A,
                      0xA14B, 0xA14D, 0xA14E, 0xA14F, 0xA150, 0xA14C, 0xA13F, 0xA151, 0x9D40, 0x9D41, 0x9D42,
                      0x9D43, 0x9D46, 0x9D48, 0x9D44, 0x9D3F, 0x9D49, 0x2918}) {
    for (bool High : {false, true}) {
      std::snprintf(Name, sizeof(Name), "Chip%04X_Strap%s", Id, High ? "High" : "Low");
      ParityCase Case{Name};
      Case.LpcDeviceId = Id;
      Case.StrapHigh = High;
      All.push_back(Case);
    }
  }
  ParityCase Case{"PmcNotDecoding"};
  Case.PmcDecodes = false;
  All.push_back(Case);
  Case = {"NoPmc"};
  Case.Pmc = false;
  All.push_back(Case);
  Case = {"TscTablePublishedBefore"};
  Case.TablePublished = true;
  All.push_back(Case);
  Case = {"InterruptsDisabledAtEntry"};
  Case.InterruptsEnabled = false;
  All.push_back(Case);
  Case = {"SmmLoadWithItsNotifications"};
  Case.Smm = true;
  All.push_back(Case);
  Case = {"SmmLoadOnA14x_StrapHigh"};
  Case.Smm = true;
  Case.LpcDeviceId = 0xA145;
  Case.StrapHigh = true;
  All.push_back(Case);
  Case = {"RuntimeFormRegistryLate"};
  Case.Runtime = true;
  All.push_back(Case);
  Case = {"RuntimeFormRegistryAtStart"};
  Case.Runtime = true;
  Case.RegistryAtStart = true;
  All.push_back(Case);
  Case = {"RuntimeFormWithSmm"};
  Case.Runtime = true;
  Case.Smm = true;
  All.push_back(Case);
  return All;
}

INSTANTIATE_TEST_SUITE_P(Boards, NativeParity, ::testing::ValuesIn(Cases()),
                         [](const auto &Info) { return Info.param.Name; });

}  // namespace
}  // namespace dpdtest
