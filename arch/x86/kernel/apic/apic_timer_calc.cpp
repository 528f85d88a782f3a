// Local APIC timer: the register programming and the boot-time measurement
// arithmetic. The timer's input clock is unknown, so it is counted against
// the tick over 100 ms and, when there is one, against the ACPI PM timer,
// whose fixed rate catches a tick that runs at the wrong speed.
#include <asm/apic.h>
#include <asm/apic_timer.h>
#include <asm/irq_vectors.h>
#include <korva/init.h>
#include <korva/irqflags.h>
#include <korva/kernel.h>
#include <korva/printk.h>

u32 lapic_timer_frequency;
int disable_apic_timer;
int local_apic_timer_c2_ok;

void __setup_APIC_LVTT(unsigned int clocks, int oneshot, int irqen)
{
	u32 lvtt_value = LOCAL_TIMER_VECTOR;
	if (!oneshot)
		lvtt_value |= APIC_LVT_TIMER_PERIODIC;
	else if (boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER))
		lvtt_value |= APIC_LVT_TIMER_TSCDEADLINE;
	if (!irqen)
		lvtt_value |= APIC_LVT_MASKED;
	apic_write(APIC_LVTT, lvtt_value);
	if (lvtt_value & APIC_LVT_TIMER_TSCDEADLINE) {
		// The LVT write and the deadline MSR write are not ordered otherwise.
		asm volatile("mfence" ::: "memory");
		return;
	}
	u32 tmp = apic_read(APIC_TDCR);
	apic_write(APIC_TDCR, (tmp & ~0xfu) | 0x3); // divide by 16
	if (!oneshot)
		apic_write(APIC_TMICT, clocks / APIC_DIVISOR);
}

void lapic_cal_sample(lapic_cal_state *s, u32 count, u32 pm, unsigned long tsc, unsigned long jiffies_now)
{
	long tapic = count;
	long pmv = pm;
	if (s->loops == 0) {
		s->t1 = tapic;
		s->tsc1 = tsc;
		s->pm1 = pmv;
		s->j1 = jiffies_now;
	} else if (s->loops == LAPIC_CAL_LOOPS) {
		s->t2 = tapic;
		s->tsc2 = tsc;
		// The 24-bit PM counter wraps every 4.7 s: at most once here.
		if (pmv < s->pm1)
			pmv += ACPI_PM_OVRRUN;
		s->pm2 = pmv;
		s->j2 = jiffies_now;
	}
	s->loops++;
}

void lapic_cal_measure(lapic_cal_state *s, const lapic_cal_ops *ops)
{
	*s = {};
	// Free-running and masked; 0x0fffffff counts cannot run out in 100 ms.
	__setup_APIC_LVTT(0xffffffff, 0, 0);
	while (s->loops <= LAPIC_CAL_LOOPS) {
		ops->wait_tick(ops->ctx);
		unsigned long flags;
		local_irq_save(flags);
		lapic_cal_sample(s, apic_read(APIC_TMCCT), ops->read_pm(ops->ctx), ops->read_tsc(ops->ctx),
				 ops->read_jiffies(ops->ctx));
		local_irq_restore(flags);
	}
}

lapic_cal_result lapic_cal_evaluate(const lapic_cal_state *s, bool has_tsc)
{
	lapic_cal_result r = {};
	r.delta = s->t1 - s->t2;
	apic_printk(APIC_VERBOSE, "... lapic delta = %ld\n", r.delta);
	r.deltatsc = static_cast<long>(s->tsc2 - s->tsc1);
	r.deltapm = s->pm2 - s->pm1;
	apic_printk(APIC_VERBOSE, "... PM-Timer delta = %ld\n", r.deltapm);

	// Strictly inside 100 ms ± 1 % of PM-timer counts.
	constexpr long pm_thresh = PMTMR_EXPECTED_RATE / 100;
	constexpr long pm_low = PMTMR_EXPECTED_RATE - pm_thresh + 1, pm_high = PMTMR_EXPECTED_RATE + pm_thresh - 1;
	static_assert(pm_low == 354376 && pm_high == 361532);
	if (r.deltapm) {
		r.pm_referenced = true;
		if (r.deltapm >= pm_low && r.deltapm <= pm_high) {
			apic_printk(APIC_VERBOSE, "... PM-Timer result ok\n");
		} else {
			u64 mult = 1171742219ull; // 2^22 / PM-timer rate in ns, scaled
			long ms = static_cast<long>((static_cast<u64>(r.deltapm) * mult) >> 22) / 1000000;
			pr_warn("APIC calibration not consistent with PM-Timer: %ldms instead of 100ms\n", ms);
			long old = r.delta;
			r.delta = static_cast<long>(static_cast<u64>(r.delta) * PMTMR_EXPECTED_RATE /
						    static_cast<u32>(r.deltapm));
			pr_info("APIC delta adjusted to PM-Timer: %lu (%ld)\n", r.delta, old);
			if (has_tsc) {
				long oldtsc = r.deltatsc;
				r.deltatsc = static_cast<long>(static_cast<u64>(r.deltatsc) * PMTMR_EXPECTED_RATE /
							       static_cast<u32>(r.deltapm));
				apic_printk(APIC_VERBOSE, "TSC delta adjusted to PM-Timer: %lu (%ld)\n", r.deltatsc,
					    oldtsc);
			}
		}
	}

	// 25 ticks of 4 ms: counts per nanosecond with a 32-bit shift.
	r.mult = static_cast<u32>((static_cast<u64>(r.delta) << 32) / (TICK_NSEC * LAPIC_CAL_LOOPS));
	r.frequency = static_cast<u32>(r.delta * APIC_DIVISOR / LAPIC_CAL_LOOPS);
	apic_printk(APIC_VERBOSE, "..... delta %ld\n", r.delta);
	apic_printk(APIC_VERBOSE, "..... mult: %u\n", r.mult);
	apic_printk(APIC_VERBOSE, "..... calibration result: %u\n", r.frequency);
	if (has_tsc)
		apic_printk(APIC_VERBOSE, "..... CPU clock speed is %ld.%04ld MHz.\n", (r.deltatsc / LAPIC_CAL_LOOPS) / 4000,
			    (r.deltatsc / LAPIC_CAL_LOOPS) % 4000);
	apic_printk(APIC_VERBOSE, "..... host bus clock speed is %u.%04u MHz.\n", r.frequency / 4000,
		    r.frequency % 4000);
	r.too_slow = r.frequency < LAPIC_TIMER_MIN_FREQUENCY;
	return r;
}

