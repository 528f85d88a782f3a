// Tick devices: each CPU's choice of clock event device, the periodic tick
// at HZ (emulated by reprogramming on one-shot-only hardware), the do-timer
// duty that advances jiffies and wall time, and the switch to one-shot mode.
#include <asm/hw_irq.h>
#include <asm/ptrace.h>
#include <korva/bug.h>
#include <korva/clockchips.h>
#include <korva/errno.h>
#include <korva/irq.h>
#include <korva/irqflags.h>
#include <korva/jiffies.h>
#include <korva/percpu.h>
#include <korva/printk.h>
#include <korva/seqlock.h>
#include <korva/smp.h>
#include <korva/spinlock.h>
#include <korva/tick.h>
#include <korva/tick_broadcast.h>
#include <korva/tick_nohz_full.h>
#include <korva/timekeeping.h>

static DEFINE_PER_CPU(tick_device, tick_cpu_device);
static DEFINE_PER_CPU(cpumask, tick_cpu_mask);
int tick_do_timer_cpu = TICK_DUTY_BOOT;
cpumask tick_nohz_full_mask;
bool tick_nohz_full_running;
ktime_t tick_next_period;
ktime_t tick_period;

tick_device *tick_get_device(int cpu) { return &per_cpu(tick_cpu_device, static_cast<unsigned int>(cpu)); }

const cpumask *tick_cpumask_of(int cpu)
{
	cpumask *m = &per_cpu(tick_cpu_mask, static_cast<unsigned int>(cpu));
	if (!cpumask_test_cpu(static_cast<unsigned int>(cpu), m)) {
		cpumask_clear(m);
		cpumask_set_cpu(static_cast<unsigned int>(cpu), m);
	}
	return m;
}

static bool mask_is_cpu_alone(const cpumask *m, int cpu)
{
	return cpumask_weight(m) == 1 && cpumask_test_cpu(static_cast<unsigned int>(cpu), m);
}

int tick_is_oneshot_available(void)
{
	clock_event_device *dev = this_cpu_ptr(&tick_cpu_device)->evtdev;
	if (!dev || !(dev->features & CLOCK_EVT_CAP_ONESHOT))
		return 0;
	if (!(dev->features & CLOCK_EVT_CAP_IDLE_STOP))
		return 1;
	return tick_broadcast_oneshot_available();
}

static void tick_periodic(int cpu)
{
	if (tick_do_timer_cpu == cpu) {
		raw_spin_lock(&jiffies_lock);
		write_seqcount_begin(&jiffies_seq);
		tick_next_period = tick_next_period + tick_period;
		do_timer(1);
		write_seqcount_end(&jiffies_seq);
		raw_spin_unlock(&jiffies_lock);
		update_wall_time();
	}
	pt_regs *regs = get_irq_regs();
	update_process_times(regs ? (regs->cs & 3) != 0 : 0);
}

void tick_handle_periodic(clock_event_device *dev)
{
	int cpu = smp_processor_id();
	ktime_t next = dev->next_event;
	tick_periodic(cpu);
	if (dev->event_handler != tick_handle_periodic || !clockevent_state_oneshot(dev))
		return;
	for (;;) {
		next = next + tick_period;
		if (!clockevents_program_event(dev, next, false))
			return;
		// The missed periods still count when the clock can tell them.
		if (timekeeping_valid_for_hres())
			tick_periodic(cpu);
	}
}

void tick_setup_periodic(clock_event_device *dev, int broadcast)
{
	tick_set_periodic_handler(dev, broadcast);
	if (dev->features & CLOCK_EVT_CAP_DUMMY)
		return;
	if ((dev->features & CLOCK_EVT_CAP_PERIODIC) && !tick_broadcast_oneshot_active()) {
		clockevents_switch_state(dev, CLOCK_EVT_STATE_PERIODIC);
		return;
	}
	unsigned int seq;
	ktime_t next;
	do {
		seq = read_seqcount_begin(&jiffies_seq);
		next = tick_next_period;
	} while (read_seqcount_retry(&jiffies_seq, seq));
	clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
	for (;;) {
		if (!clockevents_program_event(dev, next, false))
			return;
		next = next + tick_period;
	}
}

