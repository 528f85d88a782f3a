// The time-stamp counter: its frequency (CPUID, or measured against the PIT
// with the PM timer as reference), the per-CPU cycles-to-nanoseconds
// conversion of the scheduler clock, and the "tsc-early" and "tsc"
// clocksources with the one-second refinement between them.
#include <asm/x86_init.h>
#include <asm/delay.h>
#include <asm/cpufeature.h>
#include <asm/hpet.h>
#include <asm/i8259.h>
#include <asm/io.h>
#include <asm/processor.h>
#include <asm/smp.h>
#include <korva/math64.h>
#include <korva/acpi_pmtmr.h>
#include <korva/bug.h>
#include <korva/clocksource.h>
#include <korva/init.h>
#include <korva/irqflags.h>
#include <korva/jiffies.h>
#include <korva/percpu.h>
#include <korva/printk.h>
#include <korva/sched_clock.h>
#include <korva/seqlock.h>
#include <korva/smp.h>
#include <korva/string.h>
#include <korva/timer.h>
#include <korva/workqueue.h>
#include <korva/tsc.h>

unsigned int cpu_khz;
unsigned int tsc_khz;
// INTERIM (docs/interim.md): no suspend path yet, so no `tsc_resume` and no
// save or restore of the scheduler clock's offsets around a sleep state.
int tsc_unstable;
int tsc_clocksource_reliable;
static bool use_tsc;
unsigned long lpj_fine;

struct cyc2ns_data {
	u32 cyc2ns_mul;
	u32 cyc2ns_shift;
	u64 cyc2ns_offset;
};
struct cyc2ns {
	cyc2ns_data data[2];
	seqcount_t seq;
};
static DEFINE_PER_CPU(cyc2ns, cyc2ns_pcpu);

// The conversion itself, for callers that cannot move to another CPU.
static __always_inline u64 __cycles_2_ns(u64 cyc)
{
	cyc2ns *c = this_cpu_ptr(&cyc2ns_pcpu);
	unsigned int seq;
	u64 ns;
	do {
		seq = raw_read_seqcount(&c->seq);
		const cyc2ns_data *d = &c->data[seq & 1];
		ns = d->cyc2ns_offset + mul_u64_u32_shr(cyc, d->cyc2ns_mul, d->cyc2ns_shift);
	} while (read_seqcount_retry(&c->seq, seq));
	return ns;
}

// Inlined into the scheduler clock, which every run-queue clock update
// reads.
static __always_inline u64 cycles_2_ns(u64 cyc)
{
	preempt_disable();
	u64 ns = __cycles_2_ns(cyc);
	// Finished here, so that only the result lives across the possible
	// reschedule in preempt_enable.
	asm("" : "+r"(ns));
	preempt_enable();
	return ns;
}

static u64 jiffies_sched_clock(void) { return get_jiffies_64() * TICK_NSEC; }

static void __set_cyc2ns_scale(unsigned long khz, int cpu, u64 tsc_now)
{
	// The first scale continues from the tick-counting clock used until
	// now, so that the scheduler clock (and the log's time stamps) never
	// step back when the counter takes over.
	u64 ns_now = use_tsc ? cycles_2_ns(tsc_now) : jiffies_sched_clock();
	cyc2ns_data data;
	clocks_calc_mult_shift(&data.cyc2ns_mul, &data.cyc2ns_shift, static_cast<u32>(khz), NSEC_PER_MSEC, 0);
	// The shift never exceeds 31.
	if (data.cyc2ns_shift == 32) {
		data.cyc2ns_shift = 31;
		data.cyc2ns_mul >>= 1;
	}
	data.cyc2ns_offset =
		ns_now - static_cast<u64>((static_cast<unsigned __int128>(tsc_now) * data.cyc2ns_mul) >> data.cyc2ns_shift);
	cyc2ns *c = &per_cpu(cyc2ns_pcpu, static_cast<unsigned int>(cpu));
	raw_write_seqcount_latch(&c->seq);
	c->data[0] = data;
	raw_write_seqcount_latch(&c->seq);
	c->data[1] = data;
}

