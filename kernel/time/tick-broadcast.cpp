// Tick broadcast: one global clock-event device delivers the tick to CPUs
// whose own timer is a placeholder or stops in deep idle. Periodically it
// fires every tick and forwards it to the CPUs of the broadcast mask; in
// one-shot operation it is programmed for the earliest event of the CPUs
// asleep and wakes exactly those whose events are due.
#include <korva/bitops.h>
#include <korva/bug.h>
#include <korva/clockchips.h>
#include <korva/cpumask.h>
#include <korva/errno.h>
#include <korva/irq.h>
#include <korva/irqflags.h>
#include <korva/jiffies.h>
#include <korva/printk.h>
#include <korva/seqlock.h>
#include <korva/smp.h>
#include <korva/spinlock.h>
#include <korva/tick.h>
#include <korva/tick_broadcast.h>
#include <korva/timekeeping.h>

static tick_device tick_broadcast_device;
static cpumask tick_broadcast_mask;
static cpumask tick_broadcast_on;
static cpumask tick_broadcast_oneshot_mask;
static cpumask tick_broadcast_pending_mask;
static cpumask tick_broadcast_force_mask;
static cpumask tmpmask;
static int tick_broadcast_forced;
DEFINE_RAW_SPINLOCK(tick_broadcast_lock);

namespace {
bool mask_test_and_set(unsigned int cpu, cpumask *m) { return test_and_set_bit(cpu, cpumask_bits(m)); }
bool mask_test_and_clear(unsigned int cpu, cpumask *m) { return test_and_clear_bit(cpu, cpumask_bits(m)); }
bool mask_intersects_not(const cpumask *a, const cpumask *b)
{
	for (unsigned int i = 0; i < BITS_TO_LONGS(NR_CPUS); i++)
		if (a->bits[i] & ~b->bits[i])
			return true;
	return false;
}
clock_event_device *cpu_tick_dev(unsigned int cpu) { return tick_get_device(static_cast<int>(cpu))->evtdev; }
} // namespace

tick_device *tick_get_broadcast_device(void) { return &tick_broadcast_device; }
cpumask *tick_get_broadcast_mask(void) { return &tick_broadcast_mask; }
cpumask *tick_get_broadcast_oneshot_mask(void) { return &tick_broadcast_oneshot_mask; }

static void tick_broadcast_start_periodic(clock_event_device *bc)
{
	if (bc)
		tick_setup_periodic(bc, 1);
}

static bool tick_check_broadcast_device(clock_event_device *curdev, clock_event_device *newdev)
{
	if (newdev->features & (CLOCK_EVT_CAP_DUMMY | CLOCK_EVT_CAP_PER_CPU | CLOCK_EVT_CAP_IDLE_STOP))
		return false;
	if (tick_broadcast_device.mode == TICKDEV_MODE_ONESHOT && !(newdev->features & CLOCK_EVT_CAP_ONESHOT))
		return false;
	return !curdev || newdev->rating > curdev->rating;
}

void tick_install_broadcast_device(clock_event_device *dev)
{
	clock_event_device *cur = tick_broadcast_device.evtdev;
	if (!tick_check_broadcast_device(cur, dev))
		return;
	// Module references: every clock-event driver is built in.
	clockevents_exchange_device(cur, dev);
	if (cur)
		cur->event_handler = clockevents_handle_noop;
	tick_broadcast_device.evtdev = dev;
	if (!cpumask_empty(&tick_broadcast_mask))
		tick_broadcast_start_periodic(dev);
	// A one-shot capable broadcast device lets CPUs whose timers stop in
	// deep idle go one-shot too.
	if (dev->features & CLOCK_EVT_CAP_ONESHOT)
		tick_clock_notify();
}

int tick_is_broadcast_device(clock_event_device *dev) { return dev && tick_broadcast_device.evtdev == dev; }

int tick_broadcast_update_freq(clock_event_device *dev, u32 freq)
{
	if (!tick_is_broadcast_device(dev))
		return -ENODEV;
	raw_spin_guard g(&tick_broadcast_lock);
	return __clockevents_update_freq(dev, freq);
}

static void err_broadcast(const cpumask *)
{
	static bool once;
	if (!once) {
		once = true;
		pr_crit("Failed to broadcast timer tick. Some CPUs may be unresponsive.\n");
	}
}

static void tick_device_setup_broadcast_func(clock_event_device *dev)
{
	if (!dev->broadcast) {
		static bool once;
		if (!once) {
			once = true;
			pr_warn("%s depends on broadcast, but no broadcast function available\n", dev->name);
		}
		dev->broadcast = err_broadcast;
	}
}

