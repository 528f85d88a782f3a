// Rounding of timeouts to whole seconds so that timers that need no
// precision fire together; each CPU is skewed by 3 jiffies so they do not
// all wake at the same instant.
#include <korva/jiffies.h>
#include <korva/smp.h>
#include <korva/timer.h>

static unsigned long round_jiffies_common(unsigned long j, int cpu, bool force_up)
{
	unsigned long original = j;
	j += static_cast<unsigned long>(cpu) * 3;
	unsigned long rem = j % HZ;
	// A quarter second or less past a second rounds down.
	if (rem < HZ / 4 && !force_up)
		j = j - rem;
	else
		j = j - rem + HZ;
	j -= static_cast<unsigned long>(cpu) * 3;
	// Rounding never moves a timeout into the past.
	return time_before(jiffies, j) ? j : original;
}

unsigned long __round_jiffies(unsigned long j, int cpu) { return round_jiffies_common(j, cpu, false); }
unsigned long __round_jiffies_relative(unsigned long j, int cpu)
{
	unsigned long j0 = jiffies;
	return round_jiffies_common(j + j0, cpu, false) - j0;
}
unsigned long round_jiffies(unsigned long j) { return round_jiffies_common(j, raw_smp_processor_id(), false); }
unsigned long round_jiffies_relative(unsigned long j)
{
	return __round_jiffies_relative(j, raw_smp_processor_id());
}
unsigned long __round_jiffies_up(unsigned long j, int cpu) { return round_jiffies_common(j, cpu, true); }
unsigned long __round_jiffies_up_relative(unsigned long j, int cpu)
{
	unsigned long j0 = jiffies;
	return round_jiffies_common(j + j0, cpu, true) - j0;
}
unsigned long round_jiffies_up(unsigned long j) { return round_jiffies_common(j, raw_smp_processor_id(), true); }
unsigned long round_jiffies_up_relative(unsigned long j)
{
	return __round_jiffies_up_relative(j, raw_smp_processor_id());
}
