// Board files: each key lands in the field of the board it names, a key
// left out keeps the default board's value (which boards/default.toml
// spells out), paths are taken from the board file's folder, and a phase
// list runs only in an order a boot can have.
#include "BoardFile.h"
#include "VideoTable.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using dpdsim::ParseBoardText;

// The fields of a board that the platform is built from, as text, so that
// two boards compare in one expectation and a difference shows by name.
std::string Fields(const dpdsim::BoardFile &Board) {
  const emu::BoardConfig &C = Board.Config;
  std::string Text = "boot-mode=" + std::to_string(C.BootMode) + " hob-list=" + std::to_string(C.HobList) +
                     " ec=" + (C.EmbeddedControllerStatus ? std::to_string(*C.EmbeddedControllerStatus) : "none") +
                     " interrupts=" + std::to_string(C.InterruptsEnabled) + " lpc=" + std::to_string(C.Chipset.LpcDeviceId) +
                     " pmc=" + std::to_string(C.Chipset.PowerManagementController) +
                     " pmc-id=" + std::to_string(C.Chipset.PmcDeviceId) + " acpi-base=" + std::to_string(C.Chipset.AcpiBase) +
                     " acpi-control=" + std::to_string(C.Chipset.AcpiControl) + " communities=";
  for (uint8_t Port : C.Chipset.GpioCommunities) {
    Text += std::to_string(Port) + ",";
  }
  Text += " pads=";
  for (const auto &Pad : C.Chipset.Pads) {
    Text += std::to_string(Pad.PortId) + "/" + std::to_string(Pad.Offset) + "/" + std::to_string(Pad.High) + ",";
  }
  Text += " strap=" + std::to_string(C.VideoStrapHigh) + " tsc=" + std::to_string(C.Clock.TscHz) +
          " real-time=" + std::to_string(C.Clock.RealTime) + " port-read=" + std::to_string(C.Clock.PortReadCost) +
          " pause=" + std::to_string(C.Clock.PauseCost) + " service-call=" + std::to_string(C.Clock.ServiceCallCost) +
          " wide=" + std::to_string(C.PmTimer.Wide32) +
          " start=" + std::to_string(C.PmTimer.StartCount) + " fault=" + std::to_string(static_cast<int>(C.PmTimer.Injected)) +
          " jump-at=" + std::to_string(C.PmTimer.JumpAt) + " jump-by=" + std::to_string(C.PmTimer.JumpBy) +
          " published=" + (Board.PublishedTscHz ? std::to_string(*Board.PublishedTscHz) : "none") + " volumes=";
  for (const auto &Volume : Board.Volumes) {
    Text += std::to_string(static_cast<int>(Volume.From)) + ":" + Volume.Path + ":" + std::to_string(Volume.Files.size()) +
            ":" + std::to_string(Volume.Protocol.ReadFileStatus.value_or(0)) + ",";
  }
  Text += " images=";
  for (const auto &Image : Board.Images) {
    Text += std::to_string(Image.CodeType) + "/" + std::to_string(Image.DataType) + "/" + std::to_string(Image.FromVolume) +
            "/" + std::to_string(Image.Smm) + ",";
  }
  Text += " pcd=" + (C.Pcd ? std::to_string(C.Pcd->Tokens.size()) : "none");
  Text += " smm=" + (C.Smm ? std::to_string(C.Smm->Communication) : "none") + " smm-locked=" + std::to_string(C.SmmLocked);
  if (C.Smm) {
    Text += " rules=";
    for (const auto &Rule : C.Smm->LockBox.Rules) {
      Text += std::to_string(Rule.Message) + "/" + std::to_string(static_cast<int>(Rule.Do)) + "/" +
              std::to_string(Rule.Status) + ",";
    }
    Text += " entries=";
    for (const auto &Entry : C.Smm->LockBox.Preloaded) {
      Text += std::to_string(Entry.Guid.Data1) + "/" + std::to_string(Entry.Bytes.size()) + "/" +
              std::to_string(Entry.Attributes) + ",";
    }
  }
  Text += " registry=" + std::to_string(C.PointerRegistry) + " smm-variable=" + std::to_string(C.SmmVariable);
  const dpdsim::BootScriptSpec &Script = Board.BootScript;
  Text += " boot-script=" + std::to_string(Script.Record) + "/" + std::to_string(Script.SmmRecord) + "/" +
          std::to_string(Script.TableLength) + "/" + std::to_string(Script.TablePages) + "/" +
          (Script.ClaimedLength ? std::to_string(*Script.ClaimedLength) : "-") + "/" +
          (Script.ClaimedPages ? std::to_string(*Script.ClaimedPages) : "-");
  Text += " faults=";
  for (const auto &Fault : Board.Faults) {
    Text += std::to_string(static_cast<int>(Fault.Id)) + "#" + std::to_string(Fault.Occurrence) + "=" +
            std::to_string(Fault.Status) + ",";
  }
  Text += " phases=";
  for (const auto &Step : Board.Phases) {
    Text += Step.Name() + ",";
  }
  return Text;
}

