#include "TscFrequency.h"

#include "ChipsetIdentification.h"
#include "CpuInstructions.h"
#include "Guid/TscFrequencyTable.h"
#include "Library/BaseHelpers.h"
#include "ModuleState.h"
#include "PortIo.h"

extern "C" {

UINT64 ReadTimeStampCounter(VOID) { return CpuReadTimeStampCounter(); }

VOID SpinWaitHint(VOID) { CpuPause(); }

// Returns 0 when the timer never reached a millisecond within the read limit:
// a timer that does not advance gives no frequency.
UINT64 MeasureTscFrequency(VOID) {
  if ((PciConfigRead8(PMC_ACPI_CONTROL_REGISTER) & PMC_ACPI_DECODE_ENABLE) == 0) {
    PciConfigWrite16(PMC_ACPI_BASE_REGISTER, AcpiIoBaseFallback);
    PciConfigOr8(PMC_ACPI_CONTROL_REGISTER, PMC_ACPI_DECODE_ENABLE);
  }
  UINTN TimerPort = (UINTN)(PciConfigRead16(PMC_ACPI_BASE_REGISTER) & ACPI_BASE_ADDRESS_MASK) + ACPI_PM_TIMER_OFFSET;

  UINT32 Start = PortRead32(TimerPort);
  UINT64 Before = ReadTimeStampCounter();
  // Bits 23:0 of the 32-bit difference are those of the 24-bit counts, so a
  // 24-bit counter that wraps during the wait ends it on the same tick.
  UINT32 Reads = 0;
  while (((Start + PM_TIMER_TICKS_PER_MILLISECOND - PortRead32(TimerPort)) & PM_TIMER_ELAPSED_BIT) == 0) {
    if (++Reads == PmTimerReadLimit) {
      return 0;
    }
    SpinWaitHint();
  }
  UINT64 After = ReadTimeStampCounter();
  return (After - Before) * 1000;
}

EFI_STATUS ShareTscFrequency(IN EFI_HANDLE Image, IN EFI_SYSTEM_TABLE *Table) {
  (VOID)Image;
  (VOID)Table;
  VOID *Published = NULL;
  if (FindConfigurationTable(&TSC_FREQUENCY_TABLE_GUID, &Published) == EFI_SUCCESS) {
    return EFI_SUCCESS;
  }
  // The PMC sits at 0:31.2 only on the chips the driver knows. Elsewhere that
  // function is another device (the SATA controller of a Q35 board) whose
  // registers 0x40 and 0x44 must not be written, and without the PMC there is
  // no PM timer to measure against: no table is published.
  if (GetChipsetGeneration() != ChipsetGenerationSupported) {
    return EFI_SUCCESS;
  }
  UINT64 *Frequency = NULL;
  EFI_STATUS Status = BootServices->AllocatePool(EfiBootServicesData, sizeof(UINT64), (VOID **)&Frequency);
  // Measured even without a buffer, so that the PMC ends up decoding its ACPI
  // block on every boot, as the rest of the platform expects.
  UINT64 Measured = MeasureTscFrequency();
  if (EFI_ERROR(Status) || Frequency == NULL) {
    return EFI_SUCCESS;
  }
  if (Measured == 0) {
    BootServices->FreePool(Frequency);
    return EFI_SUCCESS;
  }
  *Frequency = Measured;
  // Not examined: without the table, later images measure for themselves.
  BootServices->InstallConfigurationTable(&TSC_FREQUENCY_TABLE_GUID, Frequency);
  return EFI_SUCCESS;
}

}  // extern "C"
