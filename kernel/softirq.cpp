// Soft interrupts in their real-time form: run by the task that raised them
// at the end of its bottom-half section, or by the per-CPU threads
// "ksoftirqd/%u" and "ktimersoftd/%u"; never on the way out of a hard
// interrupt. Also the hard-interrupt bracket and tasklets.
#include <korva/rcupdate.h>
#include <asm/hardirq.h>
#include <korva/bug.h>
#include <korva/cpuhotplug.h>
#include <korva/hrtimer.h>
#include <korva/init.h>
#include <korva/interrupt.h>
#include <asm/processor.h>
#include <korva/irqflags.h>
#include <korva/kthread.h>
#include <korva/sched_attr.h>
#include <korva/smpboot.h>
#include <korva/printk.h>
#include <korva/sched.h>
#include <korva/smp.h>
#include <korva/task_interim.h>
#include <korva/tick_nohz_full.h>
#include <korva/timer.h>

DEFINE_PER_CPU_ALIGNED(irq_cpustat_t, irq_stat);

const char *const softirq_to_name[NR_SOFTIRQS] = {"HI",       "TIMER",   "NET_TX", "NET_RX",  "BLOCK",
						  "IRQ_POLL", "TASKLET", "SCHED",  "HRTIMER", "RCU"};

static softirq_action softirq_vec[NR_SOFTIRQS];
constexpr unsigned int TIMER_SOFTIRQS = (1u << TIMER_SOFTIRQ) | (1u << HRTIMER_SOFTIRQ);
static_assert(TIMER_SOFTIRQS == 0x102);

static DEFINE_PER_CPU(task_struct *, ksoftirqd);
static DEFINE_PER_CPU(task_struct *, ktimer_softirqd);
// INTERIM (docs/interim.md): per-CPU soft-interrupt statistics for
// /proc/softirqs, kept here until procfs exists.
DEFINE_PER_CPU(unsigned int, softirq_counts[NR_SOFTIRQS]);

struct softirq_runner {
	task_struct *runner[NR_SOFTIRQS];
};
static DEFINE_PER_CPU(softirq_runner, softirq_runners);

// One sleeping, priority-inheriting lock per CPU and number: two tasks of a
// CPU never run one number at once, and a waiter boosts the runner.
struct local_irq_lock {
	spinlock_t lock;
	task_struct *owner;
	int nestcnt;
	unsigned long flags;
};
struct softirq_locks {
	local_irq_lock nr[NR_SOFTIRQS];
};
static DEFINE_PER_CPU(softirq_locks, local_softirq_locks);

// Migration is disabled: the lock is this CPU's until the unlock.
static void lock_softirq(unsigned int which)
{
	local_irq_lock *l = &this_cpu_ptr(&local_softirq_locks)->nr[which];
	if (l->owner != current) {
		current->sleeping_lock++;
		__rt_spin_lock(&l->lock.lock);
		l->owner = current;
	}
	l->nestcnt++;
}

static void unlock_softirq(unsigned int which)
{
	local_irq_lock *l = &this_cpu_ptr(&local_softirq_locks)->nr[which];
	if (--l->nestcnt == 0) {
		l->owner = nullptr;
		__rt_spin_unlock(&l->lock.lock);
		current->sleeping_lock--;
	}
}

unsigned int local_softirq_pending(void) { return this_cpu_read(irq_stat.__softirq_pending); }
static void set_softirq_pending_bits(unsigned int mask)
{
	this_cpu_write(irq_stat.__softirq_pending,
		       static_cast<u16>(this_cpu_read(irq_stat.__softirq_pending) | mask));
}

void open_softirq(int nr, void (*action)(softirq_action *)) { softirq_vec[nr].action = action; }

bool in_serving_softirq(void) { return current->flags & PF_IN_SOFTIRQ; }

static task_struct *softirq_owner(unsigned int nr)
{
	return ((1u << nr) & TIMER_SOFTIRQS) ? this_cpu_read(ktimer_softirqd) : this_cpu_read(ksoftirqd);
}

