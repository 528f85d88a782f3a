// The local APIC timer as each CPU's clock-event device: calibrated once on
// the boot CPU, copied and registered on every CPU, and its interrupt on
// vector 0xEC handed to the clock-event handler the tick layer installed.
#include <asm/apic.h>
#include <asm/apic_timer.h>
#include <asm/cpufeature.h>
#include <asm/hardirq.h>
#include <asm/hw_irq.h>
#include <asm/irq_vectors.h>
#include <asm/processor.h>
#include <korva/acpi_pmtmr.h>
#include <korva/clockchips.h>
#include <korva/interrupt.h>
#include <korva/irqflags.h>
#include <korva/jiffies.h>
#include <korva/percpu.h>
#include <korva/printk.h>
#include <korva/smp.h>
#include <korva/tsc.h>

constexpr u32 MSR_IA32_TSC_DEADLINE = 0x6e0;

static int lapic_next_event(unsigned long delta, clock_event_device *)
{
	apic_write(APIC_TMICT, static_cast<u32>(delta));
	return 0;
}

static int lapic_next_deadline(unsigned long delta, clock_event_device *)
{
	asm volatile("mfence; lfence" ::: "memory");
	wrmsr(MSR_IA32_TSC_DEADLINE, rdtsc() + static_cast<u64>(delta) * TSC_DIVISOR);
	return 0;
}

static int lapic_timer_shutdown(clock_event_device *evt)
{
	if (evt->features & CLOCK_EVT_CAP_DUMMY)
		return 0;
	u32 v = apic_read(APIC_LVTT);
	apic_write(APIC_LVTT, v | APIC_LVT_MASKED | LOCAL_TIMER_VECTOR);
	apic_write(APIC_TMICT, 0);
	return 0;
}

static int lapic_timer_set_periodic(clock_event_device *evt)
{
	if (!(evt->features & CLOCK_EVT_CAP_DUMMY))
		__setup_APIC_LVTT(lapic_timer_frequency, 0, 1);
	return 0;
}

static int lapic_timer_set_oneshot(clock_event_device *evt)
{
	if (!(evt->features & CLOCK_EVT_CAP_DUMMY))
		__setup_APIC_LVTT(lapic_timer_frequency, 1, 1);
	return 0;
}

static void lapic_timer_broadcast(const cpumask *mask) { apic->send_IPI_mask(mask, LOCAL_TIMER_VECTOR); }

static clock_event_device lapic_clockevent = {
	.set_next_event = lapic_next_event,
	.shift = 32,
	.features = CLOCK_EVT_CAP_PERIODIC | CLOCK_EVT_CAP_ONESHOT | CLOCK_EVT_CAP_IDLE_STOP | CLOCK_EVT_CAP_DUMMY,
	.set_state_periodic = lapic_timer_set_periodic,
	.set_state_oneshot = lapic_timer_set_oneshot,
	.set_state_oneshot_stopped = lapic_timer_shutdown,
	.set_state_shutdown = lapic_timer_shutdown,
	.broadcast = lapic_timer_broadcast,
	.name = "lapic",
	.rating = 100,
	.irq = -1,
};
static DEFINE_PER_CPU(clock_event_device, lapic_events);

static bool this_cpu_has_feature(unsigned int f) { return cpu_has(this_cpu_ptr(&cpu_info), f); }

static void setup_APIC_timer(void)
{
	clock_event_device *levt = this_cpu_ptr(&lapic_events);
	if (this_cpu_has_feature(X86_FEATURE_ARAT)) {
		lapic_clockevent.features &= ~CLOCK_EVT_CAP_IDLE_STOP;
		lapic_clockevent.rating = 150;
	}
	*levt = lapic_clockevent;
	INIT_LIST_HEAD(&levt->list);
	levt->cpumask = tick_cpumask_of(smp_processor_id());
	if (this_cpu_has_feature(X86_FEATURE_TSC_DEADLINE_TIMER)) {
		levt->features &= ~(CLOCK_EVT_CAP_PERIODIC | CLOCK_EVT_CAP_DUMMY);
		levt->name = "lapic-deadline";
		levt->set_next_event = lapic_next_deadline;
		clockevents_config_and_register(levt, tsc_khz * (1000 / TSC_DIVISOR), 0xF, ~0UL);
	} else {
		clockevents_register_device(levt);
	}
}

// Calibration clocks: the tick by TSC when its rate is known, else by
// jiffies; the PM timer when there is one.
namespace {
struct cal_ctx {
	u64 tsc_start, tsc_perj;
	unsigned long jif;
};
void cal_wait_tick(void *p)
{
	cal_ctx *c = static_cast<cal_ctx *>(p);
	if (c->tsc_perj) {
		while (rdtsc() - c->tsc_start < c->tsc_perj)
			cpu_relax();
		c->tsc_start += c->tsc_perj;
	} else {
		while (READ_ONCE(jiffies) == c->jif)
			cpu_relax();
		c->jif = READ_ONCE(jiffies);
	}
}
u32 cal_read_pm(void *) { return acpi_pm_present() ? (acpi_pm_read_verified() & 0xFFFFFF) : 0; }
unsigned long cal_read_tsc(void *) { return boot_cpu_has(X86_FEATURE_TSC) ? rdtsc() : 0; }
unsigned long cal_read_jiffies(void *) { return READ_ONCE(jiffies); }
} // namespace

