// Tick broadcast with host threads as CPUs: which device becomes the
// broadcast device, the one-shot masks across deep-idle entry, the
// broadcast run and exit, and the periodic controls. Each CPU's tick
// device is a fake that records what it was told.
#include <korva/clockchips.h>
#include <korva/cpumask.h>
#include <korva/errno.h>
#include <korva/irqflags.h>
#include <korva/ktest.h>
#include <korva/smp.h>
#include <korva/tick_broadcast.h>
#include <korva/timekeeping.h>

namespace {

constexpr unsigned int NCPUS = 4;

struct fake_bench {
	clock_event_device cpu_dev[NCPUS];
	int handled[NCPUS];
	cpumask ipi;
	int ipis;
	u64 programmed_delta;
	int bc_programs;
};
fake_bench *bench;

void fake_handler(clock_event_device *dev)
{
	for (unsigned int i = 0; i < NCPUS; i++)
		if (dev == &bench->cpu_dev[i])
			bench->handled[i]++;
}
void fake_ipi(const cpumask *mask)
{
	cpumask_or(&bench->ipi, &bench->ipi, mask);
	bench->ipis++;
}
int fake_next(unsigned long delta, clock_event_device *)
{
	bench->programmed_delta = delta;
	bench->bc_programs++;
	return 0;
}
int cpu_next(unsigned long, clock_event_device *) { return 0; }

clock_event_device make_global(const char *name, int rating, unsigned int features)
{
	clock_event_device d = {};
	d.set_next_event = fake_next;
	d.features = features;
	d.mult = 1;
	d.shift = 0;
	d.min_delta_ns = 1;
	d.max_delta_ns = ~0ULL >> 1;
	d.name = name;
	d.rating = rating;
	d.irq = -1;
	d.cpumask = cpu_possible_mask;
	d.next_event = KTIME_LIMIT;
	INIT_LIST_HEAD(&d.list);
	return d;
}

// Four CPUs whose one-shot timers stop in deep idle, each already the
// tick device of its CPU, and a fresh broadcast layer.
void bench_setup(fake_bench *b)
{
	*b = {};
	bench = b;
	host_percpu_setup(NCPUS);
	if (nr_cpu_ids < NCPUS)
		nr_cpu_ids = NCPUS;
	for (unsigned int cpu = 0; cpu < NCPUS; cpu++) {
		set_cpu_possible(cpu, true);
		set_cpu_online(cpu, true);
		clock_event_device &d = b->cpu_dev[cpu];
		d.set_next_event = cpu_next;
		d.features = CLOCK_EVT_CAP_ONESHOT | CLOCK_EVT_CAP_IDLE_STOP;
		d.broadcast = fake_ipi;
		d.event_handler = fake_handler;
		d.mult = 1;
		d.min_delta_ns = 1;
		d.max_delta_ns = ~0ULL >> 1;
		d.name = "percpu";
		d.state_use_accessors = CLOCK_EVT_STATE_ONESHOT;
		d.next_event = KTIME_LIMIT;
		tick_device *td = tick_get_device(static_cast<int>(cpu));
		td->evtdev = &d;
		td->mode = TICKDEV_MODE_ONESHOT;
	}
	tick_broadcast_reset_for_test();
}

void bench_teardown(void)
{
	for (unsigned int cpu = 0; cpu < NCPUS; cpu++)
		tick_get_device(static_cast<int>(cpu))->evtdev = nullptr;
	tick_broadcast_reset_for_test();
	host_set_this_cpu(0);
}

int enter_on(unsigned int cpu)
{
	host_set_this_cpu(cpu);
	return __tick_broadcast_oneshot_control(TICK_BROADCAST_ENTER);
}
int exit_on(unsigned int cpu)
{
	host_set_this_cpu(cpu);
	return __tick_broadcast_oneshot_control(TICK_BROADCAST_EXIT);
}

} // namespace

