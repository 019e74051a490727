// The statuses the UEFI and PI specifications list for each service the
// platform offers, warnings included and EFI_SUCCESS left out: what a fault
// plan may make a call answer. (Injected, EFI_SUCCESS would be a service
// claiming work it did not do.) Services that return no status (the TPL
// services, CopyMem, SetMem, ResetSystem) list none.
#pragma once

#include "Uefi/UefiBaseType.h"
#include "firmware/Services.h"

#include <span>

namespace emu {

std::span<const EFI_STATUS> ListedStatuses(Service Id);
// False for the services that return no status.
bool ReturnsStatus(Service Id);

}  // namespace emu