void tick_setup_oneshot(clock_event_device *newdev, void (*handler)(clock_event_device *), ktime_t next_event)
{
	newdev->event_handler = handler;
	clockevents_switch_state(newdev, CLOCK_EVT_STATE_ONESHOT);
	clockevents_program_event(newdev, next_event, true);
}

static void tick_setup_device(tick_device *td, clock_event_device *newdev, int cpu, const cpumask *cpumask)
{
	void (*handler)(clock_event_device *) = nullptr;
	ktime_t next_event = 0;
	if (!td->evtdev) {
		if (tick_do_timer_cpu == TICK_DUTY_BOOT) {
			// A full-dynticks CPU leaves the duty to a housekeeping one.
			tick_do_timer_cpu = tick_nohz_full_running &&
						    cpumask_test_cpu(static_cast<unsigned int>(cpu), &tick_nohz_full_mask)
					    ? TICK_DUTY_NONE
					    : cpu;
			tick_next_period = ktime_get();
			tick_period = static_cast<ktime_t>(NSEC_PER_SEC / HZ);
		}
		td->mode = TICKDEV_MODE_PERIODIC;
	} else {
		handler = td->evtdev->event_handler;
		next_event = td->evtdev->next_event;
		td->evtdev->event_handler = clockevents_handle_noop;
	}
	td->evtdev = newdev;
	if (!cpumask_equal(newdev->cpumask, cpumask) && newdev->irq >= 0)
		__irq_set_affinity(static_cast<unsigned int>(newdev->irq), cpumask, false);
	if (tick_device_uses_broadcast(newdev, cpu))
		return;
	if (td->mode == TICKDEV_MODE_PERIODIC)
		tick_setup_periodic(newdev, 0);
	else
		tick_setup_oneshot(newdev, handler, next_event);
}

static bool tick_check_percpu(clock_event_device *curdev, clock_event_device *newdev, int cpu)
{
	if (!cpumask_test_cpu(static_cast<unsigned int>(cpu), newdev->cpumask))
		return false;
	if (mask_is_cpu_alone(newdev->cpumask, cpu))
		return true;
	if (newdev->irq >= 0 && !irq_can_set_affinity(static_cast<unsigned int>(newdev->irq)))
		return false;
	if (curdev && mask_is_cpu_alone(curdev->cpumask, cpu))
		return false;
	return true;
}

static bool tick_check_preferred(clock_event_device *curdev, clock_event_device *newdev)
{
	if (!(newdev->features & CLOCK_EVT_CAP_ONESHOT)) {
		if (curdev && (curdev->features & CLOCK_EVT_CAP_ONESHOT))
			return false;
		if (tick_oneshot_mode_active())
			return false;
	}
	return !curdev || newdev->rating > curdev->rating || !cpumask_equal(curdev->cpumask, newdev->cpumask);
}

bool tick_check_replacement(clock_event_device *curdev, clock_event_device *newdev)
{
	if (!tick_check_percpu(curdev, newdev, smp_processor_id()))
		return false;
	return tick_check_preferred(curdev, newdev);
}


void tick_check_new_device(clock_event_device *newdev)
{
	int cpu = smp_processor_id();
	tick_device *td = &per_cpu(tick_cpu_device, static_cast<unsigned int>(cpu));
	clock_event_device *curdev = td->evtdev;
	if (!tick_check_percpu(curdev, newdev, cpu) || !tick_check_preferred(curdev, newdev)) {
		tick_install_broadcast_device(newdev);
		return;
	}
	// The broadcast device stays the broadcast device: it is only
	// stopped here, not released.
	if (tick_is_broadcast_device(curdev)) {
		clockevents_shutdown(curdev);
		curdev = nullptr;
	}
	clockevents_exchange_device(curdev, newdev);
	tick_setup_device(td, newdev, cpu, tick_cpumask_of(cpu));
	if (newdev->features & CLOCK_EVT_CAP_ONESHOT)
		tick_oneshot_notify();
}