KTEST(tick_broadcast_host, device_choice)
{
	fake_bench b;
	bench_setup(&b);
	clock_event_device idle_stop = make_global("idle_stop", 300, CLOCK_EVT_CAP_ONESHOT | CLOCK_EVT_CAP_IDLE_STOP);
	clock_event_device dummy = make_global("dummy", 300, CLOCK_EVT_CAP_ONESHOT | CLOCK_EVT_CAP_DUMMY);
	clock_event_device percpu = make_global("percpu", 300, CLOCK_EVT_CAP_ONESHOT | CLOCK_EVT_CAP_PER_CPU);
	clock_event_device low = make_global("low", 50, CLOCK_EVT_CAP_ONESHOT | CLOCK_EVT_CAP_PERIODIC);
	clock_event_device same = make_global("same", 50, CLOCK_EVT_CAP_ONESHOT);
	clock_event_device high = make_global("high", 100, CLOCK_EVT_CAP_ONESHOT);
	static const struct {
		clock_event_device *dev;
		const char *after;
	} steps[] = {
		{&idle_stop, nullptr}, {&dummy, nullptr}, {&percpu, nullptr},
		{&low, "low"},         {&same, "low"},    {&high, "high"},
	};
	for (auto &s : steps) {
		tick_install_broadcast_device(s.dev);
		clock_event_device *bc = tick_get_broadcast_device()->evtdev;
		KTEST_INFO("offered %s\n", s.dev->name);
		if (!s.after)
			KEXPECT_TRUE(bc == nullptr);
		else
			KEXPECT_STREQ(bc->name, s.after);
	}
	KEXPECT_TRUE(tick_is_broadcast_device(&high));
	KEXPECT_FALSE(tick_is_broadcast_device(&low));
	KEXPECT_FALSE(tick_is_broadcast_device(nullptr));
	bench_teardown();
}

KTEST(tick_broadcast_host, no_device_refuses_deep_idle)
{
	fake_bench b;
	bench_setup(&b);
	KEXPECT_EQ(enter_on(1), -EBUSY);
	bench_teardown();
}

KTEST(tick_broadcast_host, oneshot_sleep_wake_and_expired_exit)
{
	fake_bench b;
	bench_setup(&b);
	clock_event_device bc = make_global("bc", 100, CLOCK_EVT_CAP_ONESHOT);
	tick_install_broadcast_device(&bc);
	tick_broadcast_switch_to_oneshot();
	KEXPECT_TRUE(tick_broadcast_oneshot_active());
	KEXPECT_TRUE(tick_broadcast_oneshot_available());
	ktime_t now = ktime_get();

	// CPUs 1 and 2 sleep with equal events, CPU 3 later: the device is
	// programmed once for the earliest.
	b.cpu_dev[1].next_event = now + 1000000000;
	b.cpu_dev[2].next_event = now + 1000000000;
	b.cpu_dev[3].next_event = now + 3000000000;
	KEXPECT_EQ(enter_on(1), 0);
	KEXPECT_EQ(enter_on(2), 0);
	KEXPECT_EQ(enter_on(3), 0);
	KEXPECT_EQ(enter_on(3), 0); // already asleep: nothing changes
	KEXPECT_EQ(b.bc_programs, 1);
	KEXPECT_EQ(bc.next_event, now + 1000000000);
	for (unsigned int cpu = 1; cpu < NCPUS; cpu++) {
		KEXPECT_TRUE(cpumask_test_cpu(cpu, tick_get_broadcast_oneshot_mask()));
		KEXPECT_TRUE(clockevent_state_shutdown(&b.cpu_dev[cpu]));
	}

	// CPU 1's event passes: the run on CPU 0 wakes CPU 1 only and
	// re-arms for CPU 2 (the lowest of the equal rest).
	b.cpu_dev[1].next_event = now - 1;
	host_set_this_cpu(0);
	bc.event_handler(&bc);
	KEXPECT_EQ(b.ipis, 1);
	KEXPECT_TRUE(cpumask_test_cpu(1, &b.ipi));
	KEXPECT_EQ(cpumask_weight(&b.ipi), 1u);
	KEXPECT_EQ(bc.next_event, now + 1000000000);
	KEXPECT_EQ(b.handled[0], 0);

	// The woken CPU finds itself pending: it leaves without programming.
	KEXPECT_EQ(exit_on(1), 0);
	KEXPECT_FALSE(cpumask_test_cpu(1, tick_get_broadcast_oneshot_mask()));
	KEXPECT_TRUE(clockevent_state_oneshot(&b.cpu_dev[1]));

	// CPU 2 wakes by another interrupt after its event passed: the next
	// run delivers it, and until then it must not sleep deeply.
	b.cpu_dev[2].next_event = now - 1;
	KEXPECT_EQ(exit_on(2), 0);
	host_set_this_cpu(2);
	KEXPECT_EQ(tick_check_broadcast_expired(), 1);
	KEXPECT_EQ(enter_on(2), -EBUSY);
	KEXPECT_EQ(exit_on(2), 0);
	cpumask_clear(&b.ipi);
	host_set_this_cpu(0);
	bc.event_handler(&bc);
	KEXPECT_TRUE(cpumask_test_cpu(2, &b.ipi));
	host_set_this_cpu(2);
	KEXPECT_EQ(tick_check_broadcast_expired(), 0);

	// An unplugged CPU leaves every one-shot mask.
	tick_shutdown_broadcast_oneshot(3);
	KEXPECT_FALSE(cpumask_test_cpu(3, tick_get_broadcast_oneshot_mask()));
	bench_teardown();
}

