// The time-stamp counter's frequency, measured once per boot against the ACPI
// power-management timer and shared through a configuration table.
#pragma once

#include "PciConfig.h"
#include "Uefi/UefiSpec.h"

// The PMC (bus 0, device 31, function 2): the I/O base of the ACPI register
// block, and its decode enable.
#define PMC_ACPI_BASE_REGISTER PCI_REGISTER_ADDRESS(0, 31, 2, 0x40)
#define PMC_ACPI_CONTROL_REGISTER PCI_REGISTER_ADDRESS(0, 31, 2, 0x44)
#define PMC_ACPI_DECODE_ENABLE 0x80
#define ACPI_BASE_ADDRESS_MASK 0xFFFC
#define ACPI_PM_TIMER_OFFSET 8

// The timer counts at 3.579545 MHz: 3579 ticks are taken as one millisecond.
#define PM_TIMER_TICKS_PER_MILLISECOND 3579
// Set in (start + 3579 - now) once more than 3579 ticks have passed.
#define PM_TIMER_ELAPSED_BIT 0x00800000U

// The I/O base programmed when the PMC does not decode an ACPI block yet.
inline constexpr UINT16 AcpiIoBaseFallback = 0x1800;

// Timer reads after which the wait gives up. A PM timer read takes hundreds
// of nanoseconds on any PCH (about 0.7 us), so a healthy timer ends the wait
// after 1,400 to 2,000 reads; 32,768 leave that many times over, and keep
// the boot's stall on a timer that does not advance near 25 ms.
inline constexpr UINT32 PmTimerReadLimit = 0x8000;

extern "C" {

EFI_STATUS ShareTscFrequency(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
UINT64 MeasureTscFrequency(VOID);
UINT64 ReadTimeStampCounter(VOID);
VOID SpinWaitHint(VOID);

}  // extern "C"
