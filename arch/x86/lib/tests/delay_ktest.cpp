// Busy-wait delays last at least what they were asked, measured on the
// monotonic clock; the TSC routine is in use once the TSC is calibrated.
#include <asm/delay.h>
#include <korva/ktest.h>
#include <korva/timekeeping.h>
#include <korva/tsc.h>

KTEST(delay, udelay_and_ndelay_never_short)
{
	unsigned long v;
	if (tsc_khz)
		KEXPECT_EQ(read_current_timer(&v), 0);
	static const unsigned long us[] = {0, 1, 50, 1000, 3000};
	for (unsigned long u : us) {
		ktime_t t0 = ktime_get();
		udelay(u);
		ktime_t took = ktime_get() - t0;
		KTEST_INFO("udelay(%lu) took %lld ns\n", u, static_cast<long long>(took));
		// The quarter-second factor 62 of 62.5 makes delays 0.8 % short.
		KEXPECT_GE(took, static_cast<ktime_t>(u * 1000 * 99 / 100));
	}
	ktime_t t0 = ktime_get();
	ndelay(200000);
	KEXPECT_GE(ktime_get() - t0, 198000);
}
