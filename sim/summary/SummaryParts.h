// What several summary items ask of a boot: its phases of one kind, the
// images behind calls and accesses, the calls the fault plan refused, the
// chip as the driver decided it, and an address by its symbol.
#pragma once

#include "Report.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dpdsim {

// The phases of one kind, as indices into Boot.Phases.
std::vector<size_t> PhasesOf(const Session &Boot, std::string_view Kind);

std::string ImageName(Session &Boot, emu::ImageNumber Number);

// The image whose code a phase ran: the image of its load and entry, the
// record's owner for the graphics output driver's calls into it.
std::optional<std::string> ImageOfPhase(Session &Boot, size_t Phase);

// "DisplayPolicyDxe#1", "DisplayPolicyDxe#1 and DisplayPolicyDxe#2", or "the
// driver" for the images whose phases made the accesses given.
std::string WhoAccessed(Session &Boot, const std::vector<size_t> &Accesses);

// "AllocatePool call 2 of the boot refused with EFI_OUT_OF_RESOURCES by the
// board's fault plan" for each call of [First, End) the plan refused.
std::vector<std::string> InjectedCalls(Session &Boot, size_t First, size_t End);

std::string Join(const std::vector<std::string> &Parts, const std::string &Between);

// What the driver decided the chip is, read from its own caches (series and
// generation, as ChipsetIdentification keeps them), if a pad read asked.
struct ChipView {
  std::optional<uint32_t> Series;
  std::optional<uint32_t> Generation;
};

// The image whose record the graphics output driver called.
ChipView ChipOf(Session &Boot);

std::string SeriesName(uint32_t Series);

// An address in an image by its symbol, any other by its number.
std::string AddressIn(Session &Boot, uint64_t Address);

}  // namespace dpdsim
