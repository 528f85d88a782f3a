// The tick on the running system: the local APIC timer is each CPU's tick
// device, the CPUs switch to high resolution, and an idle CPU stops its
// tick (fewer timer interrupts than ticks while it sleeps).
#include <asm/hardirq.h>
#include <korva/clockchips.h>
#include <korva/cpumask.h>
#include <korva/errno.h>
#include <korva/hrtimer.h>
#include <korva/jiffies.h>
#include <korva/ktest.h>
#include <korva/sched.h>
#include <korva/tick_nohz_full.h>
#include <korva/smp.h>
#include <korva/smp_call.h>
#include <korva/string.h>
#include <korva/sysctl.h>
#include <korva/tick_sched.h>
#include <korva/timer.h>

extern int cpu_idle_force_poll;

KTEST(tick, lapic_is_the_tick_device_and_high_resolution_is_on)
{
	// The switch waits for a clocksource the watchdog has verified.
	for (int i = 0; i < 300 && !hrtimer_hres_active(); i++)
		msleep(10);
	int cpu = smp_processor_id();
	clock_event_device *dev = tick_get_device(cpu)->evtdev;
	KASSERT_TRUE(dev != nullptr);
	KTEST_INFO("cpu %d tick device %s, mode %d, nohz %d, resolution %u\n", cpu, dev->name,
		   tick_get_device(cpu)->mode, tick_get_tick_sched(cpu)->nohz_mode, hrtimer_resolution);
	KEXPECT_EQ(strncmp(dev->name, "lapic", 5), 0);
	KEXPECT_TRUE(hrtimer_hres_active());
	KEXPECT_EQ(hrtimer_resolution, 1u);
	KEXPECT_EQ(tick_get_device(cpu)->mode, TICKDEV_MODE_ONESHOT);
	KEXPECT_EQ(tick_get_tick_sched(cpu)->nohz_mode, NOHZ_MODE_HIGHRES);
	KEXPECT_TRUE(hrtimer_active(&tick_get_tick_sched(cpu)->sched_timer));
	KEXPECT_NE(get_cpu_idle_time_us(cpu, nullptr), ~0ULL);
}

KTEST(tick, idle_cpu_stops_its_tick)
{
	if (cpumask_weight(cpu_online_mask) < 2) {
		KTEST_INFO("one CPU: nothing idles while the test runs\n");
		return;
	}
	int saved = cpu_idle_force_poll;
	cpu_idle_force_poll = 0;
	for (int i = 0; i < 300 && !hrtimer_hres_active(); i++)
		msleep(10);
	unsigned int other = cpumask_first(cpu_online_mask);
	if (other == static_cast<unsigned int>(smp_processor_id()))
		other = cpumask_next(other, cpu_online_mask);
	unsigned int irqs0 = READ_ONCE(per_cpu(irq_stat, other).apic_timer_irqs);
	unsigned long j0 = jiffies;
	msleep(200);
	unsigned int irqs = READ_ONCE(per_cpu(irq_stat, other).apic_timer_irqs) - irqs0;
	unsigned long ticks = jiffies - j0;
	tick_sched *ts = tick_get_tick_sched(static_cast<int>(other));
	KTEST_INFO("cpu %u: %u timer interrupts over %lu ticks, %lu idle sleeps, stopped %d\n", other, irqs, ticks,
		   ts->idle_sleeps, ts->tick_stopped);
	KEXPECT_LT(irqs, ticks / 2);
	KEXPECT_GT(ts->idle_sleeps, 0ul);
	cpu_idle_force_poll = saved;
}

namespace {
struct remote_arm {
	timer_list *wheel;
	hrtimer *hr;
	hrtimer_mode mode;
	int cpu;
	bool was_idle;
};
void arm_from_interrupt(void *p)
{
	auto *a = static_cast<remote_arm *>(p);
	a->cpu = smp_processor_id();
	a->was_idle = is_idle_task(current) && idle_cpu(a->cpu);
	mod_timer(a->wheel, jiffies + 1000);
	hrtimer_start(a->hr, 10 * NSEC_PER_SEC, a->mode);
}
void noop_timer(timer_list *) {}
hrtimer_restart noop_hrtimer(hrtimer *) { return HRTIMER_NORESTART; }
int rd_int(ctl_table *t, int *out)
{
	char buf[16] = {};
	size_t len = sizeof(buf) - 1;
	loff_t pos = 0;
	int err = t->proc_handler(t, 0, user_ptr<void>::from_addr(reinterpret_cast<unsigned long>(buf)), &len, &pos);
	*out = buf[0] - '0';
	return err;
}
int wr_text(ctl_table *t, const char *text)
{
	size_t len = strlen(text);
	loff_t pos = 0;
	return t->proc_handler(t, 1, user_ptr<void>::from_addr(reinterpret_cast<unsigned long>(text)), &len, &pos);
}
} // namespace

