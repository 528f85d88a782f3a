// x86 timer start-up: the tick source (HPET, else the PIT) and the legacy
// timer interrupt on IRQ 0 that drives the global clock event device.
#include <asm/x86_init.h>
#include <asm/apic.h>
#include <asm/hpet.h>
#include <asm/io.h>
#include <korva/clockchips.h>
#include <korva/i8253.h>
#include <korva/init.h>
#include <korva/interrupt.h>
#include <korva/jiffies.h>
#include <korva/printk.h>

clock_event_device *global_clock_event;

static irqreturn_t timer_interrupt(int, void *)
{
	global_clock_event->event_handler(global_clock_event);
	return IRQ_HANDLED;
}

// Timer interrupt, not suspended, never threaded, not balanced, polled.
static irqaction irq0_action = {
	.handler = timer_interrupt,
	.flags = IRQRF_TIMER_COMBINATION | IRQRF_NOBALANCING | IRQRF_IRQPOLL,
	.name = "timer",
};
static_assert((IRQRF_TIMER_COMBINATION | IRQRF_NOBALANCING | IRQRF_IRQPOLL) == 0x15A00);
static bool irq0_installed;

void setup_default_timer_irq(void)
{
	if (irq0_installed)
		return;
	if (setup_irq(0, &irq0_action))
		pr_info("Failed to register legacy timer interrupt\n");
	else
		irq0_installed = true;
}

void setup_pit_timer(void)
{
	clockevent_i8253_init(true);
	global_clock_event = &i8253_clockevent;
}

__weak void tsc_init(void) {}

void hpet_time_init(void)
{
	if (!hpet_enable())
		setup_pit_timer();
	setup_default_timer_irq();
}

// The interrupt mode is chosen only now: its timer check needs the tick
// source set up and IRQ 0 installed.
static void x86_late_time_init(void)
{
	x86_init.timers.timer_init();
	x86_init.irqs.intr_mode_init();
	tsc_init();
}

void (*late_time_init)(void);

void time_init(void) { late_time_init = x86_late_time_init; }