static void set_cyc2ns_scale(unsigned long khz, int cpu, u64 tsc_now)
{
	if (!khz)
		return;
	unsigned long flags;
	local_irq_save(flags);
	sched_clock_idle_sleep_event();
	__set_cyc2ns_scale(khz, cpu, tsc_now);
	sched_clock_idle_wakeup_event();
	local_irq_restore(flags);
}

// The other processors start from the boot processor's conversion; each
// may be rescaled on its own later.
static void cyc2ns_init_secondary_cpus(void)
{
	unsigned int this_cpu = smp_processor_id();
	cyc2ns *src = &per_cpu(cyc2ns_pcpu, this_cpu);
	cyc2ns_data data = src->data[0];
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		if (cpu == this_cpu)
			continue;
		cyc2ns *c = &per_cpu(cyc2ns_pcpu, cpu);
		raw_write_seqcount_latch(&c->seq);
		c->data[0] = data;
		raw_write_seqcount_latch(&c->seq);
		c->data[1] = data;
	}
}

u64 native_sched_clock(void)
{
	if (use_tsc)
		return cycles_2_ns(rdtsc());
	// Without the TSC: ticks since boot.
	return jiffies_sched_clock();
}

u64 sched_clock(void) { return native_sched_clock(); }

// The run-queue clock reads under the run-queue lock, twice per wake-up
// and sleep: no preemption count to raise around the per-CPU conversion.
u64 native_sched_clock_preempt_off(void)
{
	if (likely(use_tsc))
		return __cycles_2_ns(rdtsc());
	return get_jiffies_64() * TICK_NSEC;
}

// Quick calibration: count TSC cycles while the PIT's channel 2 counts down
// through its most significant byte values, stopping once the reading error
// is below 500 ppm.
static bool pit_verify_msb(unsigned char val)
{
	inb(0x42);
	return inb(0x42) == val;
}

static bool pit_expect_msb(unsigned char val, u64 *tscp, unsigned long *deltap)
{
	u64 tsc = 0, prev_tsc = 0;
	int count;
	for (count = 0; count < 50000; count++) {
		if (!pit_verify_msb(val))
			break;
		prev_tsc = tsc;
		tsc = rdtsc();
	}
	*deltap = static_cast<unsigned long>(rdtsc() - prev_tsc);
	*tscp = tsc;
	return count > 5;
}

constexpr unsigned int MAX_QUICK_PIT_MS = 50;
constexpr unsigned int MAX_QUICK_PIT_ITERATIONS = MAX_QUICK_PIT_MS * 1193182 / 1000 / 256;
static_assert(MAX_QUICK_PIT_ITERATIONS == 233);

unsigned long quick_pit_calibrate(void)
{
	if (!nr_legacy_irqs())
		return 0;
	outb((inb(0x61) & ~0x02) | 0x01, 0x61);
	outb(0xb0, 0x43);
	outb(0xff, 0x42);
	outb(0xff, 0x42);
	pit_verify_msb(0);
	u64 tsc, delta;
	unsigned long d1, d2;
	if (pit_expect_msb(0xff, &tsc, &d1)) {
		for (unsigned int i = 1; i <= MAX_QUICK_PIT_ITERATIONS; i++) {
			if (!pit_expect_msb(static_cast<unsigned char>(0xff - i), &delta, &d2))
				break;
			delta -= tsc;
			if (i == 1 && d1 + d2 >= (delta * MAX_QUICK_PIT_ITERATIONS) >> 11)
				return 0;
			if (d1 + d2 >= delta >> 11)
				continue;
			if (!pit_verify_msb(static_cast<unsigned char>(0xfe - i)))
				break;
			delta *= 1193182;
			delta /= static_cast<u64>(i) * 256 * 1000;
			pr_info("tsc: Fast TSC calibration using PIT\n");
			return static_cast<unsigned long>(delta);
		}
	}
	pr_info("tsc: Fast TSC calibration failed\n");
	return 0;
}