void tick_install_replacement(clock_event_device *newdev)
{
	tick_device *td = this_cpu_ptr(&tick_cpu_device);
	int cpu = smp_processor_id();
	clockevents_exchange_device(td->evtdev, newdev);
	tick_setup_device(td, newdev, cpu, tick_cpumask_of(cpu));
	if (newdev->features & CLOCK_EVT_CAP_ONESHOT)
		tick_oneshot_notify();
}

void tick_handover_do_timer(void)
{
	if (tick_do_timer_cpu == smp_processor_id()) {
		unsigned int cpu = cpumask_first(cpu_online_mask);
		tick_do_timer_cpu = cpu < nr_cpu_ids ? static_cast<int>(cpu) : TICK_DUTY_NONE;
	}
}

void tick_shutdown(unsigned int cpu)
{
	tick_device *td = &per_cpu(tick_cpu_device, cpu);
	clock_event_device *dev = td->evtdev;
	td->mode = TICKDEV_MODE_PERIODIC;
	if (dev) {
		// The driver belongs to a dead CPU: only the record changes.
		dev->state_use_accessors = CLOCK_EVT_STATE_DETACHED;
		clockevents_exchange_device(dev, nullptr);
		dev->event_handler = clockevents_handle_noop;
		td->evtdev = nullptr;
	}
}

void tick_suspend_local(void)
{
	tick_device *td = this_cpu_ptr(&tick_cpu_device);
	if (td->evtdev)
		clockevents_shutdown(td->evtdev);
}

void tick_resume_local(void)
{
	tick_device *td = this_cpu_ptr(&tick_cpu_device);
	if (!td->evtdev)
		return;
	bool broadcast = tick_resume_check_broadcast();
	clockevents_tick_resume(td->evtdev);
	if (broadcast)
		return;
	if (td->mode == TICKDEV_MODE_PERIODIC)
		tick_setup_periodic(td->evtdev, 0);
	else
		tick_resume_oneshot();
}

void tick_suspend(void)
{
	tick_suspend_local();
	tick_suspend_broadcast();
}

void tick_resume(void)
{
	tick_resume_broadcast();
	tick_resume_local();
}

int tick_broadcast_oneshot_control(tick_broadcast_state state)
{
	tick_device *td = this_cpu_ptr(&tick_cpu_device);
	if (!td->evtdev || !(td->evtdev->features & CLOCK_EVT_CAP_IDLE_STOP))
		return 0;
	return __tick_broadcast_oneshot_control(state);
}

int tick_program_event(ktime_t expires, int force)
{
	clock_event_device *dev = this_cpu_ptr(&tick_cpu_device)->evtdev;
	return clockevents_program_event(dev, expires, force != 0);
}

void tick_resume_oneshot(void)
{
	clock_event_device *dev = this_cpu_ptr(&tick_cpu_device)->evtdev;
	clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
	clockevents_program_event(dev, ktime_get(), true);
}

int tick_switch_to_oneshot(void (*handler)(clock_event_device *))
{
	tick_device *td = this_cpu_ptr(&tick_cpu_device);
	clock_event_device *dev = td->evtdev;
	if (!dev || !(dev->features & CLOCK_EVT_CAP_ONESHOT) || (dev->features & CLOCK_EVT_CAP_DUMMY)) {
		pr_info("Clockevents: could not switch to one-shot mode:");
		if (!dev)
			pr_cont(" no tick device\n");
		else if (dev->features & CLOCK_EVT_CAP_DUMMY)
			pr_cont(" %s is not functional.\n", dev->name);
		else
			pr_cont(" %s does not support one-shot mode.\n", dev->name);
		return -EINVAL;
	}
	td->mode = TICKDEV_MODE_ONESHOT;
	dev->event_handler = handler;
	clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
	tick_broadcast_switch_to_oneshot();
	return 0;
}

int tick_dep_first_bit_mask(int val) { return val & -val; }

int tick_oneshot_mode_active(void)
{
	unsigned long flags;
	local_irq_save(flags);
	int ret = this_cpu_ptr(&tick_cpu_device)->mode == TICKDEV_MODE_ONESHOT;
	local_irq_restore(flags);
	return ret;
}



// Full dynticks lives with the kernel's tick scheduling.
__weak void tick_nohz_init(void) {}

void tick_init(void)
{
	tick_broadcast_init();
	tick_nohz_init();
}