// Once tickless operation is active, timers armed on an idle CPU go to a
// busy one unless pinned; "timer_migration" holds that off.
KTEST(tick, idle_cpus_hand_new_timers_to_busy_ones)
{
	for (int i = 0; i < 300 && !static_key_enabled(&timers_migration_enabled); i++)
		msleep(10);
	KASSERT_TRUE(tick_nohz_active != 0);
	KEXPECT_TRUE(static_key_enabled(&timers_migration_enabled));

	int zero = 0, one = 1;
	ctl_table t = {"timer_migration", &sysctl_timer_migration, sizeof(int), 0644, nullptr,
		       timer_migration_handler, nullptr, &zero, &one};
	int v = -1;
	KEXPECT_EQ(rd_int(&t, &v), 0);
	KEXPECT_EQ(v, 1);
	KEXPECT_EQ(wr_text(&t, "0"), 0);
	KEXPECT_FALSE(static_key_enabled(&timers_migration_enabled));
	KEXPECT_EQ(wr_text(&t, "2"), -EINVAL);
	KEXPECT_EQ(sysctl_timer_migration, 0);
	KEXPECT_FALSE(static_key_enabled(&timers_migration_enabled));
	KEXPECT_EQ(wr_text(&t, "1"), 0);
	KEXPECT_TRUE(static_key_enabled(&timers_migration_enabled));

	if (cpumask_weight(cpu_online_mask) < 2) {
		KTEST_INFO("one CPU: no other CPU to hand timers to\n");
		return;
	}
	int saved = cpu_idle_force_poll;
	cpu_idle_force_poll = 0;
	preempt_disable();
	int me = smp_processor_id();
	unsigned int other = cpumask_first(cpu_online_mask);
	if (other == static_cast<unsigned int>(me))
		other = cpumask_next(other, cpu_online_mask);
	preempt_enable();
	msleep(20); // let the other CPU go idle

	// The interrupt on the idle CPU runs with its idle task current.
	struct {
		unsigned int flags;
		int expect_moved;
	} const cases[] = {{0, 1}, {TIMER_PINNED, 0}};
	for (const auto &c : cases) {
		timer_list wt;
		timer_setup(&wt, noop_timer, c.flags);
		hrtimer ht;
		hrtimer_mode mode = c.flags ? HRTIMER_MODE_REL_PINNED : HRTIMER_MODE_REL;
		hrtimer_init(&ht, CLOCK_MONOTONIC, mode);
		ht.function = noop_hrtimer;
		remote_arm a = {&wt, &ht, mode, -1, false};
		// Only an interrupt that finds the CPU idle hands its timers on:
		// one that lands while a worker runs there is tried again. So is
		// an hrtimer kept back because the busy CPU was inside its own
		// timer interrupt, with no next event to compare against.
		auto hr_kept_back = [&] {
			return c.expect_moved && !tick_nohz_full_cpu(me) &&
			       ht.base->cpu_base->cpu == other;
		};
		for (int tries = 0; tries < 50; tries++) {
			KEXPECT_EQ(smp_call_function_single(static_cast<int>(other), arm_from_interrupt, &a, 1), 0);
			if (a.was_idle && !hr_kept_back())
				break;
			del_timer_sync(&wt);
			hrtimer_cancel(&ht);
			msleep(10);
		}
		KEXPECT_TRUE(a.was_idle);
		unsigned int wheel_cpu = wt.flags & TIMER_CPUMASK;
		int hr_cpu = ht.base->cpu_base->cpu;
		KTEST_INFO("armed on %d (idle), busy %d: wheel timer on %u, hrtimer on %d, flags %x\n", a.cpu, me,
			   wheel_cpu, hr_cpu, c.flags);
		if (c.expect_moved) {
			KEXPECT_NE(wheel_cpu, other);
			// An hrtimer never becomes another CPU's first event (its
			// device is not programmed from here): a full-dynticks CPU
			// whose tick has stopped may leave it where it was armed.
			if (!tick_nohz_full_cpu(me))
				KEXPECT_NE(hr_cpu, static_cast<int>(other));
		} else {
			KEXPECT_EQ(wheel_cpu, other);
			KEXPECT_EQ(hr_cpu, static_cast<int>(other));
		}
		del_timer_sync(&wt);
		hrtimer_cancel(&ht);
	}
	cpu_idle_force_poll = saved;
}
