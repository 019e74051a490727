// A report that two runs of one board give byte for byte: every host
// address in it (a text's 0x5600DEADB520, a field's number) replaced by the
// name the boot gave it (emu::AddressNames: pool#3+0x10, pages#1, smram#1,
// handle#2, image#1, DisplayPolicyDxe#1!GetLidState). An address the boot
// gave no name stays as it is.
#pragma once

#include "AddressNames.h"
#include "Report.h"

namespace dpdsim {

void MakeStable(Json &Report, const emu::AddressNames &Names);

// Text with each 0x number that is an address with a name replaced by it.
std::string StableText(const std::string &Text, const emu::AddressNames &Names);

}  // namespace dpdsim