static void tick_broadcast_setup_oneshot(clock_event_device *bc);

int tick_device_uses_broadcast(clock_event_device *dev, int cpu)
{
	unsigned int c = static_cast<unsigned int>(cpu);
	clock_event_device *bc = tick_broadcast_device.evtdev;
	unsigned long flags;
	int ret = 0;
	raw_spin_lock_irqsave(&tick_broadcast_lock, flags);
	if (dev->features & CLOCK_EVT_CAP_DUMMY) {
		dev->event_handler = tick_handle_periodic;
		tick_device_setup_broadcast_func(dev);
		cpumask_set_cpu(c, &tick_broadcast_mask);
		if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC)
			tick_broadcast_start_periodic(bc);
		else
			tick_broadcast_setup_oneshot(bc);
		ret = 1;
	} else {
		if (!(dev->features & CLOCK_EVT_CAP_IDLE_STOP))
			cpumask_clear_cpu(c, &tick_broadcast_mask);
		else
			tick_device_setup_broadcast_func(dev);
		if (!cpumask_test_cpu(c, &tick_broadcast_on))
			cpumask_clear_cpu(c, &tick_broadcast_mask);
		switch (tick_broadcast_device.mode) {
		case TICKDEV_MODE_ONESHOT:
			// The CPU's own device takes over; it leaves one-shot
			// broadcast until its next deep-idle entry.
			cpumask_clear_cpu(c, &tick_broadcast_oneshot_mask);
			cpumask_clear_cpu(c, &tick_broadcast_pending_mask);
			ret = 0;
			break;
		case TICKDEV_MODE_PERIODIC:
			if (cpumask_empty(&tick_broadcast_mask) && bc)
				clockevents_shutdown(bc);
			if (bc && !(bc->features & CLOCK_EVT_CAP_HRTIMER))
				ret = cpumask_test_cpu(c, &tick_broadcast_mask);
			break;
		}
	}
	raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
	return ret;
}

int tick_receive_broadcast(void)
{
	clock_event_device *evt = cpu_tick_dev(static_cast<unsigned int>(smp_processor_id()));
	if (!evt)
		return -ENODEV;
	if (!evt->event_handler)
		return -EINVAL;
	evt->event_handler(evt);
	return 0;
}

// Sends the tick to the CPUs of mask; the current CPU is served by the
// caller (after the lock is dropped) unless the broadcast device is a
// timer of some CPU, which then runs its own tick anyway.
static bool tick_do_broadcast(cpumask *mask)
{
	unsigned int cpu = static_cast<unsigned int>(smp_processor_id());
	bool local = false;
	if (cpumask_test_cpu(cpu, mask)) {
		clock_event_device *bc = tick_broadcast_device.evtdev;
		cpumask_clear_cpu(cpu, mask);
		local = !(bc->features & CLOCK_EVT_CAP_HRTIMER);
	}
	if (!cpumask_empty(mask)) {
		// One routine serves the whole mask (an inter-processor
		// interrupt to every CPU in it).
		clock_event_device *td = cpu_tick_dev(cpumask_first(mask));
		td->broadcast(mask);
	}
	return local;
}

static bool tick_do_periodic_broadcast(void)
{
	cpumask_and(&tmpmask, cpu_online_mask, &tick_broadcast_mask);
	return tick_do_broadcast(&tmpmask);
}

static void tick_handle_periodic_broadcast(clock_event_device *dev)
{
	raw_spin_lock(&tick_broadcast_lock);
	// A late interrupt of a device already shut down.
	if (clockevent_state_shutdown(tick_broadcast_device.evtdev)) {
		raw_spin_unlock(&tick_broadcast_lock);
		return;
	}
	bool bc_local = tick_do_periodic_broadcast();
	if (clockevent_state_oneshot(dev)) {
		ktime_t next = dev->next_event + tick_period;
		clockevents_program_event(dev, next, true);
	}
	raw_spin_unlock(&tick_broadcast_lock);
	if (bc_local) {
		clock_event_device *td = cpu_tick_dev(static_cast<unsigned int>(smp_processor_id()));
		td->event_handler(td);
	}
}

void tick_set_periodic_handler(clock_event_device *dev, int broadcast)
{
	dev->event_handler = broadcast ? tick_handle_periodic_broadcast : tick_handle_periodic;
}

