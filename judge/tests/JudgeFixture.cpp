/*
 * Boots one emulated board from load to ExitBootServices in the constructor, then judges what was
 * seen on request. The observer wraps the image starts, the policy calls and the steps, and its
 * Finish fills Seen_. Broken and Why judge Seen_ afresh at each call, so a change made through the
 * reference StepOf returns shows in the next verdict.
 */
#include "JudgeFixture.h"

#include "BootScriptBuilder.h"
#include "fv/VolumeBuilder.h"

#include <algorithm>
#include <stdexcept>

namespace judgetest {

Boot::Boot(const Setup &With) : Platform_(Board(With)) {
  Platform_.AddFirmwareVolume(fv::BuildVolume({fv::RawFile(judge::VideoTableFileA, std::vector<uint8_t>(64, 0xA5)),
                                               fv::RawFile(judge::VideoTableFileB, std::vector<uint8_t>(48, 0xB6))}));
  With.Arm(Platform_);
  Watch_ = std::make_unique<judge::Observer>(Platform_);
  // An early lock puts both of its steps ahead of the first image's entry; the later check of the
  // same flag keeps the lock from coming twice.
  if (With.LockedBeforeEntry) {
    Lock();
  }
  if (With.FillAtRecordInstall) {
    Platform_.FillWhenRecordInstalled([this] {
      Watch_->Step(judge::StepKind::FillBootScript, [this] {
        emu::BootScriptBuilder(Platform_).FillTable(emu::BootScriptBuilder::SampleContents(0x80), 1);
      });
    });
  }
  // These types reach the first load only; the later loads do not take them over from Runtime.
  emu::ImageOptions First;
  if (With.Runtime) {
    First.CodeType = EfiRuntimeServicesCode;
    First.DataType = EfiRuntimeServicesData;
  }
  Watch_->StartImage(Platform_.LoadImage(emu::SelectedDriverImage(), First));
  if (With.DxeLoad) {
    Watch_->StartImage(Platform_.LoadImage());
  }
  if (With.SmmLoad) {
    emu::ImageOptions Options;
    Options.Smm = true;
    Watch_->StartImage(Platform_.LoadImage(emu::SelectedDriverImage(), Options));
  }
  if (With.LateRegistry) {
    Watch_->Step(judge::StepKind::InstallPointerRegistry, [this] { Platform_.InstallPointerRegistry(); });
  }
  if (With.LateSmmVariable) {
    Watch_->Step(judge::StepKind::InstallSmmVariable, [this] { Platform_.InstallSmmVariable(); });
  }
  if (auto *Policy = Platform_.Locate<DISPLAY_POLICY_PROTOCOL>(DISPLAY_POLICY_PROTOCOL_GUID)) {
    Watch_->GetLidState(*Policy);
    Watch_->GetVideoTable(*Policy);
    Watch_->UnsupportedService(*Policy);
    Watch_->WithoutOutputs(*Policy);
  }
  // With FillAtRecordInstall a boot can hold two FillBootScript steps, 0x80 and then 0x100.
  if (Platform_.Firmware().Models().Pcd() != nullptr && emu::BootScriptBuilder(Platform_).Record() != nullptr) {
    Watch_->Step(judge::StepKind::FillBootScript, [this] {
      emu::BootScriptBuilder(Platform_).FillTable(emu::BootScriptBuilder::SampleContents(0x100), 1);
    });
  }
  if (!With.LockedBeforeEntry) {
    Lock();
  }
  Watch_->Step(judge::StepKind::ExitBootServices, [this] { Platform_.ExitBootServices(); });
  Seen_ = Watch_->Finish();
}

void Boot::Lock() {
  Watch_->Step(judge::StepKind::DxeReadyToLock, [this] { Platform_.InstallDxeSmmReadyToLock(); });
  Watch_->Step(judge::StepKind::SmmReadyToLock, [this] { Platform_.InstallSmmReadyToLock(); });
}

// Gives the first step of the kind, and throws if the boot had none, as when no record was there
// to fill.
judge::StepFacts &Boot::StepOf(judge::StepKind Kind) {
  for (auto &Step : Seen_.Steps) {
    if (Step.Kind == Kind) {
      return Step;
    }
  }
  throw std::logic_error("no such step");
}

std::vector<Rule> Boot::Broken() const {
  std::vector<Rule> Rules;
  for (const auto &Each : judge::Judge(Seen_).Broken) {
    // Keeps each rule once, in order of its first finding: Lock, Events, Lock gives Lock, Events.
    if (std::find(Rules.begin(), Rules.end(), Each.Which) == Rules.end()) {
      Rules.push_back(Each.Which);
    }
  }
  return Rules;
}

std::string Boot::Why() const {
  std::string Said;
  for (const auto &Each : judge::Judge(Seen_).Broken) {
    Said += "\n  " + std::string(judge::RuleName(Each.Which)) + ": " + Each.What;
  }
  return Said;
}

// Runs before Platform_ is constructed, so it works from With alone.
emu::BoardConfig Boot::Board(const Setup &With) {
  emu::BoardConfig Made;
  With.Board(Made);
  return Made;
}

}  // namespace judgetest
