// A broadcast device built on a high-resolution timer of whichever CPU is
// awake, for platforms whose only global timer stops in deep idle too.
#include <korva/clockchips.h>
#include <korva/hrtimer.h>
#include <korva/rcupdate.h>
#include <korva/tick_broadcast.h>

static hrtimer bctimer;

static int bc_shutdown(clock_event_device *)
{
	// Never wait here: the callback may be running on this CPU, holding
	// the broadcast lock the caller holds too.
	hrtimer_try_to_cancel(&bctimer);
	return 0;
}

static int bc_set_next(ktime_t expires, clock_event_device *bc)
{
	// Called from the idle path, where RCU may consider this CPU idle.
	rcu_irq_enter_irqson();
	hrtimer_start(&bctimer, expires, HRTIMER_MODE_ABS_PINNED_HARD);
	rcu_irq_exit_irqson();
	// A running callback keeps the timer on its CPU.
	bc->bound_on = static_cast<int>(bctimer.base->cpu_base->cpu);
	return 0;
}

static clock_event_device ce_broadcast_hrtimer = {
	.set_next_ktime = bc_set_next,
	.next_event = KTIME_LIMIT,
	.max_delta_ns = static_cast<u64>(KTIME_LIMIT),
	.min_delta_ns = 1,
	.mult = 1,
	.shift = 0,
	.features = CLOCK_EVT_CAP_ONESHOT | CLOCK_EVT_CAP_KTIME | CLOCK_EVT_CAP_HRTIMER,
	.set_state_shutdown = bc_shutdown,
	.min_delta_ticks = 1,
	.max_delta_ticks = ~0UL,
	.name = "bc_hrtimer",
	.rating = 0,
	.irq = -1,
	.bound_on = -1,
};
static_assert((CLOCK_EVT_CAP_ONESHOT | CLOCK_EVT_CAP_KTIME | CLOCK_EVT_CAP_HRTIMER) == 0x86);

static hrtimer_restart bc_handler(hrtimer *)
{
	ce_broadcast_hrtimer.event_handler(&ce_broadcast_hrtimer);
	return HRTIMER_NORESTART;
}

void tick_setup_hrtimer_broadcast(void)
{
	hrtimer_init(&bctimer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_HARD);
	bctimer.function = bc_handler;
	ce_broadcast_hrtimer.cpumask = cpu_possible_mask;
	clockevents_register_device(&ce_broadcast_hrtimer);
}