static void wakeup_proper_softirq(unsigned int nr)
{
	task_struct *tsk = softirq_owner(nr);
	if (tsk && tsk->state != TASK_RUNNING)
		wake_up_process(tsk);
}

static void do_raise_softirq_irqoff(unsigned int nr)
{
	unsigned int mask = 1u << nr;
	set_softirq_pending_bits(mask);
	if (!in_irq() && current->softirq_nestcnt)
		current->softirqs_raised |= mask;
	else if (!this_cpu_read(ksoftirqd) || !this_cpu_read(ktimer_softirqd))
		return;
	if (task_struct *owner = softirq_owner(nr))
		owner->softirqs_raised |= mask;
}

void __raise_softirq_irqoff(unsigned int nr)
{
	do_raise_softirq_irqoff(nr);
	if (!in_irq() && !current->softirq_nestcnt)
		wakeup_proper_softirq(nr);
}

void raise_softirq_irqoff(unsigned int nr) { __raise_softirq_irqoff(nr); }

void __raise_softirq_irqoff_ksoft(unsigned int nr)
{
	if (WARN_ON_ONCE(!this_cpu_read(ksoftirqd) || !this_cpu_read(ktimer_softirqd)))
		return;
	unsigned int mask = 1u << nr;
	set_softirq_pending_bits(mask);
	task_struct *owner = softirq_owner(nr);
	owner->softirqs_raised |= mask;
	wake_up_process(owner);
}

void raise_softirq(unsigned int nr)
{
	unsigned long flags;
	local_irq_save(flags);
	raise_softirq_irqoff(nr);
	local_irq_restore(flags);
}

// INTERIM (docs/interim.md): no softirq_entry/softirq_exit trace events.
static void handle_softirq(unsigned int vec_nr)
{
	softirq_action *h = &softirq_vec[vec_nr];
	int prev_count = preempt_count() & 0x7fffffff;
	this_cpu_inc(softirq_counts[vec_nr]);
	if (h->action)
		h->action(h);
	int now = preempt_count() & 0x7fffffff;
	if (unlikely(prev_count != now)) {
		pr_err("softirq: huh, entered softirq %u %s %p with preempt_count %08x, exited with %08x?\n", vec_nr,
		       softirq_to_name[vec_nr], h->action, prev_count, now);
		preempt_count_set(prev_count | (preempt_count() & static_cast<int>(0x80000000u)));
	}
}

// Runs the current task's raised numbers, lowest first; interrupts are
// disabled on entry and exit and the task's nesting count is 1.
static void do_current_softirqs(void)
{
	while (current->softirqs_raised) {
		unsigned int i = static_cast<unsigned int>(__builtin_ctz(current->softirqs_raised));
		unsigned int mask = 1u << i;
		current->softirqs_raised &= ~mask;
		local_irq_enable();
		migrate_disable();
		lock_softirq(i);
		local_irq_disable();
		this_cpu_write(softirq_runners.runner[i], current);
		if (local_softirq_pending() & mask) {
			this_cpu_write(irq_stat.__softirq_pending,
				       static_cast<u16>(this_cpu_read(irq_stat.__softirq_pending) & ~mask));
			unsigned int old_flags = current->flags;
			current->flags &= ~PF_MEMALLOC;
			current->flags |= PF_IN_SOFTIRQ;
			local_irq_enable();
			handle_softirq(i);
			local_irq_disable();
			current->flags &= ~PF_IN_SOFTIRQ;
			current->flags = (current->flags & ~PF_MEMALLOC) | (old_flags & PF_MEMALLOC);
		}
		this_cpu_write(softirq_runners.runner[i], nullptr);
		WARN_ON(current->softirq_nestcnt != 1);
		local_irq_enable();
		unlock_softirq(i);
		migrate_enable();
		local_irq_disable();
	}
}