KTEST(tick_broadcast_host, periodic_control_and_force)
{
	fake_bench b;
	bench_setup(&b);
	for (unsigned int cpu = 0; cpu < NCPUS; cpu++)
		tick_get_device(static_cast<int>(cpu))->mode = TICKDEV_MODE_PERIODIC;
	clock_event_device bc = make_global("bc", 100, CLOCK_EVT_CAP_ONESHOT | CLOCK_EVT_CAP_PERIODIC);
	tick_install_broadcast_device(&bc);
	KEXPECT_TRUE(clockevent_state_shutdown(&bc));

	// A CPU asking for broadcast starts the device and loses its own.
	host_set_this_cpu(1);
	b.cpu_dev[1].state_use_accessors = CLOCK_EVT_STATE_PERIODIC;
	tick_broadcast_control(TICK_BROADCAST_ON);
	KEXPECT_TRUE(cpumask_test_cpu(1, tick_get_broadcast_mask()));
	KEXPECT_TRUE(clockevent_state_periodic(&bc));
	KEXPECT_TRUE(clockevent_state_shutdown(&b.cpu_dev[1]));

	// Each broadcast tick reaches the CPUs of the mask; this CPU (0) is
	// not in it and runs no handler.
	host_set_this_cpu(0);
	bc.event_handler(&bc);
	KEXPECT_TRUE(cpumask_test_cpu(1, &b.ipi));
	KEXPECT_EQ(b.handled[0], 0);

	// After shutdown a late interrupt does nothing.
	tick_shutdown_broadcast(1);
	KEXPECT_TRUE(cpumask_empty(tick_get_broadcast_mask()));
	KEXPECT_TRUE(clockevent_state_shutdown(&bc));
	b.ipis = 0;
	bc.event_handler(&bc);
	KEXPECT_EQ(b.ipis, 0);

	// Forced broadcast: a later OFF changes nothing on any CPU.
	host_set_this_cpu(2);
	tick_broadcast_control(TICK_BROADCAST_FORCE);
	host_set_this_cpu(3);
	tick_broadcast_control(TICK_BROADCAST_ON);
	tick_broadcast_control(TICK_BROADCAST_OFF);
	host_set_this_cpu(2);
	tick_broadcast_control(TICK_BROADCAST_OFF);
	KEXPECT_TRUE(cpumask_test_cpu(2, tick_get_broadcast_mask()));
	KEXPECT_TRUE(cpumask_test_cpu(3, tick_get_broadcast_mask()));
	KEXPECT_TRUE(tick_resume_check_broadcast());
	bench_teardown();
}

KTEST(tick_broadcast_host, concurrent_idle_entry_and_exit)
{
	fake_bench b;
	bench_setup(&b);
	clock_event_device bc = make_global("bc", 100, CLOCK_EVT_CAP_ONESHOT);
	tick_install_broadcast_device(&bc);
	tick_broadcast_switch_to_oneshot();
	ktime_t far = ktime_get() + 1000000000;
	for (unsigned int cpu = 0; cpu < NCPUS; cpu++)
		b.cpu_dev[cpu].next_event = far + cpu;
	// Every CPU sleeps and wakes many times at once; the masks stay
	// consistent under the lock.
	host_run_cpus(NCPUS, [](unsigned int, void *) {
		for (int i = 0; i < 2000; i++) {
			unsigned long flags;
			local_irq_save(flags);
			__tick_broadcast_oneshot_control(TICK_BROADCAST_ENTER);
			__tick_broadcast_oneshot_control(TICK_BROADCAST_EXIT);
			local_irq_restore(flags);
		}
	}, nullptr);
	KEXPECT_TRUE(cpumask_empty(tick_get_broadcast_oneshot_mask()));
	bench_teardown();
}