// Reads the TSC around the reference so that a disturbed read is noticed.
static u64 tsc_read_refs(u64 *p, bool hpet)
{
	for (int i = 0; i < 5; i++) {
		u64 t1 = rdtsc();
		*p = hpet ? hpet_readl(HPET_COUNTER) : acpi_pm_read_early();
		u64 t2 = rdtsc();
		if (t2 - t1 < 50000)
			return t2;
	}
	return ~0ULL;
}

static unsigned long calc_pmtimer_ref(u64 deltatsc, u64 pm1, u64 pm2)
{
	if (!pm1 && !pm2)
		return ~0UL;
	if (pm2 < pm1)
		pm2 += 1ULL << 24;
	pm2 -= pm1;
	u64 tmp = pm2 * 1000000000ULL;
	tmp /= PMTMR_TICKS_PER_SEC;
	return static_cast<unsigned long>(deltatsc / tmp);
}

// The HPET's 32-bit counter may wrap once within the window.
static unsigned long calc_hpet_ref(u64 deltatsc, u64 hpet1, u64 hpet2)
{
	if (hpet2 < hpet1)
		hpet2 += 0x100000000ULL;
	hpet2 -= hpet1;
	u64 tmp = hpet2 * hpet_readl(HPET_PERIOD);
	tmp /= 1000000;
	return tmp ? static_cast<unsigned long>(deltatsc / tmp) : ~0UL;
}

static unsigned long pit_calibrate_tsc(u32 latch, unsigned long ms, int loopmin)
{
	outb((inb(0x61) & ~0x02) | 0x01, 0x61);
	outb(0xb0, 0x43);
	outb(latch & 0xff, 0x42);
	outb(latch >> 8, 0x42);
	u64 tsc = rdtsc(), t1 = tsc, t2 = tsc;
	u64 tscmin = ~0ULL, tscmax = 0;
	int pitcnt = 0;
	while ((inb(0x61) & 0x20) == 0) {
		t2 = rdtsc();
		u64 delta = static_cast<u32>(t2 - tsc);
		tsc = t2;
		if (delta < tscmin)
			tscmin = delta;
		if (delta > tscmax)
			tscmax = delta;
		pitcnt++;
	}
	if (pitcnt < loopmin || tscmax > 10 * tscmin)
		return ~0UL;
	return static_cast<unsigned long>((t2 - t1) / ms);
}

