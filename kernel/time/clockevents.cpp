// Clock event devices: the registry, nanosecond/tick conversion, state
// switching, and event programming with a self-tuning minimum delta for
// hardware that keeps refusing short deltas.
#include <korva/bug.h>
#include <korva/clockchips.h>
#include <korva/clocksource.h>
#include <korva/errno.h>
#include <korva/irqflags.h>
#include <korva/jiffies.h>
#include <korva/printk.h>
#include <korva/smp.h>
#include <korva/spinlock.h>
#include <korva/tick_broadcast.h>
#include <korva/timekeeping.h>

static LIST_HEAD(clockevent_devices);
static LIST_HEAD(clockevents_released);
DEFINE_RAW_SPINLOCK(clockevents_lock);

static u64 cev_delta2ns(unsigned long latch, clock_event_device *evt, bool ismax)
{
	u64 clc = static_cast<u64>(latch) << evt->shift;
	if (WARN_ON(!evt->mult))
		evt->mult = 1;
	u64 rnd = static_cast<u64>(evt->mult) - 1;
	if ((clc >> evt->shift) != static_cast<u64>(latch))
		clc = ~0ULL;
	// Round up, unless that overflows or, for a maximum, the conversion
	// is coarser than a nanosecond.
	if ((~0ULL - clc > rnd) && (!ismax || evt->mult <= (1ULL << evt->shift)))
		clc += rnd;
	clc /= evt->mult;
	return clc > 1000 ? clc : 1000;
}

u64 clockevent_delta2ns(unsigned long latch, clock_event_device *evt) { return cev_delta2ns(latch, evt, false); }

static int __clockevents_switch_state(clock_event_device *dev, clock_event_state state)
{
	if (dev->features & CLOCK_EVT_CAP_DUMMY)
		return 0;
	switch (state) {
	case CLOCK_EVT_STATE_DETACHED:
	case CLOCK_EVT_STATE_SHUTDOWN:
		return dev->set_state_shutdown ? dev->set_state_shutdown(dev) : 0;
	case CLOCK_EVT_STATE_PERIODIC:
		if (!(dev->features & CLOCK_EVT_CAP_PERIODIC))
			return -ENOSYS;
		return dev->set_state_periodic ? dev->set_state_periodic(dev) : 0;
	case CLOCK_EVT_STATE_ONESHOT:
		if (!(dev->features & CLOCK_EVT_CAP_ONESHOT))
			return -ENOSYS;
		return dev->set_state_oneshot ? dev->set_state_oneshot(dev) : 0;
	case CLOCK_EVT_STATE_ONESHOT_STOPPED:
		if (WARN_ONCE(!clockevent_state_oneshot(dev), "Current state: %d\n", clockevent_get_state(dev)))
			return -EINVAL;
		return dev->set_state_oneshot_stopped ? dev->set_state_oneshot_stopped(dev) : -ENOSYS;
	}
	return -ENOSYS;
}

void clockevents_switch_state(clock_event_device *dev, clock_event_state state)
{
	if (clockevent_get_state(dev) == state)
		return;
	if (__clockevents_switch_state(dev, state))
		return;
	dev->state_use_accessors = state;
	if (clockevent_state_oneshot(dev) && WARN_ON(!dev->mult))
		dev->mult = 1;
}

void clockevents_shutdown(clock_event_device *dev)
{
	clockevents_switch_state(dev, CLOCK_EVT_STATE_SHUTDOWN);
	dev->next_event = KTIME_LIMIT;
}

int clockevents_tick_resume(clock_event_device *dev) { return dev->tick_resume ? dev->tick_resume(dev) : 0; }

constexpr u64 MIN_DELTA_LIMIT = NSEC_PER_SEC / HZ;

// Three tries at the minimum delta; then raise it by half (from at least
// 5 us) up to one tick, and give up once a whole tick fails.
static int clockevents_increase_min_delta(clock_event_device *dev)
{
	if (dev->min_delta_ns >= MIN_DELTA_LIMIT) {
		printk_deferred(KERN_WARNING "CE: Reprogramming failure. Giving up\n");
		dev->next_event = KTIME_LIMIT;
		return -ETIME;
	}
	if (dev->min_delta_ns < 5000)
		dev->min_delta_ns = 5000;
	else
		dev->min_delta_ns += dev->min_delta_ns >> 1;
	if (dev->min_delta_ns > MIN_DELTA_LIMIT)
		dev->min_delta_ns = MIN_DELTA_LIMIT;
	printk_deferred(KERN_WARNING "CE: %s increased min_delta_ns to %llu nsec\n", dev->name ? dev->name : "?",
			static_cast<unsigned long long>(dev->min_delta_ns));
	return 0;
}

static int clockevents_program_min_delta(clock_event_device *dev)
{
	for (int i = 0;;) {
		u64 delta = dev->min_delta_ns;
		dev->next_event = ktime_get() + static_cast<ktime_t>(delta);
		if (clockevent_state_shutdown(dev))
			return 0;
		dev->retries++;
		unsigned long clc = static_cast<unsigned long>((delta * dev->mult) >> dev->shift);
		if (dev->set_next_event(clc, dev) == 0)
			return 0;
		if (++i > 2) {
			if (clockevents_increase_min_delta(dev))
				return -ETIME;
			i = 0;
		}
	}
}

