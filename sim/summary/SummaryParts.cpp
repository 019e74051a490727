/*
 * Turns the indexes, addresses and image numbers kept in a Session into the words the summaries
 * print. WhoAccessed goes from an access to its phase, from the phase to an image through
 * ImageOfPhase, and joins the distinct names. InjectedCalls describes the faults in a stretch of
 * the call trace, numbering each with Occurrence. Image numbers in steps and in the located record
 * count from 1, with 0 for none, so Boot.Images is indexed by the number less one.
 */
#include "summary/SummaryParts.h"

#include "Guids.h"
#include "Names.h"

#include <algorithm>

namespace dpdsim {
namespace {

// The how-many-th call of its service a call is, counted over the boot as
// the fault plan counts.
uint32_t Occurrence(Session &Boot, size_t Index) {
  const auto &Calls = Boot.Platform().Trace().Calls();
  uint32_t Count = 0;
  // Counts the call at Index too, so the first call of a service is number 1: for services A, B,
  // A, index 2 gives 2. Index must lie within the trace.
  for (size_t At = 0; At <= Index; At++) {
    Count += Calls[At].Id == Calls[Index].Id ? 1 : 0;
  }
  return Count;
}

}  // namespace

std::vector<size_t> PhasesOf(const Session &Boot, std::string_view Kind) {
  std::vector<size_t> Found;
  for (size_t Index = 0; Index < Boot.Phases.size(); Index++) {
    if (Boot.Phases[Index].Step.Kind == Kind) {
      Found.push_back(Index);
    }
  }
  return Found;
}

std::string ImageName(Session &Boot, emu::ImageNumber Number) { return Boot.Platform().Describe(Number); }

std::optional<std::string> ImageOfPhase(Session &Boot, size_t Phase) {
  const PhaseRecord &Record = Boot.Phases[Phase];
  // The image named by the step itself takes precedence; the owner of the located record is used
  // only for a step that names none.
  if (Record.Step.Image != 0) {
    const emu::LoadedImage *Loaded = Boot.Images[Record.Step.Image - 1].Loaded;
    return Loaded != nullptr ? std::optional(Loaded->Name()) : std::nullopt;
  }
  // Made a string_view so that the role is compared by its text.
  if (Record.Kind->Role == std::string_view("the graphics output driver") && Boot.Record &&
      Boot.Record->OwnerImage != 0) {
    return Boot.Images[Boot.Record->OwnerImage - 1].Loaded->Name();
  }
  return std::nullopt;
}

std::string WhoAccessed(Session &Boot, const std::vector<size_t> &Accesses) {
  std::vector<std::string> Names;
  bool Unknown = false;
  for (size_t Access : Accesses) {
    const auto Name = ImageOfPhase(Boot, PhaseOfAccess(Boot, Access));
    Unknown = Unknown || !Name;
    if (Name && std::find(Names.begin(), Names.end(), *Name) == Names.end()) {
      Names.push_back(*Name);
    }
  }
  // One access without a known image makes the whole answer "the driver", since listing only the
  // known names would credit them with accesses they may not have made.
  if (Names.empty() || Unknown) {
    return "the driver";
  }
  std::string Text;
  for (size_t Index = 0; Index < Names.size(); Index++) {
    Text += (Index == 0 ? "" : Index + 1 == Names.size() ? " and " : ", ") + Names[Index];
  }
  return Text;
}


std::vector<std::string> InjectedCalls(Session &Boot, size_t First, size_t End) {
  std::vector<std::string> Lines;
  const auto &Calls = Boot.Platform().Trace().Calls();
  // End is exclusive and may lie beyond the trace; the second test stops at the last call.
  for (size_t Index = First; Index < End && Index < Calls.size(); Index++) {
    if (Calls[Index].Injected) {
      Lines.push_back(std::string(emu::NameOf(Calls[Index].Id)) + " call " + std::to_string(Occurrence(Boot, Index)) +
                      " of the boot answered " + emu::StatusName(Calls[Index].Status) + " from the board's fault plan");
    }
  }
  return Lines;
}

std::string Join(const std::vector<std::string> &Parts, const std::string &Between) {
  std::string Text;
  for (const auto &Part : Parts) {
    // The separator depends on the text so far, not on the position, so empty parts at the front
    // add none: "" and "a" give "a".
    Text += (Text.empty() ? "" : Between) + Part;
  }
  return Text;
}

ChipView ChipOf(Session &Boot) {
  ChipView View;
  if (!Boot.Record || Boot.Record->OwnerImage == 0) {
    return View;
  }
  const emu::LoadedImage *Image = Boot.Images[Boot.Record->OwnerImage - 1].Loaded;
  try {
    // Series is stored before Generation is looked up, so if only the second lookup throws, the
    // view keeps the series.
    View.Series = Image->Variable<uint32_t>("ChipsetSeriesCache");
    View.Generation = Image->Variable<uint32_t>("ChipsetGenerationCache");
  } catch (const std::out_of_range &) {
    // Another build of the driver, without these caches.
  }
  return View;
}

std::string SeriesName(uint32_t Series) {
  return Series == 1 ? "series A14x" : Series == 2 ? "series 9D4x" : "undetermined";
}

std::string AddressIn(Session &Boot, uint64_t Address) {
  // The first loaded image that contains the address supplies the symbol; an address in none of
  // them comes back as hex.
  for (const auto &Run : Boot.Images) {
    if (Run.Loaded != nullptr && Run.Loaded->Contains(reinterpret_cast<const void *>(Address))) {
      return Run.Loaded->Symbolize(reinterpret_cast<const void *>(Address));
    }
  }
  return Hex(Address);
}

}  // namespace dpdsim
