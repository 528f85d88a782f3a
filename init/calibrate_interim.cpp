// INTERIM (docs/interim.md): the timer services delay-loop calibration uses,
// until the time code (issue 9) provides them. Weak: the real ones win.
#include "calibrate.h"
#include <asm/processor.h>
#include <korva/compiler.h>
#include <korva/jiffies.h>

__weak unsigned long lpj_fine;

__weak int read_current_timer(unsigned long *timer_val)
{
	*timer_val = rdtsc();
	return 0;
}

__weak unsigned long calibrate_delay_is_known(void) { return 0; }

__weak void __delay(unsigned long loops)
{
	for (unsigned long i = 0; i < loops; i++)
		asm volatile("" ::: "memory");
}

__weak void calibration_delay_done(void) {}

// Watches the tick for a bounded number of time-stamp counts; without a
// running tick the calibration loops would never end.
__weak bool tick_is_running(void)
{
	unsigned long start = *static_cast<volatile unsigned long *>(&jiffies);
	u64 t0 = rdtsc();
	while (rdtsc() - t0 < (1ull << 26))
		if (*static_cast<volatile unsigned long *>(&jiffies) != start)
			return true;
	return false;
}