void tick_broadcast_control(tick_broadcast_mode mode)
{
	unsigned int cpu = static_cast<unsigned int>(smp_processor_id());
	clock_event_device *dev = cpu_tick_dev(cpu);
	if (!dev || !(dev->features & CLOCK_EVT_CAP_IDLE_STOP) || (dev->features & CLOCK_EVT_CAP_DUMMY))
		return;
	unsigned long flags;
	raw_spin_lock_irqsave(&tick_broadcast_lock, flags);
	clock_event_device *bc = tick_broadcast_device.evtdev;
	bool bc_stopped = cpumask_empty(&tick_broadcast_mask);
	switch (mode) {
	case TICK_BROADCAST_FORCE:
		tick_broadcast_forced = 1;
		[[fallthrough]];
	case TICK_BROADCAST_ON:
		cpumask_set_cpu(cpu, &tick_broadcast_on);
		if (!mask_test_and_set(cpu, &tick_broadcast_mask)) {
			// Only a real broadcast device in periodic mode serves
			// the CPU while its own timer is off.
			if (bc && !(bc->features & CLOCK_EVT_CAP_HRTIMER) &&
			    tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC)
				clockevents_shutdown(dev);
		}
		break;
	case TICK_BROADCAST_OFF:
		if (tick_broadcast_forced)
			break;
		cpumask_clear_cpu(cpu, &tick_broadcast_on);
		if (mask_test_and_clear(cpu, &tick_broadcast_mask)) {
			if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC)
				tick_setup_periodic(dev, 0);
		}
		break;
	}
	if (bc) {
		if (cpumask_empty(&tick_broadcast_mask)) {
			if (!bc_stopped)
				clockevents_shutdown(bc);
		} else if (bc_stopped) {
			if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC)
				tick_broadcast_start_periodic(bc);
			else
				tick_broadcast_setup_oneshot(bc);
		}
	}
	raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
}

void tick_shutdown_broadcast(unsigned int cpu)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&tick_broadcast_lock, flags);
	clock_event_device *bc = tick_broadcast_device.evtdev;
	cpumask_clear_cpu(cpu, &tick_broadcast_mask);
	cpumask_clear_cpu(cpu, &tick_broadcast_on);
	if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC && bc && cpumask_empty(&tick_broadcast_mask))
		clockevents_shutdown(bc);
	raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
}

void tick_suspend_broadcast(void)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&tick_broadcast_lock, flags);
	if (clock_event_device *bc = tick_broadcast_device.evtdev)
		clockevents_shutdown(bc);
	raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
}

bool tick_resume_check_broadcast(void)
{
	if (tick_broadcast_device.mode == TICKDEV_MODE_ONESHOT)
		return false;
	return cpumask_test_cpu(static_cast<unsigned int>(smp_processor_id()), &tick_broadcast_mask);
}

void tick_resume_broadcast(void)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&tick_broadcast_lock, flags);
	clock_event_device *bc = tick_broadcast_device.evtdev;
	if (bc) {
		clockevents_tick_resume(bc);
		switch (tick_broadcast_device.mode) {
		case TICKDEV_MODE_PERIODIC:
			if (!cpumask_empty(&tick_broadcast_mask))
				tick_broadcast_start_periodic(bc);
			break;
		case TICKDEV_MODE_ONESHOT:
			if (!cpumask_empty(&tick_broadcast_mask))
				clockevents_switch_state(bc, CLOCK_EVT_STATE_ONESHOT);
			break;
		}
	}
	raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
}

// ---------------------------------------------------------------------
// One-shot broadcast.

int tick_check_broadcast_expired(void)
{
	return cpumask_test_cpu(static_cast<unsigned int>(smp_processor_id()), &tick_broadcast_force_mask);
}

void tick_check_oneshot_broadcast_this_cpu(void)
{
	unsigned int cpu = static_cast<unsigned int>(smp_processor_id());
	if (cpumask_test_cpu(cpu, &tick_broadcast_oneshot_mask)) {
		tick_device *td = tick_get_device(static_cast<int>(cpu));
		// The broadcast code may have shut the device down while the
		// CPU slept; a pending interrupt needs it one-shot again.
		if (td->mode == TICKDEV_MODE_ONESHOT)
			clockevents_switch_state(td->evtdev, CLOCK_EVT_STATE_ONESHOT);
	}
}

static void tick_broadcast_set_event(clock_event_device *bc, int cpu, ktime_t expires)
{
	if (!clockevent_state_oneshot(bc))
		clockevents_switch_state(bc, CLOCK_EVT_STATE_ONESHOT);
	clockevents_program_event(bc, expires, true);
	// Steer the interrupt to the CPU whose event comes next, so the
	// wake-up does not need a second hop.
	if (!(bc->features & CLOCK_EVT_CAP_DYN_IRQ))
		return;
	if (cpumask_weight(bc->cpumask) == 1 && cpumask_test_cpu(static_cast<unsigned int>(cpu), bc->cpumask))
		return;
	bc->cpumask = tick_cpumask_of(cpu);
	__irq_set_affinity(static_cast<unsigned int>(bc->irq), bc->cpumask, true);
}

