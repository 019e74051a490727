// POINTER_REGISTRY_PROTOCOL: another driver's registry of pointer variables.
// An image hands it the address of each module variable that holds a
// pointer; the interface is a record of pointer-sized slots, of which this
// driver calls the third and the fourth.
#pragma once

#include "Uefi/UefiBaseType.h"

#include <stddef.h>

inline constexpr EFI_GUID POINTER_REGISTRY_PROTOCOL_GUID = {
    0x1C2E4602, 0xE3BA, 0x4B07, {0xE3, 0xB8, 0x35, 0x55, 0xA5, 0x1C, 0x61, 0x3A}};

// Each takes the address of a variable that holds a pointer; no interface
// pointer is passed.
typedef EFI_STATUS(EFIAPI *POINTER_REGISTRY_ADD_POINTER)(IN VOID **Pointer);
typedef EFI_STATUS(EFIAPI *POINTER_REGISTRY_REMOVE_POINTER)(IN VOID **Pointer);

typedef struct {
  VOID *Slot1;  // the registry's own; not called by this driver
  VOID *Slot2;  // the registry's own; not called by this driver
  POINTER_REGISTRY_ADD_POINTER AddPointer;
  POINTER_REGISTRY_REMOVE_POINTER RemovePointer;
} POINTER_REGISTRY_PROTOCOL;

static_assert(sizeof(POINTER_REGISTRY_PROTOCOL) == 32, "four pointer-sized slots");
static_assert(offsetof(POINTER_REGISTRY_PROTOCOL, AddPointer) == 16, "AddPointer is the third slot");
static_assert(offsetof(POINTER_REGISTRY_PROTOCOL, RemovePointer) == 24, "RemovePointer is the fourth slot");
