// Local APIC timer: register programming through a fake APIC driver and the
// boot-time calibration over simulated APIC, PM-timer, TSC and tick clocks.
#include <asm/apic.h>
#include <asm/apic_timer.h>
#include <korva/irqflags.h>
#include <korva/ktest.h>
#include <korva/string.h>

namespace {

// A simulated machine: the APIC counts its input clock / 16 down from the
// initial count; the tick may run at the wrong speed.
struct sim {
	u64 now_ns;
	u64 apic_hz;
	u64 tick_ns;
	u64 tsc_hz;
	u32 pm_base;
	bool has_pm;
	unsigned long jiffies;
	u32 regs[0x400 / 16];
	u64 tmict_at;
	int writes[0x400 / 16];
};
sim *cur;

u32 sim_read(u32 reg)
{
	if (reg == APIC_TMCCT) {
		u64 elapsed = (cur->now_ns - cur->tmict_at) * (cur->apic_hz / APIC_DIVISOR) / 1000000000ull;
		u32 init = cur->regs[APIC_TMICT / 16];
		return elapsed >= init ? 0 : static_cast<u32>(init - elapsed);
	}
	return cur->regs[reg / 16];
}

void sim_write(u32 reg, u32 v)
{
	cur->regs[reg / 16] = v;
	cur->writes[reg / 16]++;
	if (reg == APIC_TMICT)
		cur->tmict_at = cur->now_ns;
}

void sim_wait_tick(void *ctx)
{
	auto *s = static_cast<sim *>(ctx);
	s->now_ns += s->tick_ns;
	s->jiffies++;
}
u32 sim_pm(void *ctx)
{
	auto *s = static_cast<sim *>(ctx);
	if (!s->has_pm)
		return 0;
	return static_cast<u32>((s->pm_base + s->now_ns * PMTMR_TICKS_PER_SEC / 1000000000ull) & 0xffffff);
}
unsigned long sim_tsc(void *ctx)
{
	auto *s = static_cast<sim *>(ctx);
	return s->now_ns * (s->tsc_hz / 1000000) / 1000;
}
unsigned long sim_jiffies(void *ctx) { return static_cast<sim *>(ctx)->jiffies; }

// Puts the simulated APIC in place of the real driver for one case.
struct apic_guard {
	struct apic fake;
	struct apic *saved = apic;
	cpuinfo_x86 saved_cpu = boot_cpu_data;
	u32 saved_cleared[NCAPINTS + NBUGINTS];
	unsigned long irq_flags;
	explicit apic_guard(sim *s)
	{
		// Interrupt handlers use the driver too: none may see the fake.
		local_irq_save(irq_flags);
		memset(s->regs, 0, sizeof(s->regs));
		memset(s->writes, 0, sizeof(s->writes));
		cur = s;
		fake = *apic;
		fake.read = sim_read;
		fake.write = sim_write;
		apic = &fake;
		memcpy(saved_cleared, cpu_caps_cleared, sizeof(saved_cleared));
	}
	~apic_guard()
	{
		apic = saved;
		boot_cpu_data = saved_cpu;
		memcpy(cpu_caps_cleared, saved_cleared, sizeof(saved_cleared));
		local_irq_restore(irq_flags);
	}
};

lapic_cal_state measure(sim *s)
{
	lapic_cal_state st;
	lapic_cal_ops ops = {sim_wait_tick, sim_pm, sim_tsc, sim_jiffies, s};
	lapic_cal_measure(&st, &ops);
	return st;
}

} // namespace

KTEST(apic_timer, calibration_against_tick_and_pm_timer)
{
	static const struct {
		u64 tick_ns;
		bool has_pm;
		u32 pm_base;
		bool pm_referenced;
	} cases[] = {
		{4000000, true, 0x100, true},
		{4000000, true, 0xfff000, true},  // the PM counter wraps inside the run
		{4400000, true, 0, true},         // a tick 10 % slow: the PM timer corrects it
		{3600000, true, 0x800000, true},  // and 10 % fast
		{4000000, false, 0, false},       // no PM timer: the tick alone
	};
	for (const auto &k : cases) {
		static sim s;
		s = {};
		s.apic_hz = 1000000000;
		s.tsc_hz = 2000000000;
		s.tick_ns = k.tick_ns;
		s.has_pm = k.has_pm;
		s.pm_base = k.pm_base;
		apic_guard g(&s);
		lapic_cal_state st = measure(&s);
		KEXPECT_EQ(st.loops, LAPIC_CAL_LOOPS + 1);
		KEXPECT_EQ(st.j2 - st.j1, static_cast<unsigned long>(LAPIC_CAL_LOOPS));
		lapic_cal_result r = lapic_cal_evaluate(&st, true);
		KEXPECT_EQ(r.pm_referenced, k.pm_referenced);
		// 1 GHz / 16 = 62.5 counts per microsecond: 6,250,000 in 100 ms,
		// 4,000,000 input clocks per 4 ms tick.
		KEXPECT_GE(r.frequency, 3999000u);
		KEXPECT_LE(r.frequency, 4001000u);
		KEXPECT_GE(r.mult, 268400000u);
		KEXPECT_LE(r.mult, 268470000u);
		KEXPECT_GE(r.deltatsc, 199900000);
		KEXPECT_LE(r.deltatsc, 200100000);
		KEXPECT_FALSE(r.too_slow);
		// Free-running masked periodic: divide by 16, 0x0fffffff counts.
		KEXPECT_EQ(s.regs[APIC_TMICT / 16], 0x0fffffffu);
		KEXPECT_EQ(s.regs[APIC_TDCR / 16] & 0xf, 0x3u);
		KEXPECT_EQ(s.regs[APIC_LVTT / 16], 0x200ecu | APIC_LVT_MASKED);
	}
}

