#include "BootFixture.h"

#include "Guid/TscFrequencyTable.h"

#include <algorithm>
#include <sstream>

namespace dpdtest {

emu::EmulatedBoot &BootTest::Boot(emu::BoardConfig Board) {
  Image_ = nullptr;
  Platform_.reset();
  Platform_ = std::make_unique<emu::EmulatedBoot>(std::move(Board));
  return *Platform_;
}

emu::LoadedImage &BootTest::Load(emu::ImageOptions Options) {
  if (!Platform_) {
    Boot();
  }
  Image_ = &Platform_->LoadImage(emu::SelectedDriverImage(), Options);
  return *Image_;
}

void BootTest::PublishTscFrequency() {
  static uint64_t Frequency = 2'400'000'000;
  Platform_->Firmware().System().InstallConfigurationTable(TSC_FREQUENCY_TABLE_GUID, &Frequency);
}

std::vector<emu::Access> BootTest::PortAccesses(uint16_t Port) {
  std::vector<emu::Access> Found;
  for (const auto &Entry : Platform_->Machine().Trace().Accesses()) {
    if ((Entry.Kind == emu::AccessKind::PortRead || Entry.Kind == emu::AccessKind::PortWrite) && Entry.Address == Port) {
      Found.push_back(Entry);
    }
  }
  return Found;
}

std::string Describe(const emu::Findings &Findings, emu::EmulatedBoot &Platform) {
  std::string Text;
  for (const auto &Defect : Findings.Defects) {
    Text += "defect in " + std::string(emu::NameOf(Defect.Id)) + " from " + Platform.Describe(Defect.Caller) + ": " +
            Defect.What + "\n";
  }
  for (const auto &Leak : Findings.Leaks) {
    Text += std::to_string(Leak.Size) + " bytes left allocated by " + Platform.Describe(Leak.Owner) + "\n";
  }
  return Text;
}

std::string FirstDifference(const std::string &A, const std::string &B, const std::string &NameA,
                            const std::string &NameB) {
  std::istringstream InA(A), InB(B);
  std::string LineA, LineB;
  for (int Number = 1;; Number++) {
    const bool HasA = static_cast<bool>(std::getline(InA, LineA));
    const bool HasB = static_cast<bool>(std::getline(InB, LineB));
    if (!HasA && !HasB) {
      return "none";
    }
    if (!HasA || !HasB || LineA != LineB) {
      return "line " + std::to_string(Number) + ":\n  " + NameA + ": " + (HasA ? LineA : "(end)") + "\n  " + NameB +
             ": " + (HasB ? LineB : "(end)");
    }
  }
}

void BootTest::TearDown() {
  if (!Platform_) {
    return;
  }
  emu::Findings Findings = Platform_->Report();
  if (DefectsExpected_) {
    Findings.Defects.clear();
  }
  std::vector<uint64_t> Unclaimed = ExpectedLeaks_;
  std::erase_if(Findings.Leaks, [&](const emu::Allocation &Leak) {
    auto Claimed = std::find(Unclaimed.begin(), Unclaimed.end(), Leak.Address);
    if (Claimed == Unclaimed.end()) {
      return false;
    }
    Unclaimed.erase(Claimed);
    return true;
  });
  EXPECT_TRUE(Unclaimed.empty()) << Unclaimed.size() << " expected leak(s) did not happen";
  EXPECT_TRUE(Findings.Defects.empty() && Findings.Leaks.empty()) << Describe(Findings, *Platform_);
  Platform_.reset();
}

}  // namespace dpdtest