TEST(BoardFile, AKeyLeftOutKeepsTheDefaultBoardsValue) {
  const dpdsim::BoardFile Empty = ParseBoardText("", "/boards/empty.toml");
  dpdsim::BoardFile Expected;
  Expected.Volumes.push_back({});
  Expected.Images.push_back({});
  Expected.Phases = dpdsim::DefaultPhases(1, true);
  EXPECT_EQ(Fields(Empty), Fields(Expected));
  EXPECT_EQ(Empty.Name, "empty");
  // The example that spells every default out says the same.
  const dpdsim::BoardFile Default =
      dpdsim::ReadBoardFile((std::filesystem::path(dpdsim::BoardsDirectory()) / "default.toml").string());
  EXPECT_EQ(Fields(Default), Fields(Expected));
}

TEST(BoardFile, EveryKeyReachesItsField) {
  const dpdsim::BoardFile Board = ParseBoardText(R"(
name = "every-key"
description = "all of them"
phases = ["load:2", "entry:2", "load", "locate-policy", "get-video-table", "get-video-table"]
[firmware]
boot-mode = 0x21
hob-list = false
[cpu]
interrupts = false
[chipset]
lpc-device-id = 0xA14F
pmc-device-id = 0xA121
acpi-base = 0x0401
acpi-control = 0x05
gpio-communities = [0xAE, 0x6A]
video-strap = 1
pads = [{ community = 0x6A, offset = 0x400, input = 1 }]
[embedded-controller]
status = 0x08
[clock]
tsc-hz = 3_000_000_000
real-time = true
port-read = "1.0005 us"
pause = "0"
service-call = "2 us"
[pm-timer]
bits = 32
start-count = 0xFFFFFF00
fault = "jump"
jump-at = "200 us"
jump-by = 10000
[tables]
tsc-frequency = 1234
[pcd]
boot-script-tokens = false
[smm]
communication = true
locked = true
[lockbox]
rules = [{ message = 2, action = "refuse", status = "EFI_WRITE_PROTECTED" }, { action = "ignore" }]
entries = [{ guid = "AEA6B965-DCF5-4311-B4B8-0F12464494D2", size = 16, restore-in-place = true }]
[protocols]
pointer-registry = true
smm-variable = true
[boot-script]
table-length = 0x1800
table-pages = 2
claimed-length = 0x2000
claimed-pages = 0
[[volumes]]
image = "volumes/tables.fv"
read-file = "EFI_WARN_STALE_DATA"
[[volumes]]
files = [{ guid = "VIDEO_TABLE_FILE_B_GUID", path = "/abs/b.bin", type = "freeform" }, { guid = "11111111-2222-3333-4444-555555555555", path = "d.efi", type = "driver" }]
fv-name = "5244063C-4411-495A-9252-5B468BE80A53"
block-size = 512
erase-polarity = 0
[[images]]
code-type = "EfiRuntimeServicesCode"
data-type = "EfiRuntimeServicesData"
source = "none"
smm = true
[[images]]
[[faults]]
service = "FvReadFile"
status = "EFI_DEVICE_ERROR"
[[faults]]
service = "AllocatePool"
occurrence = 3
status = "EFI_OUT_OF_RESOURCES"
)",
                                                 "/work/boards/every.toml");
  EXPECT_EQ(Board.Name, "every-key");
  EXPECT_EQ(Board.Description, "all of them");
  EXPECT_EQ(Fields(Board),
            "boot-mode=33 hob-list=0 ec=8 interrupts=0 lpc=41295 pmc=1 pmc-id=41249 acpi-base=1025 acpi-control=5 "
            "communities=174,106, pads=106/1024/1, strap=1 tsc=3000000000 real-time=1 port-read=1000500000 pause=0 "
            "service-call=2000000000 wide=1 start=4294967040 fault=3 jump-at=200000000000 jump-by=10000 published=1234 "
            "volumes=1:/work/boards/volumes/tables.fv:0:" + std::to_string(EFI_WARN_STALE_DATA) + ",2::2:0, images=5/6/0/1,3/4/1/0, "
            "pcd=0 smm=1 smm-locked=1 rules=2/1/" + std::to_string(EFI_WRITE_PROTECTED) + ",0/2/" + std::to_string(EFI_ACCESS_DENIED) +
            ", entries=" + std::to_string(0xAEA6B965u) + "/16/1, registry=1 smm-variable=1 boot-script=0/0/6144/2/8192/0 faults=" +
                std::to_string(static_cast<int>(emu::Service::FvReadFile)) + "#1=" + std::to_string(EFI_DEVICE_ERROR) +
                "," + std::to_string(static_cast<int>(emu::Service::AllocatePool)) + "#3=" +
                std::to_string(EFI_OUT_OF_RESOURCES) +
                ", phases=load:2,entry:2,load:1,locate-policy,get-video-table,get-video-table,");
  const dpdsim::VolumeSpec &Built = Board.Volumes[1];
  ASSERT_EQ(Built.Files.size(), 2u);
  EXPECT_EQ(Built.Files[0].Path, "/abs/b.bin");
  EXPECT_EQ(Built.Files[0].Type, dpdsim::VolumeFileType::Freeform);
  EXPECT_EQ(Built.Files[0].Name.Data1, VIDEO_TABLE_FILE_B_GUID.Data1);
  EXPECT_EQ(Built.Files[1].Path, "/work/boards/d.efi");
  EXPECT_EQ(Built.Files[1].Type, dpdsim::VolumeFileType::Driver);
  EXPECT_EQ(Built.Layout.BlockSize, 512u);
  EXPECT_EQ(Built.Layout.ErasePolarity, 0);
  ASSERT_TRUE(Built.Layout.Name.has_value());
  EXPECT_EQ(Built.Layout.Name->Data1, 0x5244063Cu);
}