unsigned long pit_hpet_ptimer_calibrate_cpu(void)
{
	u32 latch = 11931;
	unsigned long ms = 10;
	int loopmin = 1000;
	unsigned long tsc_pit_min = ~0UL, tsc_ref_min = ~0UL;
	bool hpet = is_hpet_enabled();
	const char *ref_name = hpet ? "HPET" : "PMTIMER";
	for (int i = 0; i < 3; i++) {
		unsigned long flags;
		local_irq_save(flags);
		u64 ref1, ref2;
		u64 tsc1 = tsc_read_refs(&ref1, hpet);
		unsigned long tsc_pit_khz =
			nr_legacy_irqs() ? pit_calibrate_tsc(latch, ms, loopmin) : ~0UL;
		u64 tsc2 = tsc_read_refs(&ref2, hpet);
		local_irq_restore(flags);
		if (tsc_pit_khz < tsc_pit_min)
			tsc_pit_min = tsc_pit_khz;
		if (ref1 == ref2 || tsc1 == ~0ULL || tsc2 == ~0ULL)
			continue;
		u64 delta = (tsc2 - tsc1) * 1000000ULL;
		unsigned long ref = hpet ? calc_hpet_ref(delta, ref1, ref2) : calc_pmtimer_ref(delta, ref1, ref2);
		if (ref < tsc_ref_min)
			tsc_ref_min = ref;
		unsigned long ratio = tsc_pit_min * 100 / tsc_ref_min;
		if (ratio >= 90 && ratio <= 110) {
			pr_info("tsc: PIT calibration matches %s. %d loops\n", ref_name, i + 1);
			return tsc_ref_min;
		}
		if (i == 1 && tsc_pit_min == ~0UL) {
			latch = 59659;
			ms = 50;
			loopmin = 5000;
		}
	}
	if (tsc_pit_min == ~0UL) {
		pr_warn("tsc: Unable to calibrate against PIT\n");
		if (!hpet && !acpi_pm_present()) {
			pr_notice("tsc: No reference (HPET/PMTIMER) available\n");
			return 0;
		}
		if (tsc_ref_min == ~0UL) {
			pr_warn("tsc: HPET/PMTIMER calibration failed\n");
			return 0;
		}
		pr_info("tsc: using %s reference calibration\n", ref_name);
		return tsc_ref_min;
	}
	if (!hpet && !acpi_pm_present()) {
		pr_info("tsc: Using PIT calibration value\n");
		return tsc_pit_min;
	}
	if (tsc_ref_min == ~0UL) {
		pr_warn("tsc: HPET/PMTIMER calibration failed. Using PIT calibration.\n");
		return tsc_pit_min;
	}
	pr_warn("tsc: PIT calibration deviates from %s: %lu %lu\n", ref_name, tsc_pit_min, tsc_ref_min);
	pr_info("tsc: Using PIT calibration value\n");
	return tsc_pit_min;
}

unsigned long native_calibrate_tsc(void)
{
	if (boot_cpu_data.x86_vendor != X86_VENDOR_VAZAR || boot_cpu_data.cpuid_level < 0x15)
		return 0;
	cpuid_regs r = cpuid(0x15);
	unsigned int eax_denominator = r.eax, ebx_numerator = r.ebx, ecx_hz = r.ecx;
	if (!ebx_numerator || !eax_denominator)
		return 0;
	unsigned long crystal_khz = ecx_hz / 1000;
	if (!crystal_khz) {
		switch (boot_cpu_data.x86_model) {
		case 0x4e: case 0x5e: case 0x8e: case 0x9e:
			crystal_khz = 24000;
			break;
		case 0x5f:
			crystal_khz = 25000;
			break;
		case 0x5c:
			crystal_khz = 19200;
			break;
		default:
			return 0;
		}
	}
	setup_force_cpu_cap(X86_FEATURE_TSC_KNOWN_FREQ);
	if (boot_cpu_data.x86_model == 0x5c)
		setup_force_cpu_cap(X86_FEATURE_TSC_RELIABLE);
	return crystal_khz * ebx_numerator / eax_denominator;
}

unsigned long native_calibrate_cpu_early(void)
{
	unsigned long fast_calibrate = 0;
	if (boot_cpu_data.x86_vendor == X86_VENDOR_VAZAR && boot_cpu_data.cpuid_level >= 0x16) {
		fast_calibrate = (cpuid(0x16).eax & 0xffff) * 1000UL;
	}
	if (!fast_calibrate) {
		unsigned long flags;
		local_irq_save(flags);
		fast_calibrate = quick_pit_calibrate();
		local_irq_restore(flags);
	}
	return fast_calibrate;
}

static bool determine_cpu_tsc_frequencies(bool early)
{
	WARN_ON(cpu_khz || tsc_khz);
	if (early) {
		cpu_khz = static_cast<unsigned int>(x86_platform.calibrate_cpu());
		tsc_khz = static_cast<unsigned int>(x86_platform.calibrate_tsc());
	} else {
		cpu_khz = static_cast<unsigned int>(pit_hpet_ptimer_calibrate_cpu());
	}
	if (!tsc_khz)
		tsc_khz = cpu_khz;
	else if ((cpu_khz > tsc_khz ? cpu_khz - tsc_khz : tsc_khz - cpu_khz) * 10ULL > tsc_khz)
		cpu_khz = tsc_khz;
	if (!tsc_khz)
		return false;
	pr_info("tsc: Detected %lu.%03lu MHz processor\n", static_cast<unsigned long>(cpu_khz / 1000),
		static_cast<unsigned long>(cpu_khz % 1000));
	if (cpu_khz != tsc_khz)
		pr_info("tsc: Detected %lu.%03lu MHz TSC", static_cast<unsigned long>(tsc_khz / 1000),
			static_cast<unsigned long>(tsc_khz % 1000));
	return true;
}