void thread_do_softirq(void)
{
	if (!in_serving_softirq() && current->softirqs_raised) {
		current->softirq_nestcnt++;
		do_current_softirqs();
		current->softirq_nestcnt--;
	}
}

void __local_bh_disable(void)
{
	if (++current->softirq_nestcnt == 1)
		migrate_disable();
}

void __local_bh_enable(void)
{
	if (WARN_ON(current->softirq_nestcnt == 0))
		return;
	local_irq_disable();
	if (current->softirq_nestcnt == 1 && current->softirqs_raised)
		do_current_softirqs();
	local_irq_enable();
	if (--current->softirq_nestcnt == 0)
		migrate_enable();
}

void _local_bh_enable(void)
{
	if (WARN_ON(current->softirq_nestcnt == 0))
		return;
	if (--current->softirq_nestcnt == 0)
		migrate_enable();
}

void local_bh_disable(void) { __local_bh_disable(); }
void local_bh_enable(void) { __local_bh_enable(); }

// The body shared by both soft-interrupt threads.
static void run_ksoftirqd(unsigned int)
{
	local_irq_disable();
	current->softirq_nestcnt++;
	do_current_softirqs();
	current->softirq_nestcnt--;
	local_irq_enable();
}

// A tickless idle CPU catches jiffies up before the handler runs.
__weak void tick_irq_enter(void) {}
__weak void tick_nohz_irq_exit(void) {}
__weak bool tick_nohz_full_cpu(int) { return false; }

void irq_enter(void)
{
	rcu_irq_enter();
	if (is_idle_task(current) && !in_interrupt())
		tick_irq_enter();
	__preempt_count_add(HARDIRQ_OFFSET);
}

void irq_exit(void)
{
	local_irq_disable();
	__preempt_count_sub(HARDIRQ_OFFSET);
	if (!in_interrupt() && local_softirq_pending()) {
		task_struct *tsk = this_cpu_read(ksoftirqd);
		if (tsk && tsk->softirqs_raised && tsk->state != TASK_RUNNING)
			wake_up_process(tsk);
		tsk = this_cpu_read(ktimer_softirqd);
		if (tsk && tsk->softirqs_raised && tsk->state != TASK_RUNNING)
			wake_up_process(tsk);
	}
	if (!in_interrupt() && (is_idle_task(current) || tick_nohz_full_cpu(smp_processor_id())))
		tick_nohz_irq_exit();
	rcu_irq_exit();
}

// Tasklets.

struct tasklet_head {
	tasklet_struct *head;
	tasklet_struct **tail;
};
static DEFINE_PER_CPU(tasklet_head, tasklet_vec);
static DEFINE_PER_CPU(tasklet_head, tasklet_hi_vec);

static bool tasklet_trylock(tasklet_struct *t) { return !test_and_set_bit(TASKLET_STATE_RUN, &t->state); }
static void tasklet_unlock(tasklet_struct *t)
{
	smp_mb__before_atomic();
	clear_bit(TASKLET_STATE_RUN, &t->state);
}

static void __tasklet_common_schedule(tasklet_struct *t, tasklet_head *head, unsigned int nr)
{
	unsigned long flags;
	local_irq_save(flags);
	if (!tasklet_trylock(t)) {
		local_irq_restore(flags);
		return;
	}
	for (;;) {
		if (test_bit(TASKLET_STATE_SCHED, &t->state)) {
			if (!test_and_set_bit(TASKLET_STATE_CHAINED, &t->state)) {
				t->next = nullptr;
				*head->tail = t;
				head->tail = &t->next;
				raise_softirq_irqoff(nr);
			}
			tasklet_unlock(t);
			break;
		}
		unsigned long expect = 1ul << TASKLET_STATE_RUN;
		if (cmpxchg(&t->state, expect, 0ul) == expect)
			break;
	}
	local_irq_restore(flags);
}

