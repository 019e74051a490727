/* A graphics output driver's use of the consumer header, in plain C: the
 * record's layout and the GUIDs as C sees them, and the record's operations
 * called through the header's types. The host build links it into the tests,
 * which set it beside the driver's C++ view and call the driver through it;
 * the test suite also compiles it for the UEFI target and as C++. */
#include "UefiBaseTypes.h"

#include <Protocol/DisplayPolicy.h>
#include <stddef.h>

#if defined(__cplusplus)
extern "C" {
#endif

/* Declared first, so that the constants keep external linkage in C++ too. */
extern const UINTN ConsumerRecordSize;
extern const UINTN ConsumerRecordOffsets[5];
extern const UINT32 ConsumerRevision;
extern const EFI_GUID *const ConsumerGuids[3];

const UINTN ConsumerRecordSize = sizeof(DISPLAY_POLICY_PROTOCOL);
const UINTN ConsumerRecordOffsets[5] = {
    offsetof(DISPLAY_POLICY_PROTOCOL, Revision), offsetof(DISPLAY_POLICY_PROTOCOL, GetLidState),
    offsetof(DISPLAY_POLICY_PROTOCOL, GetVideoTable), offsetof(DISPLAY_POLICY_PROTOCOL, UnsupportedService),
    offsetof(DISPLAY_POLICY_PROTOCOL, ReservedGuid)};
const UINT32 ConsumerRevision = DISPLAY_POLICY_PROTOCOL_REVISION;
const EFI_GUID *const ConsumerGuids[3] = {&DISPLAY_POLICY_PROTOCOL_GUID, &RECOVERY_BOOT_SIGNAL_GUID,
                                          &NORMAL_BOOT_SIGNAL_GUID};

/* What a graphics output driver does with the record it located: the lid
 * state, the third operation, then the video table, whose buffer it owns. */
EFI_STATUS ConsumerReadPolicy(CONST DISPLAY_POLICY_PROTOCOL *Policy, UINT32 *LidState, EFI_STATUS *Unsupported,
                              VOID **Table, UINT32 *TableSize) {
  EFI_STATUS Status = Policy->GetLidState(LidState);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  *Unsupported = Policy->UnsupportedService();
  return Policy->GetVideoTable(Table, TableSize);
}

#if defined(__cplusplus)
}
#endif