static void tsc_enable_sched_clock(void)
{
	set_cyc2ns_scale(tsc_khz, smp_processor_id(), rdtsc());
	use_tsc = true;
}

void tsc_early_init(void)
{
	if (!boot_cpu_has(X86_FEATURE_TSC) || tsc_unstable)
		return;
	if (!determine_cpu_tsc_frequencies(true))
		return;
	loops_per_jiffy = static_cast<unsigned long>(tsc_khz) * 1000 / HZ;
	tsc_enable_sched_clock();
}

// Ordered against earlier loads, so a reading never predates them.
static u64 read_tsc(clocksource *)
{
	asm volatile("lfence" ::: "memory");
	return rdtsc();
}

static void tsc_cs_mark_unstable(clocksource *)
{
	if (tsc_unstable)
		return;
	tsc_unstable = 1;
	clear_sched_clock_stable();
	pr_info("tsc: Marking TSC unstable due to clocksource watchdog\n");
}

static clocksource clocksource_tsc_early = {
	.read = read_tsc,
	.mask = CLOCKSOURCE_MASK(64),
	.archdata = {1},
	.name = "tsc-early",
	.rating = 299,
	.flags = CS_CONTINUOUS | CS_MUST_VERIFY,
	.mark_unstable = tsc_cs_mark_unstable,
};

static clocksource clocksource_tsc = {
	.read = read_tsc,
	.mask = CLOCKSOURCE_MASK(64),
	.archdata = {1},
	.name = "tsc",
	.rating = 300,
	.flags = CS_CONTINUOUS | CS_VALID_FOR_HRES | CS_MUST_VERIFY,
	.mark_unstable = tsc_cs_mark_unstable,
};

void mark_tsc_unstable(const char *reason)
{
	if (tsc_unstable)
		return;
	tsc_unstable = 1;
	clear_sched_clock_stable();
	pr_info("tsc: Marking TSC unstable due to %s\n", reason);
	clocksource_mark_unstable(&clocksource_tsc_early);
	clocksource_mark_unstable(&clocksource_tsc);
}

int check_tsc_unstable(void) { return tsc_unstable; }

int unsynchronized_tsc(void)
{
	if (!boot_cpu_has(X86_FEATURE_TSC) || tsc_unstable)
		return 1;
	if (boot_cpu_has(X86_FEATURE_CONSTANT_TSC) || tsc_clocksource_reliable)
		return 0;
	if (boot_cpu_data.x86_vendor != X86_VENDOR_VAZAR && cpumask_weight(cpu_possible_mask) > 1)
		return 1;
	return 0;
}

void tsc_init(void)
{
	if (!boot_cpu_has(X86_FEATURE_TSC))
		return;
	if (!tsc_khz) {
		if (!determine_cpu_tsc_frequencies(false)) {
			mark_tsc_unstable("could not calculate TSC khz");
			return;
		}
		tsc_enable_sched_clock();
	}
	cyc2ns_init_secondary_cpus();
	lpj_fine = static_cast<unsigned long>(tsc_khz) * 1000 / HZ;
	use_tsc_delay();
	if (boot_cpu_has(X86_FEATURE_TSC_RELIABLE))
		tsc_clocksource_reliable = 1;
	tsc_store_and_check_tsc_adjust(true);
	if (unsynchronized_tsc()) {
		mark_tsc_unstable("TSCs unsynchronized");
		return;
	}
	clocksource_register_khz(&clocksource_tsc_early, tsc_khz);
}