TEST(PhaseOrder, RunsOnlyWhatABootCanDo) {
  struct Case {
    std::vector<dpdsim::PhaseStep> Steps;
    size_t Images;
    std::optional<size_t> BadIndex;
    const char *Says;
  };
  const Case Cases[] = {
      {dpdsim::DefaultPhases(1, true), 1, std::nullopt, ""},
      {dpdsim::DefaultPhases(3, false), 3, std::nullopt, ""},
      // The platform may lock before the driver is even loaded.
      {{{"dxe-ready-to-lock", 0}, {"smm-ready-to-lock", 0}, {"load", 1}, {"entry", 1}}, 1, std::nullopt, ""},
      {{{"install-smm-variable", 0}, {"install-smm-variable", 0}}, 1, std::nullopt, ""},
      {{{"install-pointer-registry", 0}, {"install-pointer-registry", 0}}, 1, 1, "comes twice"},
      {{{"exit-boot-services", 0}, {"exit-boot-services", 0}}, 1, 1, "comes twice"},
      {{{"fill-boot-script", 0}, {"fill-boot-script", 0}}, 1, 1, "comes twice"},
      {{}, 1, std::nullopt, ""},
      // The graphics output driver may call before any image ran: it finds nothing.
      {{{"locate-policy", 0}, {"get-lid-state", 0}, {"load", 1}, {"entry", 1}}, 1, std::nullopt, ""},
      {{{"load", 2}, {"entry", 2}, {"load", 1}}, 2, std::nullopt, ""},
      {{{"get-video-table", 0, }, {"locate-policy", 0}}, 1, 0, "needs locate-policy before it"},
      {{{"load", 1}, {"entry", 2}}, 2, 1, "needs load:2 before it"},
      {{{"entry", 1}, {"load", 1}}, 1, 0, "needs load:1 before it"},
      {{{"load", 1}, {"load", 1}}, 1, 1, "comes twice"},
      {{{"load", 1}, {"entry", 1}, {"entry", 1}}, 1, 2, "comes twice"},
      {{{"load", 2}}, 1, 0, "names image 2, but the board has 1 image(s)"},
      {{{"load", 0}}, 1, 0, "names image 0"},
      {{{"reboot", 0}}, 1, 0, "is not a phase"},
  };
  for (const auto &Case : Cases) {
    const auto Error = dpdsim::CheckPhaseOrder(Case.Steps, Case.Images);
    std::string Steps;
    for (const auto &Step : Case.Steps) {
      Steps += Step.Name() + " ";
    }
    ASSERT_EQ(Error.has_value(), Case.BadIndex.has_value()) << Steps << (Error ? Error->What : "");
    if (Error) {
      EXPECT_EQ(Error->Index, *Case.BadIndex) << Steps;
      EXPECT_NE(Error->What.find(Case.Says), std::string::npos) << Steps << ": " << Error->What;
    }
  }
}

}  // namespace
