#pragma once
// Callbacks queued from any context (NMI included) to run soon on a CPU.
#include <korva/llist.h>

constexpr unsigned long IRQ_WORK_PENDING = 1;
constexpr unsigned long IRQ_WORK_BUSY = 2;
constexpr unsigned long IRQ_WORK_FLAGS = 3;
constexpr unsigned long IRQ_WORK_LAZY = 4;
constexpr unsigned long IRQ_WORK_HARD_IRQ = 8;

struct irq_work {
	unsigned long flags;
	llist_node llnode;
	void (*func)(irq_work *);
};

inline void init_irq_work(irq_work *work, void (*func)(irq_work *))
{
	work->flags = 0;
	work->llnode.next = nullptr;
	work->func = func;
}

bool irq_work_queue(irq_work *work);
bool irq_work_queue_on(irq_work *work, int cpu);
void irq_work_run(void);
void irq_work_tick(void);
void irq_work_tick_soft(void);
// Lazy works wait on this CPU for the timer soft interrupt.
bool irq_work_lazy_pending(void);
bool irq_work_needs_cpu(void);
void irq_work_sync(irq_work *work);
void arch_irq_work_raise(void);
bool arch_irq_work_has_interrupt(void);