// A CPU whose TSC runs at a constant rate shares the package's clock, so
// a sibling's measured loops-per-jiffy holds for it as well.
unsigned long calibrate_delay_is_known(void)
{
	unsigned int cpu = static_cast<unsigned int>(smp_processor_id());
	if (!cpu_has(&per_cpu(cpu_info, cpu), X86_FEATURE_CONSTANT_TSC))
		return 0;
	unsigned int sibling = cpumask_any_but(cpu_core_mask(static_cast<int>(cpu)), cpu);
	if (sibling < nr_cpu_ids)
		return per_cpu(cpu_info, sibling).loops_per_jiffy;
	return 0;
}

// Refinement: one second after boot, measure the TSC against the HPET or PM timer
// again and accept the result when within 1 % of the boot value.
static void tsc_refine_calibration_work(work_struct *);
static delayed_work tsc_irqwork;
static u64 ref_start, tsc_start = ~0ULL;
static bool refine_hpet;

static void tsc_register_final(void)
{
	if (!tsc_unstable)
		clocksource_register_khz(&clocksource_tsc, tsc_khz);
	clocksource_unregister(&clocksource_tsc_early);
}

static void tsc_refine_calibration_work(work_struct *)
{
	if (tsc_unstable) {
		clocksource_unregister(&clocksource_tsc_early);
		return;
	}
	if (tsc_start == ~0ULL) {
		refine_hpet = is_hpet_enabled();
		tsc_start = tsc_read_refs(&ref_start, refine_hpet);
		schedule_delayed_work(&tsc_irqwork, HZ);
		return;
	}
	u64 ref_stop;
	u64 tsc_stop = tsc_read_refs(&ref_stop, refine_hpet);
	if (ref_start != ref_stop && tsc_start != ~0ULL && tsc_stop != ~0ULL) {
		u64 delta = (tsc_stop - tsc_start) * 1000000ULL;
		unsigned long freq = refine_hpet ? calc_hpet_ref(delta, ref_start, ref_stop)
						  : calc_pmtimer_ref(delta, ref_start, ref_stop);
		unsigned long diff = freq > tsc_khz ? freq - tsc_khz : tsc_khz - freq;
		if (freq != ~0UL && diff <= tsc_khz / 100) {
			tsc_khz = static_cast<unsigned int>(freq);
			pr_info("tsc: Refined TSC clocksource calibration: %lu.%03lu MHz\n", freq / 1000, freq % 1000);
			unsigned int cpu;
			for_each_possible_cpu(cpu)
				set_cyc2ns_scale(tsc_khz, static_cast<int>(cpu), tsc_stop);
		}
	}
	tsc_register_final();
}

static int init_tsc_clocksource(void)
{
	if (!boot_cpu_has(X86_FEATURE_TSC) || !tsc_khz)
		return 0;
	if (tsc_unstable) {
		clocksource_unregister(&clocksource_tsc_early);
		return 0;
	}
	if (tsc_clocksource_reliable)
		clocksource_tsc.flags &= ~CS_MUST_VERIFY;
	if (boot_cpu_has(X86_FEATURE_TSC_KNOWN_FREQ) || (!acpi_pm_present() && !is_hpet_enabled())) {
		tsc_register_final();
		return 0;
	}
	INIT_DELAYED_WORK(&tsc_irqwork, tsc_refine_calibration_work);
	schedule_delayed_work(&tsc_irqwork, 0);
	return 0;
}
device_initcall(init_tsc_clocksource);

static int tsc_setup(char *str)
{
	if (!strcmp(str, "reliable"))
		tsc_clocksource_reliable = 1;
	if (!strncmp(str, "unstable", 8))
		mark_tsc_unstable("boot parameter");
	return 1;
}
__setup("tsc=", tsc_setup);

static int notsc_setup(char *)
{
	mark_tsc_unstable("boot parameter notsc");
	return 1;
}
__setup("notsc", notsc_setup);
