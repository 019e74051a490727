// The board entry a failing row prints fails, in dpd-sim, the very call the
// sweep failed: a [[faults]] entry counts a service's calls over the whole
// boot, the sweep an image's own, with the platform's and the other image's
// calls between them.
#include "FaultSweep.h"
#include "Session.h"
#include "SweepReport.h"
#include "firmware/ServiceStatuses.h"

#include <gtest/gtest.h>

namespace {

// The one call a boot's fault plan answered: its caller, service and the
// caller's own count of that service.
struct Injected {
  emu::ImageNumber Caller;
  emu::Service Id;
  uint32_t Occurrence;
  bool operator==(const Injected &) const = default;
};

std::vector<Injected> InjectedCalls(dpdsim::Session &Boot) {
  std::vector<Injected> Found;
  std::map<std::pair<emu::ImageNumber, emu::Service>, uint32_t> Seen;
  for (const auto &Call : Boot.Platform().Trace().Calls()) {
    const uint32_t Count = ++Seen[{Call.Caller, Call.Id}];
    if (Call.Injected) {
      Found.push_back({Call.Caller, Call.Id, Count});
    }
  }
  return Found;
}

TEST(Reproduction, TheBoardEntryFailsTheCallTheSweepFailed) {
  // Two loads of the driver, and the graphics output driver's calls between theirs.
  const dpdsim::BoardFile Board = dpdsim::ResolveBoard("smm-load");
  const auto Points = dpdsweep::CallsOf(dpdsweep::RunBoard(Board, {}));
  ASSERT_GT(Points.size(), 40u);
  size_t Differ = 0;
  for (const auto &Point : Points) {
    // As the sweep does, only a service that answers a status.
    const auto Statuses = emu::ListedStatuses(Point.Id);
    if (Statuses.empty()) {
      continue;
    }
    dpdsim::BoardFile Alone = Board;
    Alone.Faults.push_back({Point.Id, Point.BootOccurrence, Statuses.front()});
    dpdsim::Session Boot(Alone);
    Boot.Run();
    EXPECT_EQ(InjectedCalls(Boot), (std::vector<Injected>{{Point.Image, Point.Id, Point.Occurrence}}))
        << emu::NameOf(Point.Id) << " #" << Point.Occurrence << " of " << Point.ImageName;
    Differ += Point.BootOccurrence != Point.Occurrence ? 1 : 0;
  }
  EXPECT_GT(Differ, 0u) << "no call whose count over the boot differs from its image's";
}

TEST(Reproduction, TheEntryIsTheBoardFilesOwnSyntax) {
  dpdsweep::CallPoint Point;
  Point.Id = emu::Service::LocateProtocol;
  Point.Occurrence = 2;
  Point.BootOccurrence = 5;
  const std::string Entry = dpdsweep::FaultEntry(Point, EFI_NOT_FOUND);
  EXPECT_EQ(Entry, "[[faults]]\nservice = \"LocateProtocol\"\noccurrence = 5\nstatus = \"EFI_NOT_FOUND\"\n");
  const dpdsim::BoardFile Board = dpdsim::ParseBoardText(Entry, "/boards/entry.toml");
  ASSERT_EQ(Board.Faults.size(), 1u);
  EXPECT_EQ(Board.Faults[0].Id, emu::Service::LocateProtocol);
  EXPECT_EQ(Board.Faults[0].Occurrence, 5u);
  EXPECT_EQ(Board.Faults[0].Status, EFI_NOT_FOUND);
}

}  // namespace
