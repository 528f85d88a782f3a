// INTERIM (docs/interim.md): the scheduler clock as the time-stamp counter
// scaled by a frequency measured once against the PIT (channel 2, gated
// through port 0x61), until the time-keeping code brings the real TSC
// calibration and sched_clock.
#include <asm/io.h>
#include <asm/processor.h>
#include <korva/sched_clock.h>

static u64 tsc_at_start;
static u64 tsc_khz_interim;

// Counts TSC cycles over 50 ms of PIT channel 2 (1,193,182 Hz).
static u64 measure_tsc_khz(void)
{
	constexpr unsigned latch = 1193182 / 20;
	outb((inb(0x61) & ~0x02) | 0x01, 0x61);
	outb(0xb0, 0x43); // channel 2, lobyte/hibyte, mode 0
	outb(latch & 0xff, 0x42);
	outb(latch >> 8, 0x42);
	u64 t0 = rdtsc();
	unsigned loops = 0;
	while (!(inb(0x61) & 0x20) && ++loops < 100000000u)
		;
	u64 t1 = rdtsc();
	u64 khz = (t1 - t0) / 50;
	return khz ? khz : 1000000;
}

u64 sched_clock(void)
{
	if (!tsc_khz_interim) {
		tsc_khz_interim = measure_tsc_khz();
		tsc_at_start = rdtsc();
	}
	u64 cycles = rdtsc() - tsc_at_start;
	// cycles * 10^6 / khz, split to stay within 64 bits.
	return cycles / tsc_khz_interim * 1000000ull + cycles % tsc_khz_interim * 1000000ull / tsc_khz_interim;
}

