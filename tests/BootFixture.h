// A boot of the emulated platform for a test: builds the board, loads the
// driver, and at the end fails the test on any defect or leak the boot
// revealed that the test did not claim as expected.
#pragma once

#include "EmulatedBoot.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace dpdtest {

class BootTest : public ::testing::Test {
 protected:
  void TearDown() override;

  // A fresh platform; the previous one, if any, ends first.
  emu::EmulatedBoot &Boot(emu::BoardConfig Board = {});
  emu::LoadedImage &Load(emu::ImageOptions Options = {});
  EFI_STATUS Start() { return P().StartImage(*Image_); }

  // Publishes a TSC frequency as an earlier image would, so that the entry's
  // calibration finds it and the test sees only the rest of the entry.
  void PublishTscFrequency();

  emu::EmulatedBoot &P() { return *Platform_; }
  emu::LoadedImage &Image() { return *Image_; }
  EFI_BOOT_SERVICES *Bs() { return Platform_->BootServices(); }

  // The test expects the boot to record defects; they are not reported.
  void ExpectDefects() { DefectsExpected_ = true; }
  // The test expects this allocation to be left behind.
  void ExpectLeak(const void *Address) { ExpectedLeaks_.push_back(reinterpret_cast<uint64_t>(Address)); }

  // Every port access to Port, in order.
  std::vector<emu::Access> PortAccesses(uint16_t Port);

 private:
  std::unique_ptr<emu::EmulatedBoot> Platform_;
  emu::LoadedImage *Image_ = nullptr;
  bool DefectsExpected_ = false;
  std::vector<uint64_t> ExpectedLeaks_;
};

std::string Describe(const emu::Findings &Findings, emu::EmulatedBoot &Platform);

// The first line at which two texts part, each named, for a readable failure.
std::string FirstDifference(const std::string &A, const std::string &B, const std::string &NameA,
                            const std::string &NameB);

}  // namespace dpdtest