static void tick_handle_oneshot_broadcast(clock_event_device *dev)
{
	ktime_t next_event = KTIME_LIMIT;
	int next_cpu = 0;
	raw_spin_lock(&tick_broadcast_lock);
	dev->next_event = KTIME_LIMIT;
	cpumask_clear(&tmpmask);
	ktime_t now = ktime_get();
	unsigned int cpu;
	for_each_cpu(cpu, &tick_broadcast_oneshot_mask) {
		clock_event_device *td = cpu_tick_dev(cpu);
		if (!td)
			continue;
		if (td->next_event <= now) {
			cpumask_set_cpu(cpu, &tmpmask);
			cpumask_set_cpu(cpu, &tick_broadcast_pending_mask);
		} else if (td->next_event < next_event) {
			next_event = td->next_event;
			next_cpu = static_cast<int>(cpu);
		}
	}
	// This CPU is served at once and need not wait for its event.
	cpumask_clear_cpu(static_cast<unsigned int>(smp_processor_id()), &tick_broadcast_pending_mask);
	cpumask_or(&tmpmask, &tmpmask, &tick_broadcast_force_mask);
	cpumask_clear(&tick_broadcast_force_mask);
	if (WARN_ON_ONCE(mask_intersects_not(&tmpmask, cpu_online_mask)))
		cpumask_and(&tmpmask, &tmpmask, cpu_online_mask);
	bool bc_local = tick_do_broadcast(&tmpmask);
	if (next_event != KTIME_LIMIT)
		tick_broadcast_set_event(dev, next_cpu, next_event);
	raw_spin_unlock(&tick_broadcast_lock);
	if (bc_local) {
		clock_event_device *td = cpu_tick_dev(static_cast<unsigned int>(smp_processor_id()));
		td->event_handler(td);
	}
}

static bool broadcast_needs_cpu(clock_event_device *bc, int cpu)
{
	if (!(bc->features & CLOCK_EVT_CAP_HRTIMER))
		return false;
	if (bc->next_event == KTIME_LIMIT)
		return false;
	return bc->bound_on == cpu;
}

static bool broadcast_shutdown_local(clock_event_device *bc, clock_event_device *dev)
{
	// A timer-based broadcast device runs on some CPU's own timer: that
	// CPU must keep it, and one whose event comes first must not sleep.
	if (bc->features & CLOCK_EVT_CAP_HRTIMER) {
		if (broadcast_needs_cpu(bc, smp_processor_id()))
			return false;
		if (dev->next_event < bc->next_event)
			return false;
	}
	return true;
}

int __tick_broadcast_oneshot_control(tick_broadcast_state state)
{
	clock_event_device *bc = tick_broadcast_device.evtdev;
	if (!bc)
		return -EBUSY;
	int cpu = smp_processor_id();
	unsigned int c = static_cast<unsigned int>(cpu);
	clock_event_device *dev = cpu_tick_dev(c);
	int ret = 0;
	raw_spin_lock(&tick_broadcast_lock);
	if (state == TICK_BROADCAST_ENTER) {
		ret = broadcast_needs_cpu(bc, cpu) ? -EBUSY : 0;
		if (ret)
			goto out;
		if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC) {
			if (bc->features & CLOCK_EVT_CAP_HRTIMER)
				ret = -EBUSY;
			goto out;
		}
		if (!mask_test_and_set(c, &tick_broadcast_oneshot_mask)) {
			WARN_ON_ONCE(cpumask_test_cpu(c, &tick_broadcast_pending_mask));
			if (broadcast_shutdown_local(bc, dev))
				clockevents_switch_state(dev, CLOCK_EVT_STATE_SHUTDOWN);
			if (cpumask_test_cpu(c, &tick_broadcast_force_mask)) {
				ret = -EBUSY;
			} else if (dev->next_event < bc->next_event) {
				tick_broadcast_set_event(bc, cpu, dev->next_event);
				ret = broadcast_needs_cpu(bc, cpu) ? -EBUSY : 0;
				if (ret)
					cpumask_clear_cpu(c, &tick_broadcast_oneshot_mask);
			}
		}
	} else {
		if (mask_test_and_clear(c, &tick_broadcast_oneshot_mask)) {
			clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
			// The broadcast run already woke us for this event.
			if (mask_test_and_clear(c, &tick_broadcast_pending_mask))
				goto out;
			if (dev->next_event == KTIME_LIMIT)
				goto out;
			ktime_t now = ktime_get();
			if (dev->next_event <= now) {
				// Let the next broadcast run deliver it rather
				// than reprogramming into the past here.
				cpumask_set_cpu(c, &tick_broadcast_force_mask);
				goto out;
			}
			tick_program_event(dev->next_event, 1);
		}
	}