void __tasklet_schedule(tasklet_struct *t) { __tasklet_common_schedule(t, this_cpu_ptr(&tasklet_vec), TASKLET_SOFTIRQ); }
void __tasklet_hi_schedule(tasklet_struct *t)
{
	__tasklet_common_schedule(t, this_cpu_ptr(&tasklet_hi_vec), HI_SOFTIRQ);
}
void tasklet_schedule(tasklet_struct *t)
{
	if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
		__tasklet_schedule(t);
}
void tasklet_hi_schedule(tasklet_struct *t)
{
	if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
		__tasklet_hi_schedule(t);
}

static void tasklet_set_pending(tasklet_struct *t)
{
	smp_wmb();
	WRITE_ONCE(t->state, 1ul << TASKLET_STATE_PENDING);
}

static void tasklet_action_common(tasklet_head *head)
{
	local_irq_disable();
	tasklet_struct *list = head->head;
	head->head = nullptr;
	head->tail = &head->head;
	local_irq_enable();

	int loops = 1000000;
	while (list) {
		tasklet_struct *t = list;
		list = list->next;
		if (!tasklet_trylock(t)) {
			WARN_ON(1);
			continue;
		}
		t->next = nullptr;
		if (atomic_read(&t->count)) {
			tasklet_set_pending(t);
			continue;
		}
		if (!test_and_clear_bit(TASKLET_STATE_SCHED, &t->state))
			WARN_ON(1);
	again:
		t->func(t->data);
		for (;;) {
			unsigned long expect = (1ul << TASKLET_STATE_RUN) | (1ul << TASKLET_STATE_CHAINED);
			if (cmpxchg(&t->state, expect, 0ul) == expect)
				break;
			if (atomic_read(&t->count)) {
				tasklet_set_pending(t);
				break;
			}
			if (test_and_clear_bit(TASKLET_STATE_SCHED, &t->state))
				goto again;
			if (!--loops) {
				printk("hm, tasklet state: %08lx\n", t->state);
				WARN_ON(1);
				tasklet_unlock(t);
				break;
			}
		}
	}
}

static void tasklet_action(softirq_action *) { tasklet_action_common(this_cpu_ptr(&tasklet_vec)); }
static void tasklet_hi_action(softirq_action *) { tasklet_action_common(this_cpu_ptr(&tasklet_hi_vec)); }

void tasklet_init(tasklet_struct *t, void (*func)(unsigned long), unsigned long data)
{
	t->next = nullptr;
	t->state = 0;
	atomic_set(&t->count, 0);
	t->func = func;
	t->data = data;
}

void tasklet_enable(tasklet_struct *t)
{
	if (!atomic_dec_and_test(&t->count))
		return;
	if (test_and_clear_bit(TASKLET_STATE_PENDING, &t->state))
		tasklet_schedule(t);
}

void tasklet_disable_nosync(tasklet_struct *t)
{
	atomic_inc(&t->count);
	smp_mb__after_atomic();
}

// The runner may be preempted by the waiter: sleep, do not spin.
static void tasklet_wait_step(void) { msleep(1); }

void tasklet_unlock_wait(tasklet_struct *t)
{
	while (test_bit(TASKLET_STATE_RUN, &t->state))
		tasklet_wait_step();
}

void tasklet_disable(tasklet_struct *t)
{
	tasklet_disable_nosync(t);
	tasklet_unlock_wait(t);
	smp_mb();
}

void tasklet_kill(tasklet_struct *t)
{
	if (in_interrupt())
		pr_notice("softirq: Attempt to kill tasklet from interrupt\n");
	while (test_and_set_bit(TASKLET_STATE_SCHED, &t->state)) {
		do
			tasklet_wait_step();
		while (test_bit(TASKLET_STATE_SCHED, &t->state));
	}
	tasklet_unlock_wait(t);
	clear_bit(TASKLET_STATE_SCHED, &t->state);
}

