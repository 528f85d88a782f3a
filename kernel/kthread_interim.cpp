// INTERIM (docs/interim.md): kernel threads as queued single passes, run
// inline until the scheduler can run them.
#include <asm/processor.h>
#include <korva/irqflags.h>
#include <korva/kernel.h>
#include <korva/kthread_interim.h>
#include <korva/preempt.h>
#include <korva/slab.h>
#include <korva/sprintf.h>
#include <korva/string.h>

static kthread_interim *pending_head, **pending_tail = &pending_head;
static bool running;
bool kthread_interim_irq_exit_held;

task_struct *kthread_create_interim(void (*run_once)(void *), void *data, const char *namefmt, ...)
{
	auto *k = static_cast<kthread_interim *>(kzalloc(sizeof(kthread_interim), GFP_KERNEL));
	if (!k)
		return nullptr;
	k->run_once = run_once;
	k->data = data;
	va_list args;
	va_start(args, namefmt);
	vsnprintf(k->task.comm, sizeof(k->task.comm), namefmt, args);
	va_end(args);
	k->task.flags = PF_KTHREAD;
	k->task.state = TASK_INTERRUPTIBLE;
#ifndef KORVA_HOST
	// Made current while a pass runs: the scheduler's per-task fields must
	// hold a fair task's defaults.
	k->task.prio = k->task.static_prio = k->task.normal_prio = 120;
	sched_stand_in_init(&k->task);
#endif
	return &k->task;
}

bool kthread_interim_wake(task_struct *t)
{
	kthread_interim *k = container_of(t, kthread_interim, task);
	unsigned long flags;
	local_irq_save(flags);
	bool woke = !k->queued;
	if (woke) {
		k->queued = true;
		k->next = nullptr;
		*pending_tail = k;
		pending_tail = &k->next;
		t->state = TASK_RUNNING;
	}
	local_irq_restore(flags);
	return woke;
}

static kthread_interim *dequeue(void)
{
	unsigned long flags;
	local_irq_save(flags);
	kthread_interim *k = pending_head;
	if (k) {
		pending_head = k->next;
		if (!pending_head)
			pending_tail = &pending_head;
		k->queued = false;
	}
	local_irq_restore(flags);
	return k;
}

void kthread_run_pending_interim(void)
{
	// A pass that wakes further threads lets this loop run them; a nested
	// call (from an interrupt during a pass) leaves them to it.
	if (running)
		return;
	running = true;
	while (kthread_interim *k = dequeue()) {
		k->task.state = TASK_INTERRUPTIBLE;
		// The pass runs as the thread: its task record is current.
		// The scheduler must never see the borrowed record as the
		// running task: nothing preempts while it is current.
		preempt_disable();
		task_struct *prev = this_cpu_read(current_task);
		this_cpu_write(current_task, &k->task);
		k->run_once(k->data);
		this_cpu_write(current_task, prev);
		preempt_enable_no_resched();
	}
	running = false;
}

bool kthread_pending_interim(void) { return READ_ONCE(pending_head) != nullptr; }

bool kthread_should_stop_interim(task_struct *t) { return container_of(t, kthread_interim, task)->should_stop; }

void kthread_stop_interim(task_struct *t)
{
	kthread_interim *k = container_of(t, kthread_interim, task);
	unsigned long flags;
	local_irq_save(flags);
	if (k->queued) {
		kthread_interim **pp = &pending_head;
		while (*pp != k)
			pp = &(*pp)->next;
		*pp = k->next;
		if (!*pp)
			pending_tail = pp;
		k->queued = false;
	}
	local_irq_restore(flags);
	k->should_stop = true;
	preempt_disable();
	task_struct *prev = this_cpu_read(current_task);
	this_cpu_write(current_task, &k->task);
	k->run_once(k->data);
	this_cpu_write(current_task, prev);
	preempt_enable_no_resched();
	kfree(k);
}

void sched_setscheduler_nocheck_interim(task_struct *t, unsigned int policy, unsigned int prio)
{
	t->policy = policy;
	t->rt_priority = prio;
}
