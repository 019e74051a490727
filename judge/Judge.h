// The rules a boot of the driver is judged by, the same for every tool: the
// simulator's verdict, each boot of the fault sweep and each boot of the
// fuzzer. What is due follows from the board and from the answers the
// firmware gave the driver's calls (a refused call, or one the fault plan
// answered without doing the work, excuses what it explains, and nothing
// else does):
//
//   defects      no firmware rule broken, nothing left pointing at freed
//                memory or an unloaded image, no pool damaged;
//   leaks        nothing left allocated that nothing keeps, unless the
//                firmware refused to take it back or publish it;
//   entry        each entry answers what the firmware's answers to its
//                calls give it;
//   record       a display policy record on its image's handle for each
//                image that stayed and whose record went in, none else;
//   signal       one boot signal of the boot mode, on a handle of its own,
//                for each such image; none from an SMM load;
//   video table  exactly the table the strap selects from the first volume
//                that gives it, or an error and no table;
//   operations   the record's other operations answer as they must;
//   TSC          a table published before stays the only one; a measured
//                frequency is the board's clock's; none on a chip the driver
//                does not know; one where nothing stopped it;
//   lock         the lock closes a waiting record, and touches nothing of
//                its table but the terminator and the length field;
//   LockBox      the saves reach the handler complete, byte for byte, and
//                the handler accepts them where it answers;
//   events       each event an image creates is a signal notification at
//                TPL_CALLBACK;
//   registry     only an image loaded as runtime code hands the pointer
//                registry an address.
#pragma once

#include "Facts.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace judge {

enum class Rule : uint8_t {
  Defect,
  Leak,
  Entry,
  Record,
  Signal,
  VideoTable,
  Operations,
  Tsc,
  Lock,
  LockBox,
  Events,
  Registry,
};
std::string_view RuleName(Rule Which);

struct Broken {
  Rule Which;
  std::string What;
};

struct Verdict {
  std::vector<Broken> Broken;
  bool Passed() const { return Broken.empty(); }
};

Verdict Judge(const Facts &Seen);

// Why a leak is no defect (the call that refused to give it back or publish
// it), or why a defect is the firmware's doing; none when it is the driver's.
std::optional<std::string> ExplainLeak(const Facts &Seen, const emu::Allocation &Leak);
std::optional<std::string> ExcuseDefect(const Facts &Seen, const emu::Defect &Found);

// The chips whose LPC bridge the driver knows, restated here so that the
// rules do not take the driver's word for it, and the file the strap then
// selects.
bool KnownChip(uint16_t LpcDeviceId);
const EFI_GUID &SelectedFile(const emu::BoardConfig &Board);

}  // namespace judge