// Only for a CPU that is already dead: nothing can run or queue its
// tasklets any more, so the queue is changed without its interrupts off.
void tasklet_kill_immediate(tasklet_struct *t, unsigned int cpu)
{
	BUG_ON(cpu_online(cpu));
	BUG_ON(test_bit(TASKLET_STATE_RUN, &t->state));
	if (!test_bit(TASKLET_STATE_SCHED, &t->state))
		return;
	tasklet_head *q = &per_cpu(tasklet_vec, cpu);
	for (tasklet_struct **i = &q->head; *i; i = &(*i)->next) {
		if (*i != t)
			continue;
		*i = t->next;
		if (!*i)
			q->tail = i;
		return;
	}
	BUG();
}

static void takeover_queue(tasklet_head *dead, tasklet_head *here, unsigned int nr)
{
	if (&dead->head != dead->tail) {
		*here->tail = dead->head;
		here->tail = dead->tail;
		dead->head = nullptr;
		dead->tail = &dead->head;
	}
	raise_softirq_irqoff(nr);
}

// Teardown of "softirq:dead", on a surviving CPU: the dead CPU's queued
// tasklets would otherwise keep their scheduled bit for ever (a later
// tasklet_kill would wait without end). They run here, after the ones
// already queued. Its pending soft-interrupt bits are not taken over.
static int takeover_tasklets(unsigned int cpu)
{
	local_irq_disable();
	takeover_queue(&per_cpu(tasklet_vec, cpu), this_cpu_ptr(&tasklet_vec), TASKLET_SOFTIRQ);
	takeover_queue(&per_cpu(tasklet_hi_vec, cpu), this_cpu_ptr(&tasklet_hi_vec), HI_SOFTIRQ);
	local_irq_enable();
	return 0;
}

// High-resolution timers whose callback runs as a HI_SOFTIRQ tasklet.
static hrtimer_restart __hrtimer_tasklet_trampoline(hrtimer *timer)
{
	tasklet_hrtimer *ttimer = container_of(timer, tasklet_hrtimer, timer);
	tasklet_hi_schedule(&ttimer->tasklet);
	return HRTIMER_NORESTART;
}

static void __tasklet_hrtimer_trampoline(unsigned long data)
{
	auto *ttimer = reinterpret_cast<tasklet_hrtimer *>(data);
	if (ttimer->function(&ttimer->timer) != HRTIMER_NORESTART)
		hrtimer_start_range_ns(&ttimer->timer, hrtimer_get_softexpires(&ttimer->timer),
				       static_cast<u64>(hrtimer_get_expires(&ttimer->timer) -
							hrtimer_get_softexpires(&ttimer->timer)),
				       HRTIMER_MODE_ABS);
}

void tasklet_hrtimer_init(tasklet_hrtimer *ttimer, hrtimer_restart (*function)(hrtimer *), clockid_t which_clock,
			  hrtimer_mode mode)
{
	hrtimer_init(&ttimer->timer, which_clock, mode);
	ttimer->timer.function = __hrtimer_tasklet_trampoline;
	tasklet_init(&ttimer->tasklet, __tasklet_hrtimer_trampoline, reinterpret_cast<unsigned long>(ttimer));
	ttimer->function = function;
}

// A task "will run" the numbers it holds when it is runnable, waits on a
// priority-inheriting lock, or sleeps uninterruptibly on a sleeping lock.
static bool softirq_task_will_run(task_struct *tsk)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&tsk->pi_lock, flags);
	bool ret = tsk->pi_blocked_on || tsk->state == TASK_RUNNING ||
		   (tsk->state == TASK_UNINTERRUPTIBLE && tsk->sleeping_lock);
	raw_spin_unlock_irqrestore(&tsk->pi_lock, flags);
	return ret;
}

