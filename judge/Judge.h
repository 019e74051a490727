// The rules a boot of the driver is judged by, the same for every tool: the
// simulator's verdict, each boot of the fault sweep and each boot of the
// fuzzer. What is due follows from the board (its chipset, pads, PM timer,
// clock, volumes, HOB list, PCD database, SMM and LockBox, the steps it
// runs) and from the answers the firmware gave the driver's calls: a refused
// call, or one the fault plan answered without doing the work, excuses the
// shortfall it explains, named, and nothing else does. Each rule says both
// what must happen and what must not:
//
//   defects      no firmware rule broken, nothing left pointing at freed
//                memory or an unloaded image, no pool damaged;
//   leaks        nothing left allocated that nothing keeps, unless the
//                firmware refused to take it back or publish it;
//   entry        each entry answers what the firmware's answers to its
//                calls give it;
//   record       a display policy record on its image's handle for each DXE
//                load that stayed and whose record went in, laid out as the
//                graphics output driver reads it; none else;
//   signal       one boot signal of the boot mode, with no interface, on a
//                handle of its own, for each such image; none from an SMM
//                load;
//   video table  exactly the table the strap selects from the first volume
//                that gives it, with that ReadFile's status, or an error
//                the volumes or the search explain and no table;
//   operations   the record's other operations answer as they must;
//   TSC          a table published before stays the only one; otherwise one,
//                of the board clock's frequency, in its 8-byte buffer, on a
//                chip the driver knows whose PM timer counts; none anywhere
//                else, and a timer that does not count given up at the bound;
//   PMC          the PMC's ACPI base and decode programmed where its decode
//                was off and the driver measured, and untouched elsewhere;
//   boot script  on a board whose PCD database carries token 0x30000 at 0,
//                the first DXE load creates the shared record (one page of
//                ACPI NVS, asked for below 4 GiB, zero) and waits for the
//                lock; a refused request for anything else excuses none; no
//                other load creates, moves or clears one;
//   lock         the lock closes the record its resident creator waits on
//                (at once, for a record created after the lock), and
//                touches nothing of its table but the terminator and the
//                length field;
//   LockBox      the saves reach the handler complete, byte for byte, and
//                the handler accepts them where it answers; where the board's
//                handler accepts, S3 resume finds every entry saved;
//   events       each event an image creates is a signal notification at
//                TPL_CALLBACK, an ExitBootServices one in that group; each
//                DXE load that stays joins it; each event runs once for
//                each signal the board's steps give it, and no more;
//   registry     only an image loaded as runtime code hands the pointer
//                registry addresses: its registry pointer and, when the
//                registry was there at its entry, its runtime services copy;
//   variables    the load in SMRAM binds the SMM variable protocol, at its
//                entry or at each arrival of the protocol, and keeps it in a
//                pointer variable of its own to the end of the boot;
//   hardware     the driver touches only the registers its work names, each
//                at its width and offset (the LPC device ID, the strap pad,
//                the PMC's ACPI base and control, the PM timer, the
//                embedded controller's status), writes through no register
//                window, and enables interrupts only where it disabled them, and
//                there each time;
//   SMM copy     each load in SMRAM that runs in SMM, on a board with a PCD
//                database and an SMRAM map, finds or makes the one SMM copy
//                of the record (16 bytes of SMRAM pool, its SMM
//                configuration table and token 0x30001) and registers for
//                SMM ready-to-lock, which gives the copy the record outside
//                SMRAM and marks it; no image opens, closes or locks SMRAM.
#pragma once

#include "Facts.h"
#include "Promises.h"

#include <iterator>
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
  Pmc,
  BootScript,
  Variables,
  Hardware,
  SmmCopy,
};
std::string_view RuleName(Rule Which);
// Every rule, in the order of the list above.
inline constexpr Rule AllRules[] = {Rule::Defect,   Rule::Leak,     Rule::Entry,     Rule::Record, Rule::Signal,
                                    Rule::VideoTable, Rule::Operations, Rule::Tsc,  Rule::Lock,   Rule::LockBox,
                                    Rule::Events,   Rule::Registry, Rule::Pmc,       Rule::BootScript,
                                    Rule::Variables, Rule::Hardware, Rule::SmmCopy};
static_assert(std::size(AllRules) == static_cast<size_t>(Rule::SmmCopy) + 1, "a rule is missing from AllRules");

struct Broken {
  Rule Which;
  std::string What;
};

// A shortfall the firmware's answer to one call explains, with that answer.
struct Excused {
  Rule Which;
  std::string What;
  std::string Because;
};

struct Verdict {
  std::vector<Broken> Broken;
  std::vector<Excused> Excused;
  bool Passed() const { return Broken.empty(); }
};

Verdict Judge(const Facts &Seen);

// Why a leak is no defect (the call that refused to give it back or publish
// it), or why a defect is the firmware's doing; none when it is the driver's.
std::optional<std::string> ExplainLeak(const Facts &Seen, const emu::Allocation &Leak);
std::optional<std::string> ExcuseDefect(const Facts &Seen, const emu::Defect &Found);

}  // namespace judge
