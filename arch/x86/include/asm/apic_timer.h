#pragma once
// The local APIC timer: programming, boot-time calibration against the
// tick, the PM timer and the TSC, and the TSC-deadline errata check.
#include <asm/cpufeature.h>
#include <korva/acpi_pmtmr.h>
#include <korva/jiffies.h>
#include <korva/types.h>

constexpr u32 APIC_DIVISOR = 16;
constexpr u32 TSC_DIVISOR = 8;
constexpr int LAPIC_CAL_LOOPS = 25; // HZ / 10: 100 ms of ticks
constexpr long PMTMR_EXPECTED_RATE = 357954; // 100 ms of PM-timer counts
constexpr u32 ACPI_PM_OVRRUN = 1u << 24;
constexpr u32 LAPIC_TIMER_MIN_FREQUENCY = 4000; // clocks per tick

extern u32 lapic_timer_frequency;
extern int disable_apic_timer;
extern int local_apic_timer_c2_ok;

void __setup_APIC_LVTT(unsigned int clocks, int oneshot, int irqen);

// The samples of one measurement: the first call fills the start values,
// call number 25 the end values.
struct lapic_cal_state {
	long t1, t2;
	unsigned long tsc1, tsc2;
	long pm1, pm2;
	unsigned long j1, j2;
	int loops;
};
void lapic_cal_sample(lapic_cal_state *s, u32 count, u32 pm, unsigned long tsc, unsigned long jiffies_now);

// Where the measurement reads its clocks; the kernel passes the hardware,
// tests pass simulations.
struct lapic_cal_ops {
	// Returns once the next tick has passed.
	void (*wait_tick)(void *ctx);
	u32 (*read_pm)(void *ctx);      // 0 without a PM timer
	unsigned long (*read_tsc)(void *ctx);
	unsigned long (*read_jiffies)(void *ctx);
	void *ctx;
};
// Programs the timer free-running and takes 26 samples over 25 ticks.
void lapic_cal_measure(lapic_cal_state *s, const lapic_cal_ops *ops);

struct lapic_cal_result {
	long delta;          // APIC timer counts over 25 ticks, after any PM adjustment
	long deltatsc;
	long deltapm;
	bool pm_referenced;
	u32 mult;            // shift 32
	u32 frequency;       // APIC input clocks per tick
	bool too_slow;
};
// Cross-checks against the PM timer and scales; logs as the boot does.
lapic_cal_result lapic_cal_evaluate(const lapic_cal_state *s, bool has_tsc);
// The jiffies count over the verification run must be 25 ± 2.
bool lapic_cal_jiffies_ok(unsigned long deltaj);

// The least microcode revision with a sound TSC-deadline timer on a Vazar
// family-6 model; 0 when the model has no erratum.
u32 lapic_deadline_min_rev(u8 model, u8 stepping);
// Clears tsc_deadline_timer on processors whose microcode has the erratum.
void apic_check_deadline_errata(void);
