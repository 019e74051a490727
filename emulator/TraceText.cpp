#include "TraceText.h"

#include "AddressNames.h"
#include "Guids.h"

namespace emu {
namespace {

std::string AccessName(const Access &Entry) {
  static constexpr const char *Names[] = {"in", "out", "load", "pushfq", "cli", "sti", "rdtsc", "pause", "store"};
  std::string Text = Names[static_cast<int>(Entry.Kind)];
  if (Entry.Kind == AccessKind::PortRead || Entry.Kind == AccessKind::PortWrite ||
      Entry.Kind == AccessKind::MemoryRead || Entry.Kind == AccessKind::MemoryWrite) {
    Text += std::to_string(Entry.Width * 8) + " " + Hex(Entry.Address);
  }
  return Text;
}

bool SameAccess(const Access &A, const Access &B) {
  return A.Kind == B.Kind && A.Width == B.Width && A.Address == B.Address;
}

// One access, or a run of the same block of one or two accesses folded into
// one line with its count and its first and last values.
size_t AccessLines(const std::vector<Access> &Accesses, size_t First, size_t End, std::string &Text) {
  for (size_t Block : {size_t{1}, size_t{2}}) {
    size_t Repeats = 1;
    while (First + (Repeats + 1) * Block <= End) {
      bool Same = true;
      for (size_t Offset = 0; Offset < Block && Same; Offset++) {
        Same = SameAccess(Accesses[First + Offset], Accesses[First + Repeats * Block + Offset]);
      }
      if (!Same) {
        break;
      }
      Repeats++;
    }
    if (Repeats >= 3) {
      std::string Names;
      for (size_t Offset = 0; Offset < Block; Offset++) {
        Names += (Offset == 0 ? "" : ", ") + AccessName(Accesses[First + Offset]);
      }
      const Access &Head = Accesses[First];
      const Access &Tail = Accesses[First + (Repeats - 1) * Block];
      Text += "  hw (" + Names + ") x" + std::to_string(Repeats) + ", " + AccessName(Head) + " reads " +
              Hex(Head.Value) + " .. " + Hex(Tail.Value) + "\n";
      return Repeats * Block;
    }
  }
  const Access &Entry = Accesses[First];
  Text += "  hw " + AccessName(Entry) + " = " + Hex(Entry.Value) + (Entry.InterruptsEnabled ? " IF=1" : " IF=0") + "\n";
  return 1;
}

}  // namespace

std::string StableTrace(const EmulatedBoot &Platform) {
  auto &Fw = const_cast<class EmulatedBoot &>(Platform).Firmware();
  const auto &Calls = Fw.Trace().Calls();
  const auto &Accesses = const_cast<class EmulatedBoot &>(Platform).Machine().Trace().Accesses();
  const auto &Phases = Platform.Phases();
  AddressNames Names(Platform);
  std::string Text;
  size_t Call = 0, AccessIndex = 0, Phase = 0;
  for (;;) {
    const uint64_t NextCall = Call < Calls.size() ? Calls[Call].Stamp : UINT64_MAX;
    const uint64_t NextAccess = AccessIndex < Accesses.size() ? Accesses[AccessIndex].Stamp : UINT64_MAX;
    const uint64_t NextPhase = Phase < Phases.size() ? Phases[Phase].first : UINT64_MAX;
    if (NextCall == UINT64_MAX && NextAccess == UINT64_MAX && NextPhase == UINT64_MAX) {
      break;
    }
    if (NextPhase <= NextCall && NextPhase <= NextAccess) {
      Text += "== " + Phases[Phase++].second + "\n";
    } else if (NextCall < NextAccess) {
      // What the call produced is named first, so that its line shows the name.
      Names.Produced(Calls[Call]);
      Text += Names.Call(Calls[Call], true) + "\n";
      Call++;
    } else {
      // Accesses up to the next call or phase.
      size_t End = AccessIndex;
      while (End < Accesses.size() && Accesses[End].Stamp < std::min(NextCall, NextPhase)) {
        End++;
      }
      AccessIndex += AccessLines(Accesses, AccessIndex, End, Text);
    }
  }
  return Text;
}

}  // namespace emu
