#pragma once
// The legacy programmable interval timer.
#include <korva/jiffies.h>
#include <korva/types.h>

struct clock_event_device;
struct raw_spinlock_t;

constexpr u32 PIT_TICK_RATE = 1193182;
constexpr u16 PIT_LATCH = static_cast<u16>((PIT_TICK_RATE + HZ / 2) / HZ);
static_assert(PIT_LATCH == 4773);

extern raw_spinlock_t i8253_lock;
extern clock_event_device i8253_clockevent;
void clockevent_i8253_init(bool oneshot);
void setup_pit_timer(void);
// Whether shutting the timer down also zeroes its counter.
extern bool i8253_clear_counter_on_shutdown;