int clockevents_program_event(clock_event_device *dev, ktime_t expires, bool force)
{
	if (WARN_ON_ONCE(expires < 0))
		return -ETIME;
	dev->next_event = expires;
	if (clockevent_state_shutdown(dev))
		return 0;
	WARN_ONCE(!clockevent_state_oneshot(dev), "Current state: %d\n", clockevent_get_state(dev));
	if (dev->features & CLOCK_EVT_CAP_KTIME)
		return dev->set_next_ktime(expires, dev);
	s64 delta = expires - ktime_get();
	if (delta <= 0)
		return force ? clockevents_program_min_delta(dev) : -ETIME;
	if (delta > static_cast<s64>(dev->max_delta_ns))
		delta = static_cast<s64>(dev->max_delta_ns);
	if (delta < static_cast<s64>(dev->min_delta_ns))
		delta = static_cast<s64>(dev->min_delta_ns);
	unsigned long clc = static_cast<unsigned long>((static_cast<u64>(delta) * dev->mult) >> dev->shift);
	int rc = dev->set_next_event(clc, dev);
	return (rc && force) ? clockevents_program_min_delta(dev) : rc;
}

static void clockevents_notify_released(void)
{
	while (!list_empty(&clockevents_released)) {
		clock_event_device *dev = list_first_entry(&clockevents_released, &clock_event_device::list);
		list_move(&dev->list, &clockevent_devices);
		tick_check_new_device(dev);
	}
}

void clockevents_register_device(clock_event_device *dev)
{
	dev->state_use_accessors = CLOCK_EVT_STATE_DETACHED;
	if (!dev->cpumask) {
		WARN_ON(cpumask_weight(cpu_possible_mask) > 1);
		dev->cpumask = tick_cpumask_of(smp_processor_id());
	}
	// "Every CPU" includes ones that can never exist: the tick layer wants
	// the processors that may.
	if (dev->cpumask == cpu_all_mask) {
		WARN(1, "%s cpumask == cpu_all_mask, using cpu_possible_mask instead\n", dev->name);
		dev->cpumask = cpu_possible_mask;
	}
	unsigned long flags;
	raw_spin_lock_irqsave(&clockevents_lock, flags);
	list_add(&dev->list, &clockevent_devices);
	tick_check_new_device(dev);
	clockevents_notify_released();
	raw_spin_unlock_irqrestore(&clockevents_lock, flags);
}

void clockevents_config(clock_event_device *dev, u32 freq)
{
	if (!(dev->features & CLOCK_EVT_CAP_ONESHOT))
		return;
	u64 sec = dev->max_delta_ticks;
	sec /= freq;
	if (!sec)
		sec = 1;
	else if (sec > 600 && dev->max_delta_ticks > 0xffffffffUL)
		sec = 600;
	clocks_calc_mult_shift(&dev->mult, &dev->shift, NSEC_PER_SEC, freq, static_cast<u32>(sec));
	dev->min_delta_ns = cev_delta2ns(dev->min_delta_ticks, dev, false);
	dev->max_delta_ns = cev_delta2ns(dev->max_delta_ticks, dev, true);
}

void clockevents_config_and_register(clock_event_device *dev, u32 freq, unsigned long min_delta,
				     unsigned long max_delta)
{
	dev->min_delta_ticks = min_delta;
	dev->max_delta_ticks = max_delta;
	clockevents_config(dev, freq);
	clockevents_register_device(dev);
}

int __clockevents_update_freq(clock_event_device *dev, u32 freq)
{
	clockevents_config(dev, freq);
	if (clockevent_state_oneshot(dev))
		return clockevents_program_event(dev, dev->next_event, false);
	if (clockevent_state_periodic(dev)) {
		if (dev->features & CLOCK_EVT_CAP_DUMMY)
			return 0;
		if (!(dev->features & CLOCK_EVT_CAP_PERIODIC))
			return -ENOSYS;
		return dev->set_state_periodic ? dev->set_state_periodic(dev) : 0;
	}
	return 0;
}

int clockevents_update_freq(clock_event_device *dev, u32 freq)
{
	unsigned long flags;
	local_irq_save(flags);
	int ret = tick_broadcast_update_freq(dev, freq);
	if (ret == -ENODEV)
		ret = __clockevents_update_freq(dev, freq);
	local_irq_restore(flags);
	return ret;
}

void clockevents_handle_noop(clock_event_device *) {}

void clockevents_exchange_device(clock_event_device *old, clock_event_device *dev)
{
	if (old) {
		clockevents_switch_state(old, CLOCK_EVT_STATE_DETACHED);
		list_move(&old->list, &clockevents_released);
	}
	if (dev) {
		clockevents_shutdown(dev);
	}
}

void clockevents_suspend(void)
{
	clock_event_device *dev;
	list_for_each_entry_reverse(dev, &clockevent_devices, &clock_event_device::list)
		if (dev->suspend && !(clockevent_get_state(dev) == CLOCK_EVT_STATE_DETACHED))
			dev->suspend(dev);
}

void clockevents_resume(void)
{
	clock_event_device *dev;
	list_for_each_entry(dev, &clockevent_devices, &clock_event_device::list)
		if (dev->resume && !(clockevent_get_state(dev) == CLOCK_EVT_STATE_DETACHED))
			dev->resume(dev);
}

void tick_cleanup_dead_cpu(int cpu)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&clockevents_lock, flags);
	tick_shutdown_broadcast_oneshot(static_cast<unsigned int>(cpu));
	tick_shutdown_broadcast(static_cast<unsigned int>(cpu));
	tick_shutdown(static_cast<unsigned int>(cpu));
	while (!list_empty(&clockevents_released))
		list_del_init(clockevents_released.next);
	clock_event_device *dev, *tmp;
	list_for_each_entry_safe(dev, tmp, &clockevent_devices, &clock_event_device::list) {
		if (cpumask_test_cpu(static_cast<unsigned int>(cpu), dev->cpumask) && cpumask_weight(dev->cpumask) == 1)
			list_del_init(&dev->list);
	}
	raw_spin_unlock_irqrestore(&clockevents_lock, flags);
}
