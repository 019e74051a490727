// The highest task priority level at which each service may be called, as
// the UEFI TPL restrictions give it: the memory allocation and protocol
// handler services and protocol interface functions at TPL_NOTIFY at most,
// the image, variable, time and driver-connection services at TPL_CALLBACK,
// ExitBootServices and WaitForEvent only at TPL_APPLICATION.
#pragma once

#include "Uefi/UefiSpec.h"
#include "firmware/Services.h"

#include <optional>
#include <string>

namespace emu {

struct TplRestriction {
  EFI_TPL Highest;
  const char *Rule;  // "the memory allocation services run at TPL_NOTIFY at most"
};

// None for a service callable up to TPL_HIGH_LEVEL (the TPL services
// themselves, SignalEvent, Stall, CopyMem, ...) and for the SMM services,
// which run in SMM where no TPL applies.
std::optional<TplRestriction> TplRestrictionOf(Service Id);

// "TPL_CALLBACK", or the number of a level that has no name of its own.
std::string TplName(EFI_TPL Tpl);

}  // namespace emu
