#pragma once
// The ACPI power-management timer: a 24-bit counter at 3,579,545 Hz.
#include <korva/types.h>

constexpr u32 PMTMR_TICKS_PER_SEC = 3579545;
constexpr u32 ACPI_PM_MASK = 0xFFFFFF;

extern u32 pmtmr_ioport;
extern int acpi_pm_good;

// One read of the counter, 0 without a timer.
u32 acpi_pm_read_early(void);
inline bool acpi_pm_present(void) { return pmtmr_ioport != 0; }
u32 acpi_pm_read_verified(void);
int init_acpi_pm_clocksource(void);