// The tick is about to stop on an idle CPU with soft interrupts pending:
// report those that no runner or thread is going to pick up.
void softirq_check_pending_idle(void)
{
	static int rate_limit;
	if (rate_limit >= 10)
		return;
	unsigned int warnpending = local_softirq_pending() & ~(1u << RCU_SOFTIRQ);
	if (!warnpending)
		return;
	for (unsigned int i = 0; i < NR_SOFTIRQS; i++) {
		task_struct *tsk = this_cpu_read(softirq_runners.runner[i]);
		if (tsk && softirq_task_will_run(tsk))
			warnpending &= ~(tsk->softirqs_raised | (1u << i));
	}
	if (warnpending) {
		task_struct *tsk = this_cpu_read(ksoftirqd);
		if (tsk && softirq_task_will_run(tsk))
			warnpending &= ~tsk->softirqs_raised;
	}
	if (warnpending) {
		task_struct *tsk = this_cpu_read(ktimer_softirqd);
		if (tsk && softirq_task_will_run(tsk))
			warnpending &= ~tsk->softirqs_raised;
	}
	if (warnpending) {
		pr_err("NOHZ: local_softirq_pending %02x\n", warnpending);
		rate_limit++;
	}
}

void __init softirq_early_init(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		for (local_irq_lock &l : per_cpu(local_softirq_locks, cpu).nr)
			spin_lock_init(&l.lock);
}

void __init softirq_init(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		per_cpu(tasklet_vec, cpu).tail = &per_cpu(tasklet_vec, cpu).head;
		per_cpu(tasklet_hi_vec, cpu).tail = &per_cpu(tasklet_hi_vec, cpu).head;
	}
	open_softirq(TASKLET_SOFTIRQ, tasklet_action);
	open_softirq(HI_SOFTIRQ, tasklet_hi_action);
}

// The per-CPU threads. A thread runs what was raised for it; the timer
// thread, created second, adopts on creation what was raised before either
// thread existed.
static int ksoftirqd_should_run(unsigned int) { return current->softirqs_raised != 0; }

static void ktimer_softirqd_setup(unsigned int)
{
	static const sched_param param = {.sched_priority = 1};
	sched_setscheduler_nocheck(current, SCHED_FIFO, &param);
}

static void ktimer_softirqd_create(unsigned int cpu)
{
	task_struct *k = per_cpu(ksoftirqd, cpu), *kt = per_cpu(ktimer_softirqd, cpu);
	unsigned long flags;
	local_irq_save(flags);
	unsigned int pending = per_cpu(irq_stat, cpu).__softirq_pending;
	// The two threads of a processor are made in turn: the other one may
	// not exist yet, and then picks its share up when it is made.
	if (kt)
		kt->softirqs_raised |= pending & TIMER_SOFTIRQS;
	if (k) {
		k->softirqs_raised |= pending & ~TIMER_SOFTIRQS;
		if (k->softirqs_raised)
			wake_up_process(k);
	}
	local_irq_restore(flags);
}

static smp_hotplug_thread softirq_threads = {
	.store = &ksoftirqd,
	.thread_should_run = ksoftirqd_should_run,
	.thread_fn = run_ksoftirqd,
	.thread_comm = "ksoftirqd/%u",
};

static smp_hotplug_thread softirq_timer_threads = {
	.store = &ktimer_softirqd,
	.thread_should_run = ksoftirqd_should_run,
	.thread_fn = run_ksoftirqd,
	.create = ktimer_softirqd_create,
	.setup = ktimer_softirqd_setup,
	.thread_comm = "ktimersoftd/%u",
};

static int __init spawn_ksoftirqd(void)
{
	cpuhp_setup_state_nocalls(CPUHP_SOFTIRQ_DEAD, "softirq:dead", nullptr, takeover_tasklets);
	BUG_ON(smpboot_register_percpu_thread(&softirq_threads));
	BUG_ON(smpboot_register_percpu_thread(&softirq_timer_threads));
	return 0;
}
early_initcall(spawn_ksoftirqd);

task_struct *ksoftirqd_task(unsigned int cpu) { return per_cpu(ksoftirqd, cpu); }
task_struct *ktimer_softirqd_task(unsigned int cpu) { return per_cpu(ktimer_softirqd, cpu); }
