#include "DifferentialBoot.h"

#include "AddressNames.h"
#include "FuzzedBoot.h"
#include "loader/ImageSlot.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

namespace dpdfuzz {
namespace {

// Addresses the names leave as numbers (an interface another driver
// installed in SMM) differ from run to run; the firmware image's runtime
// form names its loads by its own file.
std::string Normalised(std::string Text) {
  static const std::string Runtime = "DisplayPolicyDxeRuntime#";
  for (size_t At = Text.find(Runtime); At != std::string::npos; At = Text.find(Runtime, At)) {
    Text.replace(At, Runtime.size(), "DisplayPolicyDxe#");
  }
  for (size_t At = Text.find("0x"); At != std::string::npos; At = Text.find("0x", At + 1)) {
    size_t End = At + 2;
    while (End < Text.size() && std::isxdigit(static_cast<unsigned char>(Text[End])) != 0) {
      End++;
    }
    if (End - At - 2 >= 9) {
      Text.replace(At, End - At, "(address)");
    }
  }
  return Text;
}

// A hardware access as compared: the time it took place is the clock's, the
// same in both boots when everything before it was.
struct Compared {
  uint64_t Address = 0;
  uint64_t Value = 0;
  emu::AccessKind Kind{};
  uint8_t Width = 0;
  bool InterruptsEnabled = false;
  bool operator==(const Compared &) const = default;
};

// What one boot did, kept once its platform is gone: the platform's own
// allocations of the next boot then fall where this one's did.
struct Observed {
  std::vector<std::string> Calls;        // as the stable trace writes them
  std::vector<uint32_t> AccessesBefore;  // per call: the accesses made before it
  std::vector<Compared> Accesses;
  std::vector<std::string> After;        // findings, leaks and the verdict, after the boot
};

// Into Seen, whose storage serves one input after another: the thousands of
// accesses of a wait loop are not allocated again for each.
void Observe(const BootScenario &Scenario, emu::DriverImage &Driver, Observed &Seen) {
  Seen.Calls.clear();
  Seen.AccessesBefore.clear();
  Seen.Accesses.clear();
  Seen.After.clear();
  FuzzedBoot Run(Scenario, Driver, true);
  const judge::Verdict Verdict = Run.Run(true);
  emu::EmulatedBoot &Boot = Run.Platform();
  const auto &Calls = Boot.Trace().Calls();
  const auto &Accesses = Boot.Machine().Trace().Accesses();
  emu::AddressNames Names(Boot);
  size_t Access = 0;
  for (const auto &Call : Calls) {
    while (Access < Accesses.size() && Accesses[Access].Stamp < Call.Stamp) {
      Access++;
    }
    Names.Produced(Call);
    Seen.Calls.push_back(Normalised(Names.Call(Call, true)));
    Seen.AccessesBefore.push_back(static_cast<uint32_t>(Access));
  }
  for (const auto &Each : Accesses) {
    Seen.Accesses.push_back({Each.Address, Each.Value, Each.Kind, Each.Width, Each.InterruptsEnabled});
  }
  for (const auto &Defect : Boot.Report().Defects) {
    Seen.After.push_back(Normalised("finding of " + Boot.Describe(Defect.Caller) + ": " + Defect.What));
  }
  Seen.After.push_back("leaks: " + std::to_string(Boot.Report().Leaks.size()));
  for (const auto &Each : Verdict.Broken) {
    Seen.After.push_back(Normalised("broken rule " + std::string(judge::RuleName(Each.Which)) + ": " + Each.What));
  }
}

// The boot's events in order, calls and accesses merged: the Index-th.
std::string EventText(const Observed &Seen, size_t Index) {
  size_t Access = 0;
  for (size_t Call = 0; Call <= Seen.Calls.size(); Call++) {
    const size_t Before = Call < Seen.Calls.size() ? Seen.AccessesBefore[Call] : Seen.Accesses.size();
    if (Index < Before - Access) {
      const Compared &Each = Seen.Accesses[Access + Index];
      emu::Access Entry;
      Entry.Kind = Each.Kind;
      Entry.Width = Each.Width;
      Entry.Address = Each.Address;
      Entry.Value = Each.Value;
      Entry.InterruptsEnabled = Each.InterruptsEnabled;
      return emu::AccessTrace::Format(Entry);
    }
    Index -= Before - Access;
    Access = Before;
    if (Call == Seen.Calls.size()) {
      break;
    }
    if (Index == 0) {
      return Seen.Calls[Call];
    }
    Index--;
  }
  return "(the boot ended)";
}

// The position, among the merged events, of the first that differs; none
// when all are the same.
std::optional<size_t> FirstEventApart(const Observed &A, const Observed &B) {
  size_t Events = 0, Access = 0;
  for (size_t Call = 0;; Call++) {
    const bool CallA = Call < A.Calls.size(), CallB = Call < B.Calls.size();
    const size_t UpToA = CallA ? A.AccessesBefore[Call] : A.Accesses.size();
    const size_t UpToB = CallB ? B.AccessesBefore[Call] : B.Accesses.size();
    for (; Access < std::min(UpToA, UpToB); Access++, Events++) {
      if (!(A.Accesses[Access] == B.Accesses[Access])) {
        return Events;
      }
    }
    if (UpToA != UpToB || CallA != CallB || (CallA && A.Calls[Call] != B.Calls[Call])) {
      return Events;
    }
    if (!CallA) {
      return std::nullopt;
    }
    Events++;
  }
}

}  // namespace

emu::DriverImage &DifferentialImage() {
  const char *Path = std::getenv("DPD_DRIVER_IMAGE");
  return emu::OpenDriverImage(Path != nullptr && *Path != '\0' ? Path : DPD_DIFFERENTIAL_IMAGE_PATH);
}

std::string FirstDifference(const BootScenario &Scenario, emu::DriverImage &Native) {
  static thread_local Observed Host, Fw;
  Observe(Scenario, emu::DriverHostImage(), Host);
  Observe(Scenario, Native, Fw);
  if (const auto At = FirstEventApart(Host, Fw)) {
    std::string Why = "the two images parted at event " + std::to_string(*At) + " of the boot:\n";
    for (size_t Before = *At > 3 ? *At - 3 : 0; Before < *At; Before++) {
      Why += "  both:   " + EventText(Host, Before) + "\n";
    }
    Why += "  host:   " + EventText(Host, *At) + "\n";
    Why += "  native: " + EventText(Fw, *At) + "\n";
    return Why;
  }
  for (size_t Line = 0; Line < std::max(Host.After.size(), Fw.After.size()); Line++) {
    const std::string A = Line < Host.After.size() ? Host.After[Line] : "(nothing)";
    const std::string B = Line < Fw.After.size() ? Fw.After[Line] : "(nothing)";
    if (A != B) {
      return "the two images did the same, but ended differently:\n  host:   " + A + "\n  native: " + B + "\n";
    }
  }
  return {};
}

}  // namespace dpdfuzz
