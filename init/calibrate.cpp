// Delay-loop calibration: how many iterations of the delay loop take one
// tick, chosen once per processor by the first rule that applies.
#include "calibrate.h"
#include <asm/processor.h>
#include <korva/init.h>
#include <korva/jiffies.h>
#include <korva/kstrtox.h>
#include <korva/percpu.h>
#include <korva/printk.h>
#include <korva/smp.h>
#include <korva/sprintf.h>

unsigned long loops_per_jiffy = 1 << 12;
unsigned long preset_lpj;
static DEFINE_PER_CPU(unsigned long, cpu_loops_per_jiffy);
static bool printed;

static int __init lpj_setup(char *str)
{
	preset_lpj = simple_strtoul(str, nullptr, 0);
	return 1;
}
__setup("lpj=", lpj_setup);

int format_bogomips(char *buf, size_t size, unsigned long lpj)
{
	return snprintf(buf, size, "%lu.%02lu BogoMIPS (lpj=%lu)\n", lpj / (500000 / HZ),
			(lpj / (5000 / HZ)) % 100, lpj);
}

static bool time_before_eq(unsigned long a, unsigned long b) { return static_cast<long>(a - b) <= 0; }

static unsigned long read_jiffies(void) { return *static_cast<volatile unsigned long *>(&jiffies); }

static unsigned long calibrate_delay_direct(void)
{
	constexpr int MAX_DIRECT_CALIBRATION_RETRIES = 5;
	constexpr unsigned long DELAY_CALIBRATION_TICKS = (HZ < 100) ? 1 : HZ / 100;
	unsigned long measured_times[MAX_DIRECT_CALIBRATION_RETRIES];
	unsigned long timer_rate_min, timer_rate_max;
	unsigned long good_timer_sum = 0;
	int good_timer_count = 0, max = -1, min = -1;
	unsigned long start;

	if (read_current_timer(&start) < 0)
		return 0;

	for (int i = 0; i < MAX_DIRECT_CALIBRATION_RETRIES; i++) {
		unsigned long pre_start = 0, post_start, pre_end = 0, post_end, end = 0;
		unsigned long start_jiffies = read_jiffies();
		start = 0;
		while (time_before_eq(read_jiffies(), start_jiffies + 1)) {
			pre_start = start;
			read_current_timer(&start);
		}
		read_current_timer(&post_start);

		while (time_before_eq(read_jiffies(), start_jiffies + 1 + DELAY_CALIBRATION_TICKS)) {
			pre_end = end;
			read_current_timer(&end);
		}
		read_current_timer(&post_end);

		timer_rate_max = (post_end - pre_start) / DELAY_CALIBRATION_TICKS;
		timer_rate_min = (pre_end - post_start) / DELAY_CALIBRATION_TICKS;

		if (start >= post_end)
			printk(KERN_NOTICE "calibrate_delay_direct() ignoring timer_rate as we had a "
					   "TSC wrap around start=%lu >=post_end=%lu\n",
			       start, post_end);
		if (start < post_end && pre_start != 0 && pre_end != 0 &&
		    (timer_rate_max - timer_rate_min) < (timer_rate_max >> 3)) {
			good_timer_count++;
			good_timer_sum += timer_rate_max;
			measured_times[i] = timer_rate_max;
			if (max < 0 || timer_rate_max > measured_times[max])
				max = i;
			if (min < 0 || timer_rate_max < measured_times[min])
				min = i;
		} else {
			measured_times[i] = 0;
		}
	}

	while (good_timer_count > 1) {
		unsigned long estimate = good_timer_sum / good_timer_count;
		unsigned long maxdiff = estimate >> 3;
		if (measured_times[max] - measured_times[min] < maxdiff)
			return estimate;

		good_timer_sum = 0;
		good_timer_count = 0;
		if ((measured_times[max] - estimate) < (estimate - measured_times[min])) {
			printk(KERN_NOTICE "calibrate_delay_direct() dropping min bogoMips estimate %d = %lu\n",
			       min, measured_times[min]);
			measured_times[min] = 0;
			min = max;
		} else {
			printk(KERN_NOTICE "calibrate_delay_direct() dropping max bogoMips estimate %d = %lu\n",
			       max, measured_times[max]);
			measured_times[max] = 0;
			max = min;
		}
		for (int i = 0; i < MAX_DIRECT_CALIBRATION_RETRIES; i++) {
			if (measured_times[i] == 0)
				continue;
			good_timer_count++;
			good_timer_sum += measured_times[i];
			if (measured_times[i] < measured_times[min])
				min = i;
			if (measured_times[i] > measured_times[max])
				max = i;
		}
	}

	printk(KERN_NOTICE "calibrate_delay_direct() failed to get a good estimate for "
			   "loops_per_jiffy.\nProbably due to long platform interrupts. Consider "
			   "using \"lpj=\" boot option.\n");
	return 0;
}

static unsigned long calibrate_delay_converge(void)
{
	constexpr unsigned long LPS_PREC = 8;
	unsigned long lpj, lpj_base, ticks, loopadd, loopadd_base, chop_limit;
	int trials = 0, band = 0, trial_in_band = 0;

	lpj = 1 << 12;
	ticks = read_jiffies();
	while (ticks == read_jiffies())
		;
	ticks = read_jiffies();
	do {
		if (++trial_in_band == (1 << band)) {
			++band;
			trial_in_band = 0;
		}
		__delay(lpj * band);
		trials += band;
	} while (ticks == read_jiffies());
	trials -= band;
	loopadd_base = lpj * band;
	lpj_base = lpj * trials;

recalibrate:
	lpj = lpj_base;
	loopadd = loopadd_base;
	chop_limit = lpj >> LPS_PREC;
	while (loopadd > chop_limit) {
		lpj += loopadd;
		ticks = read_jiffies();
		while (ticks == read_jiffies())
			;
		ticks = read_jiffies();
		__delay(lpj);
		if (read_jiffies() != ticks)
			lpj -= loopadd;
		loopadd >>= 1;
	}
	if (lpj + loopadd * 2 == lpj_base + loopadd_base * 2) {
		lpj_base = lpj;
		loopadd_base <<= 2;
		goto recalibrate;
	}
	return lpj;
}

// Nothing waits for the end of calibration in this system.
void calibration_delay_done(void) {}

void calibrate_delay(void)
{
	unsigned long lpj;
	int this_cpu = smp_processor_id();

	if (per_cpu(cpu_loops_per_jiffy, this_cpu)) {
		lpj = per_cpu(cpu_loops_per_jiffy, this_cpu);
		if (!printed)
			pr_info("Calibrating delay loop (skipped) already calibrated this CPU");
	} else if (preset_lpj) {
		lpj = preset_lpj;
		if (!printed)
			pr_info("Calibrating delay loop (skipped) preset value.. ");
	} else if (!printed && lpj_fine) {
		lpj = lpj_fine;
		pr_info("Calibrating delay loop (skipped), value calculated using timer frequency.. ");
	} else if ((lpj = calibrate_delay_is_known())) {
		;
	} else if ((lpj = calibrate_delay_direct()) != 0) {
		if (!printed)
			pr_info("Calibrating delay using timer specific routine.. ");
	} else {
		if (!printed)
			pr_info("Calibrating delay loop... ");
		lpj = calibrate_delay_converge();
	}
	per_cpu(cpu_loops_per_jiffy, this_cpu) = lpj;
	if (!printed) {
		char buf[64];
		format_bogomips(buf, sizeof(buf), lpj);
		pr_cont("%s", buf);
	}
	loops_per_jiffy = lpj;
	printed = true;
	calibration_delay_done();
}
