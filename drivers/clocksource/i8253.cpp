// The 8253/8254 PIT channel 0 as a clock event device: periodic at HZ, or
// one-shot with deltas of up to 0x7FFF input ticks.
#include <asm/io.h>
#include <korva/clockchips.h>
#include <korva/i8253.h>
#include <korva/jiffies.h>
#include <korva/smp.h>
#include <korva/spinlock.h>

DEFINE_RAW_SPINLOCK(i8253_lock);
// Cleared by guests whose hypervisor counts a zeroed counter as a new start.
bool i8253_clear_counter_on_shutdown = true;

constexpr u16 PIT_MODE = 0x43;
constexpr u16 PIT_CH0 = 0x40;

// Each access is followed by the platform's I/O delay (a POST-port write).
static void pit_outb(unsigned long v, u16 port)
{
	outb(static_cast<u8>(v), port);
	outb(0, 0x80);
}

static int pit_shutdown(clock_event_device *evt)
{
	if (!clockevent_state_oneshot(evt) && !clockevent_state_periodic(evt))
		return 0;
	raw_spin_guard g(&i8253_lock);
	pit_outb(0x30, PIT_MODE);
	if (i8253_clear_counter_on_shutdown) {
		pit_outb(0, PIT_CH0);
		pit_outb(0, PIT_CH0);
	}
	return 0;
}

static int pit_set_oneshot(clock_event_device *)
{
	raw_spin_guard g(&i8253_lock);
	pit_outb(0x38, PIT_MODE);
	return 0;
}

static int pit_set_periodic(clock_event_device *)
{
	raw_spin_guard g(&i8253_lock);
	pit_outb(0x34, PIT_MODE);
	pit_outb(PIT_LATCH & 0xff, PIT_CH0);
	pit_outb(PIT_LATCH >> 8, PIT_CH0);
	return 0;
}

static int pit_next_event(unsigned long delta, clock_event_device *)
{
	raw_spin_guard g(&i8253_lock);
	pit_outb(delta & 0xff, PIT_CH0);
	pit_outb((delta >> 8) & 0xff, PIT_CH0);
	return 0;
}

clock_event_device i8253_clockevent = {
	.set_next_event = pit_next_event,
	.features = CLOCK_EVT_CAP_PERIODIC,
	.set_state_periodic = pit_set_periodic,
	.set_state_shutdown = pit_shutdown,
	.name = "pit",
	.rating = 0,
};

void clockevent_i8253_init(bool oneshot)
{
	if (oneshot) {
		i8253_clockevent.features |= CLOCK_EVT_CAP_ONESHOT;
		i8253_clockevent.set_state_oneshot = pit_set_oneshot;
	}
	i8253_clockevent.cpumask = tick_cpumask_of(smp_processor_id());
	clockevents_config_and_register(&i8253_clockevent, PIT_TICK_RATE, 0xF, 0x7FFF);
}
