// The display policy record and the boot signals as the driver, the emulated
// platform and the tests see them: the graphics output driver's own header
// (Protocol/DisplayPolicy.h, shipped with the release) over our base types,
// so the driver and its consumers share one declaration of the record.
#pragma once

#include "Uefi/UefiBaseType.h"

#include "Protocol/DisplayPolicy.h"
