/* The display policy record that DisplayPolicyDxe installs on its image
 * handle, and the boot signals it installs after it: what a graphics output
 * driver needs to find the record and call it. Plain C99 or C++11 and later,
 * for x64 (the record's operation pointers are 64 bits wide).
 *
 * Include it after the UEFI base types (EFI_GUID, EFI_STATUS, UINT32, VOID,
 * EFIAPI, IN, OUT), as any UEFI protocol header.
 *
 *   DISPLAY_POLICY_PROTOCOL *Policy;
 *   Status = gBS->LocateProtocol (&DISPLAY_POLICY_PROTOCOL_GUID, NULL, (VOID **)&Policy);
 *   Status = Policy->GetVideoTable (&Table, &TableSize);
 *   ...
 *   gBS->FreePool (Table);
 *
 * Ownership: the caller owns the pool buffer that GetVideoTable returns and
 * frees it with FreePool when done with it; the driver keeps no reference.
 */
#ifndef DISPLAY_POLICY_PROTOCOL_H_
#define DISPLAY_POLICY_PROTOCOL_H_

#if defined(__cplusplus)
#define DISPLAY_POLICY_GUID_CONSTANT static constexpr
#else
#define DISPLAY_POLICY_GUID_CONSTANT static const
#endif

/* Installed on the driver's image handle, with the record as its interface. */
DISPLAY_POLICY_GUID_CONSTANT EFI_GUID DISPLAY_POLICY_PROTOCOL_GUID = {
    0xEC2E931B, 0x3281, 0x48A5, {0x81, 0x07, 0xDF, 0x8A, 0x8B, 0xED, 0x3C, 0x5D}};

/* Exactly one of the two is installed, each on a handle of its own with a
 * NULL interface: the recovery signal when the boot mode is
 * BOOT_IN_RECOVERY_MODE (0x20), the normal signal for every other boot. */
DISPLAY_POLICY_GUID_CONSTANT EFI_GUID RECOVERY_BOOT_SIGNAL_GUID = {
    0x8691BB99, 0x4BFA, 0x4BEB, {0x81, 0x07, 0xA8, 0x14, 0x5B, 0x39, 0x06, 0xA0}};
DISPLAY_POLICY_GUID_CONSTANT EFI_GUID NORMAL_BOOT_SIGNAL_GUID = {
    0xF831FC3E, 0x9A5C, 0x45BC, {0x9A, 0x52, 0x8A, 0x1F, 0x2C, 0x10, 0x1C, 0x64}};

#define DISPLAY_POLICY_PROTOCOL_REVISION 3

/* Writes 1 (the lid is open) and returns EFI_SUCCESS. */
typedef EFI_STATUS(EFIAPI *DISPLAY_POLICY_GET_LID_STATE)(OUT UINT32 *LidState);

/* Reads the video table the board strap selects from the firmware volumes
 * into a new pool buffer (see the ownership rule above). Both outputs are
 * written on every path: the table and its size in bytes, or NULL and 0 with
 * an error, which leaves nothing to free. */
typedef EFI_STATUS(EFIAPI *DISPLAY_POLICY_GET_VIDEO_TABLE)(OUT VOID **VideoTable, OUT UINT32 *VideoTableSize);

/* Returns EFI_UNSUPPORTED; it examines no argument, so a caller may pass any. */
typedef EFI_STATUS(EFIAPI *DISPLAY_POLICY_UNSUPPORTED_SERVICE)(VOID);

typedef struct {
  UINT32 Revision; /* DISPLAY_POLICY_PROTOCOL_REVISION */
  DISPLAY_POLICY_GET_LID_STATE GetLidState;
  DISPLAY_POLICY_GET_VIDEO_TABLE GetVideoTable;
  DISPLAY_POLICY_UNSUPPORTED_SERVICE UnsupportedService;
  EFI_GUID ReservedGuid; /* all zero */
} DISPLAY_POLICY_PROTOCOL;

/* The record's layout is fixed: 48 bytes, little-endian. */
#if defined(__GNUC__) || defined(__clang__)
#define DISPLAY_POLICY_OFFSET_OF(Type, Field) __builtin_offsetof(Type, Field)
#else
#include <stddef.h>
#define DISPLAY_POLICY_OFFSET_OF(Type, Field) offsetof(Type, Field)
#endif

#if defined(__cplusplus)
#define DISPLAY_POLICY_LAYOUT_CHECK(Condition, Name) static_assert(Condition, #Name)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define DISPLAY_POLICY_LAYOUT_CHECK(Condition, Name) _Static_assert(Condition, #Name)
#else
/* C99: an array of negative size stops the build. */
#define DISPLAY_POLICY_LAYOUT_CHECK(Condition, Name) typedef char Name[(Condition) ? 1 : -1]
#endif

DISPLAY_POLICY_LAYOUT_CHECK(sizeof(EFI_GUID) == 16, DISPLAY_POLICY_GUID_IS_16_BYTES);
DISPLAY_POLICY_LAYOUT_CHECK(sizeof(DISPLAY_POLICY_PROTOCOL) == 48, DISPLAY_POLICY_RECORD_IS_48_BYTES);
DISPLAY_POLICY_LAYOUT_CHECK(DISPLAY_POLICY_OFFSET_OF(DISPLAY_POLICY_PROTOCOL, Revision) == 0,
                            DISPLAY_POLICY_REVISION_AT_0);
DISPLAY_POLICY_LAYOUT_CHECK(DISPLAY_POLICY_OFFSET_OF(DISPLAY_POLICY_PROTOCOL, GetLidState) == 8,
                            DISPLAY_POLICY_GET_LID_STATE_AT_8);
DISPLAY_POLICY_LAYOUT_CHECK(DISPLAY_POLICY_OFFSET_OF(DISPLAY_POLICY_PROTOCOL, GetVideoTable) == 16,
                            DISPLAY_POLICY_GET_VIDEO_TABLE_AT_16);
DISPLAY_POLICY_LAYOUT_CHECK(DISPLAY_POLICY_OFFSET_OF(DISPLAY_POLICY_PROTOCOL, UnsupportedService) == 24,
                            DISPLAY_POLICY_UNSUPPORTED_SERVICE_AT_24);
DISPLAY_POLICY_LAYOUT_CHECK(DISPLAY_POLICY_OFFSET_OF(DISPLAY_POLICY_PROTOCOL, ReservedGuid) == 32,
                            DISPLAY_POLICY_RESERVED_GUID_AT_32);

#undef DISPLAY_POLICY_LAYOUT_CHECK
#undef DISPLAY_POLICY_OFFSET_OF
#undef DISPLAY_POLICY_GUID_CONSTANT

#endif /* DISPLAY_POLICY_PROTOCOL_H_ */
