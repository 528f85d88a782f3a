#pragma once
// Interrupt polling: a driver's interrupt handler schedules its instance,
// and the IRQ_POLL soft interrupt calls the poll function with a budget
// until the driver has drained its completions.
#include <korva/list.h>
#include <korva/types.h>

struct irq_poll;
typedef int(irq_poll_fn)(irq_poll *, int);

struct irq_poll {
	list_head list;
	unsigned long state;
	int weight;
	irq_poll_fn *poll;
};

enum {
	IRQ_POLL_F_SCHED = 0,
	IRQ_POLL_F_DISABLE = 1,
};

extern unsigned int irq_poll_budget;

void irq_poll_init(irq_poll *iop, int weight, irq_poll_fn *poll_fn);
void irq_poll_sched(irq_poll *iop);
void irq_poll_complete(irq_poll *iop);
void irq_poll_disable(irq_poll *iop);
void irq_poll_enable(irq_poll *iop);
int irq_poll_cpu_dead(unsigned int cpu);