out:
	raw_spin_unlock(&tick_broadcast_lock);
	return ret;
}

static void tick_broadcast_init_next_event(const cpumask *mask, ktime_t expires)
{
	unsigned int cpu;
	for_each_cpu(cpu, mask) {
		if (clock_event_device *td = cpu_tick_dev(cpu))
			td->next_event = expires;
	}
}

static ktime_t tick_get_next_period(void)
{
	unsigned int seq;
	ktime_t next;
	do {
		seq = read_seqcount_begin(&jiffies_seq);
		next = tick_next_period;
	} while (read_seqcount_retry(&jiffies_seq, seq));
	return next;
}

static void tick_broadcast_setup_oneshot(clock_event_device *bc)
{
	if (!bc)
		return;
	int cpu = smp_processor_id();
	if (bc->event_handler != tick_handle_oneshot_broadcast) {
		bool was_periodic = clockevent_state_periodic(bc);
		bc->event_handler = tick_handle_oneshot_broadcast;
		// CPUs that were served periodically get their next tick from
		// the one-shot device at the next period.
		cpumask_copy(&tmpmask, &tick_broadcast_mask);
		cpumask_clear_cpu(static_cast<unsigned int>(cpu), &tmpmask);
		cpumask_or(&tick_broadcast_oneshot_mask, &tick_broadcast_oneshot_mask, &tmpmask);
		if (was_periodic && !cpumask_empty(&tmpmask)) {
			ktime_t nextevt = tick_get_next_period();
			clockevents_switch_state(bc, CLOCK_EVT_STATE_ONESHOT);
			tick_broadcast_init_next_event(&tmpmask, nextevt);
			tick_broadcast_set_event(bc, cpu, nextevt);
		} else {
			bc->next_event = KTIME_LIMIT;
		}
	} else {
		cpumask_clear_cpu(static_cast<unsigned int>(cpu), &tick_broadcast_oneshot_mask);
		cpumask_clear_cpu(static_cast<unsigned int>(cpu), &tick_broadcast_pending_mask);
	}
}

void tick_broadcast_switch_to_oneshot(void)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&tick_broadcast_lock, flags);
	tick_broadcast_device.mode = TICKDEV_MODE_ONESHOT;
	if (clock_event_device *bc = tick_broadcast_device.evtdev)
		tick_broadcast_setup_oneshot(bc);
	raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
}

void hotplug_cpu__broadcast_tick_pull(int deadcpu)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&tick_broadcast_lock, flags);
	clock_event_device *bc = tick_broadcast_device.evtdev;
	// A timer-based device sitting on the dead CPU moves here.
	if (bc && broadcast_needs_cpu(bc, deadcpu))
		clockevents_program_event(bc, bc->next_event, true);
	raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
}

void tick_shutdown_broadcast_oneshot(unsigned int cpu)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&tick_broadcast_lock, flags);
	cpumask_clear_cpu(cpu, &tick_broadcast_oneshot_mask);
	cpumask_clear_cpu(cpu, &tick_broadcast_pending_mask);
	cpumask_clear_cpu(cpu, &tick_broadcast_force_mask);
	raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
}

bool tick_broadcast_oneshot_active(void) { return tick_broadcast_device.mode == TICKDEV_MODE_ONESHOT; }

bool tick_broadcast_oneshot_available(void)
{
	clock_event_device *bc = tick_broadcast_device.evtdev;
	return bc ? (bc->features & CLOCK_EVT_CAP_ONESHOT) != 0 : false;
}

void tick_broadcast_init(void)
{
	cpumask_clear(&tick_broadcast_mask);
	cpumask_clear(&tick_broadcast_on);
	cpumask_clear(&tmpmask);
	cpumask_clear(&tick_broadcast_oneshot_mask);
	cpumask_clear(&tick_broadcast_pending_mask);
	cpumask_clear(&tick_broadcast_force_mask);
}

// Tests start from a fresh broadcast layer.
void tick_broadcast_reset_for_test(void)
{
	tick_broadcast_init();
	tick_broadcast_device = {};
	tick_broadcast_forced = 0;
}