static void lapic_set_limits(u32 max_ticks)
{
	clock_event_device *t = &lapic_clockevent;
	t->max_delta_ns = clockevent_delta2ns(max_ticks, t);
	t->max_delta_ticks = max_ticks;
	t->min_delta_ns = clockevent_delta2ns(0xF, t);
	t->min_delta_ticks = 0xF;
}

static int calibrate_APIC_clock(void)
{
	clock_event_device *t = &lapic_clockevent;
	if (boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER))
		return 0;
	if (lapic_timer_frequency) {
		apic_printk(APIC_VERBOSE, "lapic timer already calibrated %d\n", lapic_timer_frequency);
		t->mult = static_cast<u32>((static_cast<u64>(lapic_timer_frequency / APIC_DIVISOR) << t->shift) / TICK_NSEC);
		lapic_set_limits(0x7FFFFF);
		t->features &= ~CLOCK_EVT_CAP_DUMMY;
		return 0;
	}
	apic_printk(APIC_VERBOSE, "Using local APIC timer interrupts.\ncalibrating APIC timer ...\n");
	cal_ctx ctx = {};
	if (tsc_khz) {
		ctx.tsc_start = rdtsc();
		ctx.tsc_perj = static_cast<u64>(tsc_khz) * 1000 / HZ;
	}
	ctx.jif = READ_ONCE(jiffies);
	lapic_cal_ops ops = {cal_wait_tick, cal_read_pm, cal_read_tsc, cal_read_jiffies, &ctx};
	lapic_cal_state s;
	local_irq_enable();
	lapic_cal_measure(&s, &ops);
	local_irq_disable();
	lapic_cal_result r = lapic_cal_evaluate(&s, boot_cpu_has(X86_FEATURE_TSC));
	t->mult = r.mult;
	lapic_set_limits(0x7FFFFFFF);
	lapic_timer_frequency = r.frequency;
	if (r.too_slow) {
		local_irq_enable();
		pr_warn("APIC frequency too slow, disabling apic timer\n");
		return -1;
	}
	// Without the PM timer the measurement rests on the tick alone:
	// check it against jiffies with the timer running periodically.
	if (!r.pm_referenced && global_clock_event) {
		apic_printk(APIC_VERBOSE, "... verify APIC timer\n");
		unsigned long j0 = READ_ONCE(jiffies);
		u64 t0 = rdtsc();
		__setup_APIC_LVTT(lapic_timer_frequency, 0, 0);
		local_irq_enable();
		unsigned long ticks = 0;
		u32 last = apic_read(APIC_TMCCT);
		// Count the timer's periods by its reloads over 26 of them.
		while (ticks <= LAPIC_CAL_LOOPS && rdtsc() - t0 < (1ull << 34)) {
			u32 now = apic_read(APIC_TMCCT);
			if (now > last)
				ticks++;
			last = now;
			cpu_relax();
		}
		local_irq_disable();
		apic_write(APIC_LVTT, APIC_LVT_MASKED | LOCAL_TIMER_VECTOR);
		apic_write(APIC_TMICT, 0);
		bool ok = lapic_cal_jiffies_ok(READ_ONCE(jiffies) - j0 - 1);
		local_irq_enable();
		if (!ok) {
			pr_warn("APIC timer disabled due to verification failure\n");
			return -1;
		}
		local_irq_disable();
	}
	local_irq_enable();
	return 0;
}

void setup_boot_APIC_clock(void)
{
	if (disable_apic_timer) {
		pr_info("Disabling APIC timer\n");
		// A dummy device, so that broadcast covers this CPU.
		if (cpumask_weight(cpu_possible_mask) > 1) {
			lapic_clockevent.mult = 1;
			setup_APIC_timer();
		}
		return;
	}
	unsigned long flags;
	local_irq_save(flags);
	int failed = calibrate_APIC_clock();
	local_irq_restore(flags);
	if (failed) {
		if (cpumask_weight(cpu_possible_mask) > 1)
			setup_APIC_timer();
		return;
	}
	lapic_clockevent.features &= ~CLOCK_EVT_CAP_DUMMY;
	setup_APIC_timer();
}

void setup_secondary_APIC_clock(void) { setup_APIC_timer(); }

// The smpboot hooks for the per-CPU clock-event devices.

extern "C" void smp_apic_timer_interrupt(pt_regs *regs)
{
	pt_regs *old_regs = set_irq_regs(regs);
	irq_enter();
	// Acknowledge first, so an expiry the handler programs is not lost.
	apic_eoi();
	clock_event_device *evt = this_cpu_ptr(&lapic_events);
	if (!evt->event_handler) {
		pr_warn("Spurious LAPIC timer interrupt on cpu %d\n", smp_processor_id());
		lapic_timer_shutdown(evt);
	} else {
		inc_irq_stat(apic_timer_irqs);
		evt->event_handler(evt);
	}
	irq_exit();
	set_irq_regs(old_regs);
}
