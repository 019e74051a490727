#include "Judge.h"

#include "Guids.h"
#include "Rules.h"
#include "VideoTable.h"

namespace judge {

std::string_view RuleName(Rule Which) {
  switch (Which) {
    case Rule::Defect: return "defect";
    case Rule::Leak: return "leak";
    case Rule::Entry: return "entry";
    case Rule::Record: return "record";
    case Rule::Signal: return "signal";
    case Rule::VideoTable: return "video table";
    case Rule::Operations: return "operations";
    case Rule::Tsc: return "TSC";
    case Rule::Lock: return "lock";
    case Rule::LockBox: return "LockBox";
    case Rule::Events: return "events";
    case Rule::Registry: return "registry";
  }
  return "?";
}

Verdict Judge(const Facts &Seen) {
  Verdict Result;
  const rules::Context Boot(Seen, Result);
  rules::JudgeFindings(Boot);
  rules::JudgeEntries(Boot);
  rules::JudgeVideoTables(Boot);
  rules::JudgeOperations(Boot);
  rules::JudgeTsc(Boot);
  rules::JudgeLock(Boot);
  rules::JudgeEvents(Boot);
  rules::JudgeRegistry(Boot);
  return Result;
}

bool KnownChip(uint16_t DeviceId) {
  if (DeviceId >= 0xA140 && DeviceId <= 0xA150) {
    return DeviceId != 0xA14C;
  }
  return (DeviceId >= 0x9D40 && DeviceId <= 0x9D43) || DeviceId == 0x9D46 || DeviceId == 0x9D48;
}

const EFI_GUID &SelectedFile(const emu::BoardConfig &Board) {
  // A chip without a pad table keeps the strap at 0; a known chip without
  // its GPIO community reads a floating pad: all ones.
  const bool StrapReadsOne =
      KnownChip(Board.Chipset.LpcDeviceId) && (Board.Chipset.GpioCommunities.empty() || Board.VideoStrapHigh);
  return StrapReadsOne ? VIDEO_TABLE_FILE_B_GUID : VIDEO_TABLE_FILE_A_GUID;
}

namespace rules {

bool NamesGuid(const emu::ServiceCall &Call, const EFI_GUID &Guid) {
  return Call.Guid && emu::SameGuid(*Call.Guid, Guid);
}

}  // namespace rules
}  // namespace judge
