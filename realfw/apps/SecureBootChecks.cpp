#include "SecureBootChecks.h"

#include "CheckReport.h"
#include "DisplayPolicyProtocol.h"
#include "Guid/GlobalVariable.h"

// The firmware's SecureBoot variable: 1 while it verifies every image it
// loads against the enrolled keys.
extern "C" VOID CheckSecureBootOn(VOID) {
  UINT8 Value = 0;
  UINTN Size = sizeof(Value);
  EFI_STATUS Status = AppRuntimeServices->GetVariable((CHAR16 *)u"SecureBoot", &EFI_GLOBAL_VARIABLE, NULL, &Size,
                                                      &Value);
  Report(!EFI_ERROR(Status) && Size == 1 && Value == 1, "secure-boot");
  DetailStatus("SecureBoot variable", Status);
  DetailHex("value", Value);
  EndReport();
}

// A driver the platform refused to load: LoadImage answered that its
// security policy prohibits the image (EFI_ACCESS_DENIED, as OVMF answers
// for an image whose signature the enrolled keys do not verify) or that it
// may not start (EFI_SECURITY_VIOLATION), and nothing of the driver is
// there, no record and no boot signal.
extern "C" VOID CheckDriverRefused(IN UINT64 LoadStatus) {
  BOOLEAN Refused = (BOOLEAN)(LoadStatus == EFI_ACCESS_DENIED || LoadStatus == EFI_SECURITY_VIOLATION);
  Report(Refused, "driver-refused");
  DetailStatus("the load ended with", (EFI_STATUS)LoadStatus);
  if (!Refused) {
    Detail("-- expected the security policy's refusal, EFI_ACCESS_DENIED or EFI_SECURITY_VIOLATION");
  }
  EndReport();
  EFI_HANDLE Handle = NULL;
  UINTN Records = CountHandles(&DISPLAY_POLICY_PROTOCOL_GUID, &Handle);
  UINTN Signals = CountHandles(&NORMAL_BOOT_SIGNAL_GUID, &Handle) + CountHandles(&RECOVERY_BOOT_SIGNAL_GUID, &Handle);
  Report(Records == 0 && Signals == 0, "nothing-published");
  DetailDecimal("policy records", Records);
  DetailDecimal("boot signals", Signals);
  EndReport();
}