bool lapic_cal_jiffies_ok(unsigned long deltaj)
{
	apic_printk(APIC_VERBOSE, "... jiffies delta = %lu\n", deltaj);
	bool ok = deltaj >= LAPIC_CAL_LOOPS - 2 && deltaj <= LAPIC_CAL_LOOPS + 2;
	if (ok)
		apic_printk(APIC_VERBOSE, "... jiffies result ok\n");
	return ok;
}

namespace {

u32 hsx_deadline_rev(u8 stepping)
{
	switch (stepping) {
	case 0x02: return 0x3a;
	case 0x04: return 0x0f;
	}
	return ~0u;
}

u32 bdx_deadline_rev(u8 stepping)
{
	switch (stepping) {
	case 0x02: return 0x00000011;
	case 0x03: return 0x0700000e;
	case 0x04: return 0x0f00000c;
	case 0x05: return 0x0e000003;
	}
	return ~0u;
}

u32 skx_deadline_rev(u8 stepping)
{
	switch (stepping) {
	case 0x03: return 0x01000136;
	case 0x04: return 0x02000014;
	}
	if (stepping > 4)
		return 0;
	return ~0u;
}

struct deadline_row {
	u8 model;
	u32 rev;
	u32 (*by_stepping)(u8 stepping);
};

constexpr deadline_row deadline_match[] = {
	{0x3f, 0, hsx_deadline_rev}, {0x4f, 0x0b000020, nullptr}, {0x56, 0, bdx_deadline_rev},
	{0x55, 0, skx_deadline_rev}, {0x3c, 0x22, nullptr},       {0x45, 0x20, nullptr},
	{0x46, 0x17, nullptr},       {0x3d, 0x25, nullptr},       {0x47, 0x17, nullptr},
	{0x4e, 0xb2, nullptr},       {0x5e, 0xb2, nullptr},       {0x8e, 0x52, nullptr},
	{0x9e, 0x52, nullptr},
};

const deadline_row *deadline_row_of(const cpuinfo_x86 *c)
{
	if (c->x86_vendor != X86_VENDOR_VAZAR || c->x86 != 6)
		return nullptr;
	for (const deadline_row &r : deadline_match)
		if (r.model == c->x86_model)
			return &r;
	return nullptr;
}

} // namespace

u32 lapic_deadline_min_rev(u8 model, u8 stepping)
{
	for (const deadline_row &r : deadline_match)
		if (r.model == model)
			return r.by_stepping ? r.by_stepping(stepping) : r.rev;
	return 0;
}

void apic_check_deadline_errata(void)
{
	if (!boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER))
		return;
	if (!boot_cpu_has(X86_FEATURE_HYPERVISOR)) {
		const deadline_row *r = deadline_row_of(&boot_cpu_data);
		if (r) {
			u32 rev = r->by_stepping ? r->by_stepping(boot_cpu_data.x86_stepping) : r->rev;
			if (boot_cpu_data.microcode < rev) {
				setup_clear_cpu_cap(X86_FEATURE_TSC_DEADLINE_TIMER);
				pr_err("[Firmware Bug]: TSC_DEADLINE disabled due to Errata; please update microcode to version: 0x%x (or later)\n",
				       rev);
				return;
			}
		}
	}
	pr_info("TSC deadline timer available\n");
}

static int __init parse_disable_apic_timer(char *)
{
	disable_apic_timer = 1;
	return 0;
}
early_param("noapictimer", parse_disable_apic_timer);

static int __init parse_nolapic_timer(char *)
{
	disable_apic_timer = 1;
	return 0;
}
early_param("nolapic_timer", parse_nolapic_timer);

static int __init parse_lapic_timer_c2_ok(char *)
{
	local_apic_timer_c2_ok = 1;
	return 0;
}
early_param("lapic_timer_c2_ok", parse_lapic_timer_c2_ok);
