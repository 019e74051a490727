// The GPIO groups of each supported series: where each group's registers sit
// in the sideband register window.
#pragma once

#include "Uefi/UefiBaseType.h"

#include <stddef.h>

#define GPIO_GROUP_OTHER_OFFSETS 12
#define GPIO_NO_REGISTER 0xFFFFFFFFU

typedef struct {
  UINT8 PortId;
  // Offsets of the group's other register sets (ownership, interrupt and
  // configuration-lock registers among them), or GPIO_NO_REGISTER; kept for
  // the layout, not read by this driver.
  UINT32 OtherOffsets[GPIO_GROUP_OTHER_OFFSETS];
  UINT32 PadConfigOffset;
  UINT32 PadCount;
} GPIO_GROUP_ENTRY;

static_assert(offsetof(GPIO_GROUP_ENTRY, PortId) == 0, "PortId first");
static_assert(offsetof(GPIO_GROUP_ENTRY, OtherOffsets) == 4, "OtherOffsets follow the port ID");
static_assert(offsetof(GPIO_GROUP_ENTRY, PadConfigOffset) == 52, "PadConfigOffset after the twelve offsets");
static_assert(offsetof(GPIO_GROUP_ENTRY, PadCount) == 56, "PadCount last");
static_assert(sizeof(GPIO_GROUP_ENTRY) == 60, "group entry is 60 bytes");

#define GPIO_GROUP_COUNT_9D4X 8
#define GPIO_GROUP_COUNT_A14X 10

extern "C" {

extern CONST GPIO_GROUP_ENTRY GpioGroupTable9D4x[GPIO_GROUP_COUNT_9D4X];
extern CONST GPIO_GROUP_ENTRY GpioGroupTableA14x[GPIO_GROUP_COUNT_A14X];

}  // extern "C"