KTEST(apic_timer, pm_timer_window_bounds)
{
	static const struct {
		long deltapm;
		bool adjusted;
	} cases[] = {
		{354376, false}, {361532, false}, {357954, false},
		{354375, true},  {361533, true},  {400000, true},
	};
	for (const auto &k : cases) {
		lapic_cal_state st = {};
		st.t1 = 7000000;
		st.t2 = 7000000 - 6250000;
		st.pm1 = 1000;
		st.pm2 = 1000 + k.deltapm;
		lapic_cal_result r = lapic_cal_evaluate(&st, false);
		KEXPECT_EQ(r.delta != 6250000, k.adjusted);
		if (k.adjusted)
			KEXPECT_EQ(r.delta, static_cast<long>(6250000ull * 357954 / static_cast<u64>(k.deltapm)));
	}
}

KTEST(apic_timer, too_slow_and_jiffies_window)
{
	lapic_cal_state st = {};
	st.t1 = 6249; // 3,999 clocks per tick
	lapic_cal_result r = lapic_cal_evaluate(&st, false);
	KEXPECT_EQ(r.frequency, 3999u);
	KEXPECT_TRUE(r.too_slow);
	st.t1 = 6250;
	KEXPECT_FALSE(lapic_cal_evaluate(&st, false).too_slow);

	static const struct {
		unsigned long deltaj;
		bool ok;
	} cases[] = {{22, false}, {23, true}, {25, true}, {27, true}, {28, false}, {0, false}};
	for (const auto &k : cases)
		KEXPECT_EQ(lapic_cal_jiffies_ok(k.deltaj), k.ok);
}

KTEST(apic_timer, lvtt_programming)
{
	static sim s;
	s = {};
	apic_guard g(&s);
	clear_cpu_cap(&boot_cpu_data, X86_FEATURE_TSC_DEADLINE_TIMER);
	__setup_APIC_LVTT(1600, 0, 1);
	KEXPECT_EQ(s.regs[APIC_LVTT / 16], 0x200ecu);
	KEXPECT_EQ(s.regs[APIC_TMICT / 16], 100u);
	__setup_APIC_LVTT(1600, 1, 0);
	KEXPECT_EQ(s.regs[APIC_LVTT / 16], 0xecu | APIC_LVT_MASKED);
	KEXPECT_EQ(s.writes[APIC_TMICT / 16], 1); // one-shot leaves the count to set_next_event

	// Deadline mode: only the LVT is written.
	memset(s.writes, 0, sizeof(s.writes));
	set_cpu_cap(&boot_cpu_data, X86_FEATURE_TSC_DEADLINE_TIMER);
	__setup_APIC_LVTT(1600, 1, 1);
	KEXPECT_EQ(s.regs[APIC_LVTT / 16], 0x400ecu);
	KEXPECT_EQ(s.writes[APIC_LVTT / 16], 1);
	KEXPECT_EQ(s.writes[APIC_TDCR / 16], 0);
	KEXPECT_EQ(s.writes[APIC_TMICT / 16], 0);
}

KTEST(apic_timer, deadline_errata)
{
	static const struct {
		u8 model, stepping;
		u32 rev;
	} revs[] = {
		{0x55, 5, 0}, {0x55, 4, 0x02000014}, {0x55, 2, 0xffffffff}, {0x3f, 2, 0x3a},
		{0x3f, 3, 0xffffffff}, {0x56, 5, 0x0e000003}, {0x8e, 9, 0x52}, {0x2a, 7, 0},
	};
	for (const auto &k : revs)
		KEXPECT_EQ(lapic_deadline_min_rev(k.model, k.stepping), k.rev);

	static const struct {
		u8 model, stepping;
		u32 microcode;
		bool hypervisor, keeps;
	} cases[] = {
		{0x55, 5, 0, false, true},
		{0x55, 2, 0xfffffffe, false, false},
		{0x55, 2, 0xffffffff, false, true},
		{0x8e, 9, 0x51, false, false},
		{0x8e, 9, 0x51, true, true}, // under a hypervisor the table is not consulted
	};
	static sim s;
	for (const auto &k : cases) {
		s = {};
		apic_guard g(&s);
		boot_cpu_data.x86_vendor = X86_VENDOR_VAZAR;
		boot_cpu_data.x86 = 6;
		boot_cpu_data.x86_model = k.model;
		boot_cpu_data.x86_stepping = k.stepping;
		boot_cpu_data.microcode = k.microcode;
		set_cpu_cap(&boot_cpu_data, X86_FEATURE_TSC_DEADLINE_TIMER);
		if (k.hypervisor)
			set_cpu_cap(&boot_cpu_data, X86_FEATURE_HYPERVISOR);
		else
			clear_cpu_cap(&boot_cpu_data, X86_FEATURE_HYPERVISOR);
		apic_check_deadline_errata();
		KEXPECT_EQ(boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER), k.keeps);
	}
}
