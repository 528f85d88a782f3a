// Run queues, the schedule loop, context switches and wake-ups.
#include <korva/profile.h>
#include <korva/sched/mm.h>
#include <korva/sched/task.h>
#include <korva/cred.h>
#include <korva/rcupdate.h>
#include <asm/switch_to.h>
#include <korva/context_tracking.h>
#include <korva/init.h>
#include <korva/interrupt.h>
#include <korva/kernel_stat.h>
#include <korva/ratelimit.h>
#include <korva/sched/isolation.h>
#include <korva/slab.h>
#include <korva/string.h>
#include <korva/tick_nohz_full.h>
#include <korva/uaccess.h>
#include <korva/sysctl.h>
#include <korva/workqueue.h>
#include "sched.h"
#include <korva/sched/mm.h>
#include <korva/sched/task.h>
#include "migrate.h"

DEFINE_PER_CPU_ALIGNED(rq, runqueues);
// Each processor's one-processor mask, for tasks pinned while off it.
DEFINE_PER_CPU(cpumask, sched_self_mask);

unsigned int sysctl_sched_features = SCHED_FEAT_DEFAULT;
const char *const sched_feat_names[__SCHED_FEAT_NR] = {
	"GENTLE_FAIR_SLEEPERS", "START_DEBIT", "NEXT_BUDDY", "LAST_BUDDY", "CACHE_HOT_BUDDY",
	"WAKEUP_PREEMPTION", "HRTICK", "DOUBLE_TICK", "LB_BIAS", "NONTASK_CAPACITY",
	"TTWU_QUEUE", "PREEMPT_LAZY", "SIS_AVG_CPU", "SIS_PROP", "WARN_DOUBLE_CLOCK",
	"RT_PUSH_IPI", "RT_RUNTIME_SHARE", "RT_RUNTIME_GREED", "LB_MIN", "ATTACH_AGE_LOAD",
	"WA_IDLE", "WA_WEIGHT", "WA_BIAS", "UTIL_EST",
};

int scheduler_running;
bool sched_schedstats;
// The start-up value from "schedstats=", applied by sched_init.
bool __sched_schedstats;

void set_schedstats(bool enabled) { WRITE_ONCE(sched_schedstats, enabled); }

void force_schedstat_enabled(void)
{
	if (!schedstat_enabled()) {
		pr_info("kernel profiling enabled schedstats, disable via kernel.sched_schedstats.\n");
		set_schedstats(true);
	}
}

int __init setup_schedstats(char *str)
{
	if (str && !strcmp(str, "enable")) {
		__sched_schedstats = true;
		return 1;
	}
	if (str && !strcmp(str, "disable")) {
		__sched_schedstats = false;
		return 1;
	}
	pr_warn("Unable to parse schedstats=\n");
	return 0;
}
__setup("schedstats=", setup_schedstats);

// The "sched_schedstats" setting: 0 or 1, written only with sys_admin.
int sysctl_schedstats(ctl_table *table, int write, user_ptr<void> buffer, size_t *lenp, loff_t *ppos)
{
	if (write && !capable(CAP_SYS_ADMIN))
		return -1;
	int state = schedstat_enabled();
	int zero = 0, one = 1;
	ctl_table t = *table;
	t.data = &state;
	t.maxlen = sizeof(state);
	t.extra1 = &zero;
	t.extra2 = &one;
	int err = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
	if (err < 0)
		return err;
	if (write)
		set_schedstats(state != 0);
	return err;
}

// ---------------------------------------------------------------------
// Clock and locking.

// Inline in the wake-up, sleep and switch paths, which read it once per
// lock hold.
static __always_inline void __update_rq_clock(rq *rq)
{
	if (rq->clock_update_flags & RQCF_ACT_SKIP)
		return;
	if (sched_feat(WARN_DOUBLE_CLOCK))
		WARN_ONCE(rq->clock_update_flags & RQCF_UPDATED, "rq->clock_update_flags & RQCF_UPDATED");
	rq->clock_update_flags |= RQCF_UPDATED;
	s64 delta = static_cast<s64>(rq_sched_clock(cpu_of(rq)) - rq->clock);
	if (delta < 0)
		return;
	rq->clock += delta;
	rq->clock_task += delta;
}

void update_rq_clock(rq *rq) { __update_rq_clock(rq); }

rq *__task_rq_lock(task_struct *p, rq_flags *rf)
{
	for (;;) {
		rq *rq = task_rq(p);
		raw_spin_lock(&rq->lock);
		if (likely(rq == task_rq(p) && !task_on_rq_migrating(p))) {
			rf->clock_update_flags = 0;
			return rq;
		}
		raw_spin_unlock(&rq->lock);
		while (unlikely(task_on_rq_migrating(p)))
			cpu_relax();
	}
}

rq *task_rq_lock(task_struct *p, rq_flags *rf)
{
	for (;;) {
		raw_spin_lock_irqsave(&p->pi_lock, rf->flags);
		rq *rq = task_rq(p);
		raw_spin_lock(&rq->lock);
		if (likely(rq == task_rq(p) && !task_on_rq_migrating(p))) {
			rf->clock_update_flags = 0;
			return rq;
		}
		raw_spin_unlock(&rq->lock);
		raw_spin_unlock_irqrestore(&p->pi_lock, rf->flags);
		while (unlikely(task_on_rq_migrating(p)))
			cpu_relax();
	}
}

void task_rq_unlock(rq *rq, task_struct *p, rq_flags *rf)
{
	raw_spin_unlock(&rq->lock);
	raw_spin_unlock_irqrestore(&p->pi_lock, rf->flags);
}

void double_rq_lock(rq *rq1, rq *rq2)
{
	BUG_ON(!irqs_disabled());
	if (rq1 == rq2) {
		raw_spin_lock(&rq1->lock);
	} else if (rq1 < rq2) {
		raw_spin_lock(&rq1->lock);
		raw_spin_lock(&rq2->lock);
	} else {
		raw_spin_lock(&rq2->lock);
		raw_spin_lock(&rq1->lock);
	}
}

void double_rq_unlock(rq *rq1, rq *rq2)
{
	raw_spin_unlock(&rq1->lock);
	if (rq1 != rq2)
		raw_spin_unlock(&rq2->lock);
}

// ---------------------------------------------------------------------
// Reschedule requests.

void smp_send_reschedule(int cpu);

static bool set_nr_and_not_polling(task_struct *p)
{
	unsigned long old = __atomic_fetch_or(&p->thread_info.flags, 1ul << TIF_NEED_RESCHED,
					      __ATOMIC_SEQ_CST);
	return !(old & (1ul << TIF_POLLING_IDLE));
}

static bool set_nr_if_polling(task_struct *p)
{
	unsigned long val = READ_ONCE(p->thread_info.flags);
	for (;;) {
		if (!(val & (1ul << TIF_POLLING_IDLE)))
			return false;
		if (val & (1ul << TIF_NEED_RESCHED))
			return true;
		if (__atomic_compare_exchange_n(&p->thread_info.flags, &val,
						val | (1ul << TIF_NEED_RESCHED), false,
						__ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
			return true;
	}
}

void resched_curr(rq *rq)
{
	task_struct *curr = rq->curr;
	if (test_tsk_need_resched(curr))
		return;
	int cpu = cpu_of(rq);
	if (cpu == smp_processor_id()) {
		set_tsk_thread_flag(curr, TIF_NEED_RESCHED);
		set_preempt_need_resched();
		return;
	}
	if (set_nr_and_not_polling(curr))
		smp_send_reschedule(cpu);
}

void __resched_curr_lazy_remote(rq *rq)
{
	smp_mb();
	if (!test_tsk_thread_flag(rq->curr, TIF_POLLING_IDLE))
		smp_send_reschedule(cpu_of(rq));
}

void resched_cpu(int cpu)
{
	rq *rq = cpu_rq(cpu);
	unsigned long flags;
	raw_spin_lock_irqsave(&rq->lock, flags);
	if (cpu_online(cpu) || cpu == smp_processor_id())
		resched_curr(rq);
	raw_spin_unlock_irqrestore(&rq->lock, flags);
}

// ---------------------------------------------------------------------
// Queueing.


static bool task_contributes_to_load(const task_struct *p)
{
	return (p->state & TASK_UNINTERRUPTIBLE) && !(p->state & TASK_NOLOAD);
}

static __always_inline void enqueue_task(rq *rq, task_struct *p, int flags)
{
	if (!(flags & ENQUEUE_NOCLOCK))
		__update_rq_clock(rq);
	if (!(flags & ENQUEUE_RESTORE) && !p->sched_info.last_queued)
		p->sched_info.last_queued = rq_clock(rq);
	p->sched_class->enqueue_task(rq, p, flags);
}

static __always_inline void dequeue_task(rq *rq, task_struct *p, int flags)
{
	if (!(flags & DEQUEUE_NOCLOCK))
		__update_rq_clock(rq);
	if (!(flags & DEQUEUE_SAVE)) {
		if (p->sched_info.last_queued) {
			u64 delta = rq_clock(rq) - p->sched_info.last_queued;
			p->sched_info.run_delay += delta;
			rq->rq_sched_info.run_delay += delta;
		}
		p->sched_info.last_queued = 0;
	}
	p->sched_class->dequeue_task(rq, p, flags);
}

static __always_inline void __activate_task(rq *rq, task_struct *p, int flags)
{
	if (task_contributes_to_load(p))
		rq->nr_uninterruptible--;
	enqueue_task(rq, p, flags);
}

void activate_task(rq *rq, task_struct *p, int flags) { __activate_task(rq, p, flags); }

static __always_inline void __deactivate_task(rq *rq, task_struct *p, int flags)
{
	if (task_contributes_to_load(p))
		rq->nr_uninterruptible++;
	dequeue_task(rq, p, flags);
}

void deactivate_task(rq *rq, task_struct *p, int flags) { __deactivate_task(rq, p, flags); }

static __always_inline void __check_preempt_curr(rq *rq, task_struct *p, int flags)
{
	if (p->sched_class == rq->curr->sched_class) {
		rq->curr->sched_class->check_preempt_curr(rq, p, flags);
	} else {
		for_each_class(c) {
			if (c == rq->curr->sched_class)
				break;
			if (c == p->sched_class) {
				resched_curr(rq);
				break;
			}
		}
	}
	if (task_on_rq_queued(rq->curr) && test_tsk_need_resched(rq->curr))
		rq_clock_skip_update(rq);
}

void check_preempt_curr(rq *rq, task_struct *p, int flags) { __check_preempt_curr(rq, p, flags); }

void queue_balance_callback(rq *rq, callback_head *head, void (*func)(struct rq *rq))
{
	if (head->next)
		return;
	head->func = reinterpret_cast<void (*)(callback_head *)>(func);
	head->next = rq->balance_callback;
	rq->balance_callback = head;
}

void __balance_callback(rq *rq)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&rq->lock, flags);
	callback_head *head = rq->balance_callback;
	rq->balance_callback = nullptr;
	while (head) {
		auto func = reinterpret_cast<void (*)(struct rq *)>(head->func);
		callback_head *next = head->next;
		head->next = nullptr;
		head = next;
		func(rq);
	}
	raw_spin_unlock_irqrestore(&rq->lock, flags);
}

// ---------------------------------------------------------------------
// Placement on processors.

void __set_task_cpu(task_struct *p, unsigned int cpu)
{
	set_task_rq(p, cpu);
	p->rt.rt_rq = &cpu_rq(cpu)->rt;
	smp_wmb();
	WRITE_ONCE(p->cpu, cpu);
	p->wake_cpu = static_cast<int>(cpu);
}

void set_task_cpu(task_struct *p, unsigned int new_cpu)
{
	if (task_cpu(p) != static_cast<int>(new_cpu)) {
		if (p->sched_class->migrate_task_rq)
			p->sched_class->migrate_task_rq(p, static_cast<int>(new_cpu));
		p->se.nr_migrations++;
	}
	__set_task_cpu(p, new_cpu);
}

static inline bool is_per_cpu_kthread(const task_struct *p)
{
	return (p->flags & PF_KTHREAD) && p->nr_cpus_allowed == 1;
}

__always_inline static bool __is_cpu_allowed(task_struct *p, int cpu)
{
	if (!cpumask_test_cpu(cpu, p->cpus_ptr))
		return false;
	if (is_per_cpu_kthread(p) || p->migrate_disable)
		return cpu_online(cpu);
	return cpumask_test_cpu(cpu, cpu_active_mask);
}

bool is_cpu_allowed(task_struct *p, int cpu) { return __is_cpu_allowed(p, cpu); }

int select_fallback_rq(int cpu, task_struct *p)
{
	for (unsigned int dest = cpumask_first(p->cpus_ptr); dest < nr_cpu_ids;
	     dest = cpumask_next(dest, p->cpus_ptr)) {
		if (is_cpu_allowed(p, dest))
			return dest;
	}
	// Nothing allowed is usable: widen the task to every possible processor.
	cpumask_copy(&p->cpus_mask, cpu_possible_mask);
	p->cpus_ptr = &p->cpus_mask;
	p->nr_cpus_allowed = static_cast<int>(cpumask_weight(&p->cpus_mask));
	int dest = cpu;
	for (unsigned int d = cpumask_first(cpu_active_mask); d < nr_cpu_ids; d = cpumask_next(d, cpu_active_mask)) {
		dest = static_cast<int>(d);
		break;
	}
	static ratelimit_state rs = RATELIMIT_STATE_INIT(DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
	if (p->mm && __ratelimit(&rs))
		printk("process %d (%s) no longer affine to cpu%d\n", task_pid_nr(p), p->comm, cpu);
	return dest;
}

static __always_inline int select_task_rq(task_struct *p, int cpu, int sd_flags, int wake_flags)
{
	if (p->nr_cpus_allowed > 1 && p->sched_class->select_task_rq)
		cpu = p->sched_class->select_task_rq(p, cpu, sd_flags, wake_flags);
	else if (!cpumask_test_cpu(static_cast<unsigned>(cpu), p->cpus_ptr))
		cpu = static_cast<int>(cpumask_first(p->cpus_ptr)); // a pinned task mostly wakes where it slept
	if (unlikely(!__is_cpu_allowed(p, cpu)))
		cpu = select_fallback_rq(task_cpu(p), p);
	return cpu;
}

int select_task_rq_common_interim(task_struct *p, int cpu)
{
	return is_cpu_allowed(p, cpu) ? cpu : task_cpu(p);
}

void set_cpus_allowed_common(task_struct *p, const cpumask *new_mask)
{
	cpumask_copy(&p->cpus_mask, new_mask);
	p->nr_cpus_allowed = static_cast<int>(cpumask_weight(new_mask));
}

// ---------------------------------------------------------------------
// Migrate-disable: pins the task to its processor without disabling
// preemption. Nested calls touch the run-queue count only once.

struct migration_arg {
	task_struct *task;
	int dest_cpu;
	bool done;
};
static int migration_cpu_stop(void *data);
// The request migrate_enable leaves for the stopper of its CPU.
static DEFINE_PER_CPU(migration_arg, migrate_arg);
static DEFINE_PER_CPU(cpu_stop_work, migrate_work);

void migrate_disable(void) { __migrate_disable(current); }

void migrate_enable(void) { __migrate_enable(current); }

void migrate_enable_finish(task_struct *p, int left)
{
	switch (left) {
	case MIGRATE_ENABLE_NESTED:
		__migrate_enable(p);
		return;
	case MIGRATE_ENABLE_UPDATE:
		migrate_enable_update(p);
		barrier();
		p->thread_info.preempt_lazy_count--;
		barrier();
		if (__preempt_count_dec_and_test())
			preempt_schedule();
		else if (test_tsk_need_resched_lazy(p))
			preempt_lazy_check();
		return;
	case MIGRATE_ENABLE_RESCHED:
		preempt_schedule();
		return;
	case MIGRATE_ENABLE_LAZY:
		preempt_lazy_check();
		return;
	}
}

void migrate_enable_update(task_struct *p)
{
	rq_flags rf;
	p->migrate_disable_scheduled = false;
	rq *rq = task_rq_lock(p, &rf);
	p->cpus_ptr = &p->cpus_mask;
	p->nr_cpus_allowed = static_cast<int>(cpumask_weight(&p->cpus_mask));
	if ((rt_task(p) || dl_task(p)) && p->nr_cpus_allowed > 1) {
		if (dl_task(p)) {
			rq->dl.dl_nr_migratory++;
			update_dl_migration(&rq->dl);
		} else {
			rq->rt.rt_nr_migratory++;
			update_rt_migration(&rq->rt);
		}
	}
	int cpu = task_cpu(p);
	WARN_ON_ONCE(cpu != smp_processor_id());
	bool allowed = is_cpu_allowed(p, cpu);
	task_rq_unlock(rq, p, &rf);
	// The allowed CPUs changed while the task was pinned: the
	// stopper moves it as soon as preemption is enabled again.
	if (!allowed) {
		migration_arg *arg = this_cpu_ptr(&migrate_arg);
		cpu_stop_work *work = this_cpu_ptr(&migrate_work);
		WARN_ON_ONCE(work->fn && !READ_ONCE(arg->done) && !work->disabled);
		arg->done = false;
		rq = task_rq_lock(p, &rf);
		update_rq_clock(rq);
		arg->dest_cpu = select_fallback_rq(cpu, p);
		arg->task = p;
		task_rq_unlock(rq, p, &rf);
		stop_one_cpu_nowait(static_cast<unsigned>(cpu), migration_cpu_stop, arg, work);
	}
}

// ---------------------------------------------------------------------
// The schedule loop.

extern "C" char __sched_text_start[], __sched_text_end[];

static void __schedule_bug(task_struct *prev)
{
	printk(KERN_ERR "BUG: scheduling while atomic: %s/%d/0x%08x\n", prev->comm, prev->pid,
	       preempt_count());
	WARN_ON(1);
}

static task_struct *pick_next_task(rq *rq, task_struct *prev, rq_flags *rf)
{
	if (likely((prev->sched_class == &idle_sched_class || prev->sched_class == &fair_sched_class) &&
		   rq->nr_running == rq->cfs.h_nr_running)) {
		task_struct *p = fair_sched_class.pick_next_task(rq, prev, rf);
		if (unlikely(p == RETRY_TASK))
			goto again;
		if (unlikely(!p))
			p = idle_sched_class.pick_next_task(rq, prev, rf);
		return p;
	}
again:
	for_each_class(c) {
		task_struct *p = c->pick_next_task(rq, prev, rf);
		if (p) {
			if (unlikely(p == RETRY_TASK))
				goto again;
			// With greedy real-time runtime, a CPU does not idle while
			// a throttled real-time queue holds tasks.
			if (unlikely(sched_feat(RT_RUNTIME_GREED)) && c == &idle_sched_class &&
			    try_to_unthrottle_rt_rq(&rq->rt))
				goto again;
			return p;
		}
	}
	BUG();
}

static void sched_info_switch(rq *rq, task_struct *prev, task_struct *next)
{
	u64 now = rq_clock(rq);
	if (prev != rq->idle) {
		rq->rq_cpu_time += now - prev->sched_info.last_arrival;
		if (prev->state == TASK_RUNNING && !prev->sched_info.last_queued)
			prev->sched_info.last_queued = now;
	}
	if (next != rq->idle) {
		if (next->sched_info.last_queued) {
			u64 delta = now - next->sched_info.last_queued;
			next->sched_info.run_delay += delta;
			rq->rq_sched_info.run_delay += delta;
		}
		next->sched_info.last_queued = 0;
		next->sched_info.last_arrival = now;
		next->sched_info.pcount++;
		rq->rq_sched_info.pcount++;
	}
}

static rq *finish_task_switch(task_struct *prev)
{
	rq *rq = this_rq();
	if (WARN_ONCE(preempt_count() != 2, "corrupted preempt_count: %s/%d/0x%x\n", current->comm,
		      current->pid, preempt_count()))
		preempt_count_set(2);
	mm_struct *mm = static_cast<mm_struct *>(rq->prev_mm);
	rq->prev_mm = nullptr;
	long prev_state = prev->state;
	// From here another processor may run prev: all use of its stack is over.
	if (context_tracking_is_enabled() && vtime_accounting_cpu_enabled())
		vtime_common_task_switch(prev);
	__atomic_store_n(&prev->on_cpu, 0, __ATOMIC_RELEASE);
	tick_nohz_task_switch();
	raw_spin_unlock_irq(&rq->lock);
	if (mm)
		mmdrop_delayed(mm);
	if (unlikely(prev_state == TASK_DEAD)) {
		if (prev->sched_class->task_dead)
			prev->sched_class->task_dead(prev);
		put_task_struct(prev);
	}
	return rq;
}

__section(".sched.text") static rq *context_switch(rq *rq, task_struct *prev, task_struct *next,
						    rq_flags *)
{
	sched_info_switch(rq, prev, next);
	next->on_cpu = 1;

	mm_struct *oldmm = prev->active_mm;
	// A kernel thread borrows the previous address space and holds it.
	if (!next->mm) {
		next->active_mm = oldmm;
		if (oldmm)
			mmgrab(oldmm);
	}
	// INTERIM (docs/interim.md): no user address spaces to switch yet.
	if (!prev->mm) {
		prev->active_mm = nullptr;
		rq->prev_mm = oldmm;
	}
	rq->clock_update_flags &= ~(RQCF_ACT_SKIP | RQCF_REQ_SKIP);
	switch_to(prev, next, prev);
	barrier();
	return finish_task_switch(prev);
}

__section(".sched.text") static void __schedule(bool preempt)
{
	int cpu = smp_processor_id();
	rq *rq = cpu_rq(cpu);
	task_struct *prev = rq->curr;
	rq_flags rf;

	if (unlikely(preempt_count() != 1)) {
		__schedule_bug(prev);
		preempt_count_set(1);
	}
	if (unlikely(prof_on == SCHED_PROFILING))
		profile_hits(SCHED_PROFILING, __builtin_return_address(0), 1);
	if (sched_feat(HRTICK))
		hrtick_clear(rq);

	local_irq_disable();
	rcu_note_context_switch(preempt);
	raw_spin_lock(&rq->lock);
	rq->clock_update_flags &= (RQCF_REQ_SKIP | RQCF_ACT_SKIP);

	if (prev->migrate_disable && !prev->migrate_disable_scheduled) {
		if ((rt_task(prev) || dl_task(prev)) && prev->nr_cpus_allowed > 1) {
			if (dl_task(prev)) {
				rq->dl.dl_nr_migratory--;
				update_dl_migration(&rq->dl);
			} else {
				rq->rt.rt_nr_migratory--;
				update_rt_migration(&rq->rt);
			}
		}
		// The one-processor mask of this processor, for the time the
		// pinned task is off it.
		prev->cpus_ptr = &per_cpu(sched_self_mask, cpu);
		prev->nr_cpus_allowed = 1;
		prev->migrate_disable_scheduled = true;
	}

	rq->clock_update_flags <<= 1;
	__update_rq_clock(rq);

	unsigned long *switch_count = &prev->nivcsw;
	if (!preempt && prev->state) {
		if (signal_pending_state(prev->state, prev)) {
			prev->state = TASK_RUNNING;
		} else {
			__deactivate_task(rq, prev, DEQUEUE_SLEEP | DEQUEUE_NOCLOCK);
			prev->on_rq = 0;
			if (prev->in_iowait)
				atomic_inc(&rq->nr_iowait);
		}
		switch_count = &prev->nvcsw;
	}

	task_struct *next = pick_next_task(rq, prev, &rf);
	clear_tsk_thread_flag(prev, TIF_NEED_RESCHED);
	clear_tsk_thread_flag(prev, TIF_NEED_RESCHED_LAZY);
	clear_preempt_need_resched();

	if (likely(prev != next)) {
		rq->nr_switches++;
		rq->curr = next;
		++*switch_count;
		rq = context_switch(rq, prev, next, &rf);
	} else {
		rq->clock_update_flags &= ~(RQCF_ACT_SKIP | RQCF_REQ_SKIP);
		raw_spin_unlock_irq(&rq->lock);
	}
	balance_callback(rq);
}

__section(".sched.text") void schedule(void)
{
	task_struct *tsk = current;
	// A workqueue worker that blocks hands its pool's concurrency slot to
	// an idle colleague. INTERIM (docs/interim.md): no block plugs to
	// flush before sleeping.
	bool wq_worker = tsk->flags & PF_WQ_WORKER;
	if (tsk->state && wq_worker) {
		preempt_disable();
		wq_worker_sleeping(tsk);
		preempt_enable_no_resched();
	}
	do {
		preempt_disable();
		__schedule(false);
		preempt_enable_no_resched();
	} while (need_resched());
	if (wq_worker)
		wq_worker_running(tsk);
}

__section(".sched.text") void schedule_idle(void)
{
	WARN_ONCE(current->state, "idle task not running");
	do {
		__schedule(false);
	} while (need_resched());
}

// From the return to user mode: the CPU still counts as in user context
// for context tracking; it is in the kernel while it schedules.
__section(".sched.text") void schedule_user(void)
{
	bool tracked = context_tracking_is_enabled();
	if (tracked)
		context_tracking_exit(CONTEXT_USER);
	schedule();
	if (tracked)
		context_tracking_enter(CONTEXT_USER);
}

__section(".sched.text") void io_schedule(void)
{
	int token = io_schedule_prepare();
	schedule();
	io_schedule_finish(token);
}

__section(".sched.text") long io_schedule_timeout(long timeout)
{
	int token = io_schedule_prepare();
	long ret = schedule_timeout(timeout);
	io_schedule_finish(token);
	return ret;
}

__section(".sched.text") void schedule_preempt_disabled(void)
{
	preempt_enable_no_resched();
	schedule();
	preempt_disable();
}

__section(".sched.text") static void preempt_schedule_common(void)
{
	do {
		preempt_disable();
		__schedule(true);
		preempt_enable_no_resched();
	} while (need_resched());
}

static inline bool preemptible() { return preempt_count() == 0 && !irqs_disabled(); }

__section(".sched.text") void preempt_schedule(void)
{
	if (likely(!preemptible()) || !scheduler_running)
		return;
	if (!test_preempt_need_resched() && current->thread_info.preempt_lazy_count)
		return;
	preempt_schedule_common();
}

// A dropped preemption level with no immediate request: a lazy one is
// honoured when the task holds no lazy count.
__section(".sched.text") void preempt_lazy_check(void)
{
	// preempt_enable comes here on a pending lazy request at any depth.
	if (raw_cpu_read(__preempt_count) != PREEMPT_NEED_RESCHED)
		return;
	task_struct *p = current;
	if (likely(!test_tsk_need_resched_lazy(p)) || p->thread_info.preempt_lazy_count)
		return;
	if (!scheduler_running || irqs_disabled())
		return;
	preempt_schedule_common();
}

__section(".sched.text") void preempt_schedule_irq(void)
{
	BUG_ON(preempt_count() || !irqs_disabled());
	do {
		preempt_disable();
		local_irq_enable();
		__schedule(true);
		local_irq_disable();
		preempt_enable_no_resched();
	} while (need_resched());
}

// A request that may be acted on at this depth: an immediate one when the
// count is offset with the folded request, a lazy one only while the task
// holds no lazy count.
static bool should_resched_lazy(int offset)
{
	int pc = static_cast<int>(raw_cpu_read(__preempt_count));
	if (pc == offset)
		return true;
	if ((pc & ~static_cast<int>(PREEMPT_NEED_RESCHED)) != offset || current->thread_info.preempt_lazy_count)
		return false;
	return test_tsk_need_resched_lazy(current);
}

// Lets a waiting task run while a sleeping spinlock is held for long:
// drops the lock around one pass of the preemption loop.
int __cond_resched_lock(spinlock_t *lock)
{
	if (!should_resched_lazy(0))
		return 0;
	rt_spin_unlock(lock);
	preempt_schedule_common();
	rt_spin_lock(lock);
	return 1;
}

bool in_sched_functions(unsigned long addr)
{
	return addr >= reinterpret_cast<unsigned long>(__sched_text_start) &&
	       addr < reinterpret_cast<unsigned long>(__sched_text_end);
}

extern "C" void schedule_tail(task_struct *prev)
{
	rq *rq = finish_task_switch(prev);
	balance_callback(rq);
	preempt_enable();
}

// Called with preemption disabled, which keeps the dead state from being
// seen by a preempting switch.
__noreturn void do_task_dead(void)
{
	{
		unsigned long flags;
		raw_spin_lock_irqsave(&current->pi_lock, flags);
		current->state = TASK_DEAD;
		raw_spin_unlock_irqrestore(&current->pi_lock, flags);
	}
	current->flags |= PF_NOFREEZE;
	__schedule(false);
	BUG();
	for (;;)
		cpu_relax();
}

// ---------------------------------------------------------------------
// Wake-up.

static __always_inline void ttwu_do_wakeup(rq *rq, task_struct *p, int wake_flags)
{
	__check_preempt_curr(rq, p, wake_flags);
	p->state = TASK_RUNNING;
	if (p->sched_class->task_woken)
		p->sched_class->task_woken(rq, p);
	if (rq->idle_stamp) {
		s64 delta = static_cast<s64>(rq_clock(rq) - rq->idle_stamp);
		s64 avg = static_cast<s64>(rq->avg_idle);
		avg += (delta - avg) >> 3;
		u64 max = 2 * rq->max_idle_balance_cost;
		rq->avg_idle = static_cast<u64>(avg) > max && max ? max : static_cast<u64>(avg);
		rq->idle_stamp = 0;
	}
}

static __always_inline void ttwu_do_activate(rq *rq, task_struct *p, int wake_flags)
{
	int en_flags = ENQUEUE_WAKEUP | ENQUEUE_NOCLOCK;
	if (p->sched_contributes_to_load)
		rq->nr_uninterruptible--;
	if (wake_flags & WF_MIGRATED)
		en_flags |= ENQUEUE_MIGRATED;
	// The task is TASK_WAKING, which never counts as uninterruptible: its
	// share was taken back above from what it had when it went to sleep.
	enqueue_task(rq, p, en_flags);
	p->on_rq = 1;
	ttwu_do_wakeup(rq, p, wake_flags);
}

static int ttwu_remote(task_struct *p, int wake_flags)
{
	rq_flags rf;
	int ret = 0;
	rq *rq = __task_rq_lock(p, &rf);
	if (task_on_rq_queued(p)) {
		update_rq_clock(rq);
		ttwu_do_wakeup(rq, p, wake_flags);
		ret = 1;
	}
	__task_rq_unlock(rq, &rf);
	return ret;
}

void sched_ttwu_pending(void)
{
	rq *rq = this_rq();
	llist_node *llist = llist_del_all(&rq->wake_list);
	if (!llist)
		return;
	unsigned long flags;
	raw_spin_lock_irqsave(&rq->lock, flags);
	update_rq_clock(rq);
	while (llist) {
		task_struct *p = container_of(llist, task_struct, wake_entry);
		llist = llist_next(llist);
		ttwu_do_activate(rq, p, p->sched_remote_wakeup ? WF_MIGRATED : 0);
	}
	raw_spin_unlock_irqrestore(&rq->lock, flags);
}

void scheduler_ipi(void)
{
	if (test_tsk_need_resched(current))
		set_preempt_need_resched();
	if (!llist_empty(&this_rq()->wake_list))
		sched_ttwu_pending();
	// The idle load balancer was kicked: balance on the way out of idle.
	if (unlikely(got_nohz_idle_kick())) {
		this_rq()->idle_balance = 1;
		raise_softirq_irqoff(SCHED_SOFTIRQ);
	}
}

static __always_inline void ttwu_queue(task_struct *p, int cpu, int wake_flags)
{
	rq *rq = cpu_rq(cpu);
	raw_spin_lock(&rq->lock);
	__update_rq_clock(rq);
	ttwu_do_activate(rq, p, wake_flags);
	raw_spin_unlock(&rq->lock);
}

static __always_inline int __try_to_wake_up(task_struct *p, unsigned int state, int wake_flags)
{
	unsigned long flags;
	int success = 0;

	raw_spin_lock_irqsave(&p->pi_lock, flags);
	if (!(p->state & state)) {
		if (!(wake_flags & WF_LOCK_SLEEPER) && (p->saved_state & state)) {
			p->saved_state = TASK_RUNNING;
			success = 1;
		}
		raw_spin_unlock_irqrestore(&p->pi_lock, flags);
		return success;
	}
	if (!(wake_flags & WF_LOCK_SLEEPER))
		p->saved_state = TASK_RUNNING;

	int cpu = task_cpu(p);
	if (READ_ONCE(p->on_rq) && ttwu_remote(p, wake_flags))
		goto stat;

	// Pairs with the release in finish_task_switch: the old processor
	// has finished with p's stack and registers.
	while (__atomic_load_n(&p->on_cpu, __ATOMIC_ACQUIRE))
		cpu_relax();

	p->sched_contributes_to_load = task_contributes_to_load(p);
	p->state = TASK_WAKING;
	if (p->in_iowait)
		atomic_dec(&task_rq(p)->nr_iowait);

	cpu = select_task_rq(p, p->wake_cpu, SD_BALANCE_WAKE, wake_flags);
	if (task_cpu(p) != cpu) {
		wake_flags |= WF_MIGRATED;
		set_task_cpu(p, static_cast<unsigned>(cpu));
	}
	ttwu_queue(p, cpu, wake_flags);
stat:
	if (schedstat_enabled()) {
		rq *rq = cpu_rq(cpu);
		rq->ttwu_count++;
		if (cpu == smp_processor_id())
			rq->ttwu_local++;
	}
	success = 1;
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
	return success;
}

int try_to_wake_up(task_struct *p, unsigned int state, int wake_flags)
{
	return __try_to_wake_up(p, state, wake_flags);
}
int wake_up_process(task_struct *p) { return __try_to_wake_up(p, TASK_NORMAL, 0); }
int wake_up_state(task_struct *p, unsigned int state) { return try_to_wake_up(p, state, 0); }
int wake_up_lock_sleeper(task_struct *p) { return try_to_wake_up(p, TASK_UNINTERRUPTIBLE, WF_LOCK_SLEEPER); }

void wake_up_new_task(task_struct *p)
{
	rq_flags rf;
	raw_spin_lock_irqsave(&p->pi_lock, rf.flags);
	p->state = TASK_RUNNING;
	p->recent_used_cpu = task_cpu(p);
	__set_task_cpu(p, static_cast<unsigned>(select_task_rq(p, task_cpu(p), SD_BALANCE_FORK, 0)));
	rq *rq = __task_rq_lock(p, &rf);
	update_rq_clock(rq);
	post_init_entity_util_avg(&p->se);
	activate_task(rq, p, ENQUEUE_NOCLOCK);
	p->on_rq = 1;
	check_preempt_curr(rq, p, WF_FORK);
	if (p->sched_class->task_woken)
		p->sched_class->task_woken(rq, p);
	task_rq_unlock(rq, p, &rf);
}

unsigned long wait_task_inactive(task_struct *p, long match_state)
{
	for (;;) {
		while (READ_ONCE(p->on_cpu)) {
			if (match_state) {
				unsigned long flags;
				bool missmatch = false;
				raw_spin_lock_irqsave(&p->pi_lock, flags);
				if (p->state != match_state && p->saved_state != match_state)
					missmatch = true;
				raw_spin_unlock_irqrestore(&p->pi_lock, flags);
				if (missmatch)
					return 0;
			}
			cpu_relax();
		}
		rq_flags rf;
		rq *rq = task_rq_lock(p, &rf);
		bool running = p->on_cpu;
		bool queued = task_on_rq_queued(p);
		unsigned long ncsw = 0;
		if (!match_state || p->state == match_state || p->saved_state == match_state)
			ncsw = p->nvcsw | (1ul << 63);
		task_rq_unlock(rq, p, &rf);
		if (!ncsw)
			return 0;
		if (running) {
			cpu_relax();
			continue;
		}
		if (queued) {
			// Preempted, not asleep: sleep a tick rather than spin, so
			// a more urgent caller on p's CPU lets it run.
			ktime_t to = NSEC_PER_SEC / HZ;
			set_current_state(TASK_UNINTERRUPTIBLE);
			schedule_hrtimeout(&to, HRTIMER_MODE_REL);
			continue;
		}
		return ncsw;
	}
}

bool task_curr(const task_struct *p) { return cpu_rq(task_cpu(p))->curr == p; }

void kick_process(task_struct *p)
{
	preempt_disable();
	int cpu = task_cpu(p);
	if (cpu != smp_processor_id() && cpu_rq(cpu)->curr == p)
		smp_send_reschedule(cpu);
	preempt_enable();
}

// Deferred wake-ups. A node's next is null exactly when the task is on no
// queue of that kind; the tail marker ends every queue.

void __wake_q_add(wake_q_head *head, task_struct *task, bool sleeper)
{
	wake_q_node *node = sleeper ? &task->wake_q_sleeper : &task->wake_q;
	wake_q_node *expected = nullptr;
	if (!__atomic_compare_exchange_n(&node->next, &expected, WAKE_Q_TAIL, false, __ATOMIC_SEQ_CST,
					 __ATOMIC_SEQ_CST))
		return;
	get_task_struct(task);
	*head->lastp = node;
	head->lastp = &node->next;
}

void __wake_up_q(wake_q_head *head, bool sleeper)
{
	wake_q_node *node = head->first;
	while (node != WAKE_Q_TAIL) {
		task_struct *task = sleeper ? container_of(node, task_struct, wake_q_sleeper)
					    : container_of(node, task_struct, wake_q);
		BUG_ON(!task);
		node = node->next;
		WRITE_ONCE(sleeper ? task->wake_q_sleeper.next : task->wake_q.next, nullptr);
		if (sleeper)
			wake_up_lock_sleeper(task);
		else
			wake_up_process(task);
		put_task_struct(task);
	}
}

void wake_up_if_idle(int cpu)
{
	rq *rq = cpu_rq(cpu);
	if (!is_idle_task(READ_ONCE(rq->curr)))
		return;
	if (set_nr_if_polling(rq->idle))
		return;
	unsigned long flags;
	raw_spin_lock_irqsave(&rq->lock, flags);
	if (is_idle_task(rq->curr))
		smp_send_reschedule(cpu);
	raw_spin_unlock_irqrestore(&rq->lock, flags);
}

bool cpus_share_cache(int this_cpu, int that_cpu)
{
	return per_cpu(sd_llc_id, this_cpu) == per_cpu(sd_llc_id, that_cpu);
}

// ---------------------------------------------------------------------
// Affinity.

const cpumask *cpumask_of(unsigned int cpu) { return &per_cpu(sched_self_mask, cpu); }

void do_set_cpus_allowed(task_struct *p, const cpumask *new_mask)
{
	rq *rq = task_rq(p);
	bool queued = task_on_rq_queued(p);
	bool running = rq->curr == p;
	if (queued)
		dequeue_task(rq, p, DEQUEUE_SAVE | DEQUEUE_NOCLOCK);
	if (running)
		put_prev_task(rq, p);
	p->sched_class->set_cpus_allowed(p, new_mask);
	if (p->cpus_ptr != &p->cpus_mask)
		p->nr_cpus_allowed = 1;
	if (queued)
		enqueue_task(rq, p, ENQUEUE_RESTORE | ENQUEUE_NOCLOCK);
	if (running)
		set_curr_task(rq, p);
}

// Moves a task that is queued but not running to another processor's queue;
// returns that queue, locked instead of the old one.
static rq *move_queued_task(rq *rq, rq_flags *, task_struct *p, unsigned int new_cpu)
{
	// Migrating: lockers of the task wait, and the deadline class moves
	// its bandwidth along.
	p->on_rq = 2;
	deactivate_task(rq, p, DEQUEUE_NOCLOCK);
	set_task_cpu(p, new_cpu);
	raw_spin_unlock(&rq->lock);
	rq = cpu_rq(new_cpu);
	raw_spin_lock(&rq->lock);
	update_rq_clock(rq);
	activate_task(rq, p, ENQUEUE_NOCLOCK);
	p->on_rq = 1;
	check_preempt_curr(rq, p, 0);
	return rq;
}

static rq *__migrate_task(rq *rq, rq_flags *rf, task_struct *p, int dest_cpu)
{
	if (!is_cpu_allowed(p, dest_cpu))
		return rq;
	update_rq_clock(rq);
	return move_queued_task(rq, rf, p, static_cast<unsigned>(dest_cpu));
}

// ---------------------------------------------------------------------
// A processor going off line.

long calc_load_fold_active(rq *this_rq, long adjust);
extern atomic_long_t calc_load_tasks;
extern unsigned long calc_load_update;

static void put_prev_task_fake(rq *, task_struct *) {}
static const sched_class fake_sched_class = {
	.next = nullptr,
	.enqueue_task = nullptr,
	.dequeue_task = nullptr,
	.yield_task = nullptr,
	.yield_to_task = nullptr,
	.check_preempt_curr = nullptr,
	.pick_next_task = nullptr,
	.put_prev_task = put_prev_task_fake,
	.select_task_rq = nullptr,
	.migrate_task_rq = nullptr,
	.task_woken = nullptr,
	.set_cpus_allowed = nullptr,
	.rq_online = nullptr,
	.rq_offline = nullptr,
	.set_curr_task = nullptr,
	.task_tick = nullptr,
	.task_fork = nullptr,
	.task_dead = nullptr,
	.switched_from = nullptr,
	.switched_to = nullptr,
	.prio_changed = nullptr,
	.get_rr_interval = nullptr,
	.update_curr = nullptr,
	.task_change_group = nullptr,
};

// The "previous task" of the picks that drain a dying queue: the stopper
// doing the draining stays current.
static task_struct *fake_task(void)
{
	static task_struct t;
	t.prio = MAX_PRIO + 1;
	t.sched_class = &fake_sched_class;
	return &t;
}

// Moves every queued task but the running stopper to a processor it may
// use. A task left here would run on a processor that is no longer on
// line, or not at all until it returns.
static void migrate_tasks(rq *dead_rq, rq_flags *rf)
{
	rq *rq = dead_rq;
	task_struct *stop = rq->stop;
	rq->stop = nullptr;
	update_rq_clock(rq);
	for (;;) {
		if (rq->nr_running == 1)
			break;
		task_struct *next = pick_next_task(rq, fake_task(), rf);
		BUG_ON(!next);
		put_prev_task(rq, next);
		WARN_ON_ONCE(next->migrate_disable);
		raw_spin_unlock(&rq->lock);
		raw_spin_lock(&next->pi_lock);
		raw_spin_lock(&rq->lock);
		if (WARN_ON(task_rq(next) != rq || !task_on_rq_queued(next))) {
			raw_spin_unlock(&next->pi_lock);
			continue;
		}
		int dest_cpu = select_fallback_rq(dead_rq->cpu, next);
		rq = __migrate_task(rq, rf, next, dest_cpu);
		if (rq != dead_rq) {
			raw_spin_unlock(&rq->lock);
			rq = dead_rq;
			raw_spin_lock(&rq->lock);
		}
		raw_spin_unlock(&next->pi_lock);
	}
	rq->stop = stop;
}

// For the CPU-set controller.
int cpuset_cpumask_can_shrink(const cpumask *cur, const cpumask *trial)
{
	if (cpumask_empty(cur))
		return 1;
	return dl_cpuset_cpumask_can_shrink(cur, trial);
}

int task_can_attach(task_struct *p, const cpumask *cs_cpus_allowed)
{
	if (p->flags & PF_NO_SETAFFINITY)
		return -22;
	if (dl_task(p) && !bitmap_intersects(cpumask_bits(&task_rq(p)->rd->span), cpumask_bits(cs_cpus_allowed), nr_cpumask_bits))
		return dl_task_can_attach(p, cs_cpus_allowed);
	return 0;
}

// Runs on the new processor: its load samples join the global rhythm.
int sched_cpu_starting(unsigned int cpu)
{
	sched_tick_start(static_cast<int>(cpu));
	cpu_rq(static_cast<int>(cpu))->calc_load_update = READ_ONCE(calc_load_update);
	update_max_interval();
	return 0;
}

// The boot processor's starting step, run early in start-up.
static int __init migration_init(void)
{
	sched_cpu_starting(smp_processor_id());
	return 0;
}
early_initcall(migration_init);

// Runs on the dying processor inside the stopper, interrupts off.
int sched_cpu_dying(unsigned int cpu)
{
	rq *rq = cpu_rq(static_cast<int>(cpu));
	rq_flags rf;
	sched_ttwu_pending();
	sched_tick_stop(static_cast<int>(cpu));
	unsigned long flags;
	raw_spin_lock_irqsave(&rq->lock, flags);
	if (rq->rd) {
		BUG_ON(!cpumask_test_cpu(cpu, &rq->rd->span));
		set_rq_offline(rq);
	}
	migrate_tasks(rq, &rf);
	BUG_ON(rq->nr_running != 1);
	raw_spin_unlock_irqrestore(&rq->lock, flags);
	atomic_long_add(calc_load_fold_active(rq, 1), &calc_load_tasks);
	update_max_interval();
	nohz_balance_exit_idle(rq);
	hrtick_clear(rq);
	return 0;
}

// Runs in the stopper of the task's CPU, so the task cannot be running
// there; what the caller saw is re-checked under both locks.
static int migration_cpu_stop(void *data)
{
	auto *arg = static_cast<migration_arg *>(data);
	task_struct *p = arg->task;
	rq *rq = this_rq();
	rq_flags rf;
	smp_mb();
	WRITE_ONCE(arg->done, true);
	local_irq_disable();
	// A wake-up queued for this CPU activates the task first.
	sched_ttwu_pending();
	raw_spin_lock(&p->pi_lock);
	raw_spin_lock(&rq->lock);
	if (task_rq(p) == rq) {
		if (task_on_rq_queued(p))
			rq = __migrate_task(rq, &rf, p, arg->dest_cpu);
		else
			p->wake_cpu = arg->dest_cpu;
	}
	raw_spin_unlock(&rq->lock);
	raw_spin_unlock(&p->pi_lock);
	local_irq_enable();
	return 0;
}

static int __set_cpus_allowed_ptr(task_struct *p, const cpumask *new_mask, bool check)
{
	rq_flags rf;
	rq *rq = task_rq_lock(p, &rf);
	int ret = 0;
	update_rq_clock(rq);
	const cpumask *valid = (p->flags & PF_KTHREAD) ? cpu_online_mask : cpu_active_mask;
	unsigned dest;
	if (check && (p->flags & PF_NO_SETAFFINITY)) {
		ret = -22;
		goto out;
	}
	if (cpumask_equal(&p->cpus_mask, new_mask))
		goto out;
	dest = cpumask_next_and(-1, valid, new_mask);
	if (dest >= nr_cpu_ids) {
		ret = -22;
		goto out;
	}
	do_set_cpus_allowed(p, new_mask);
	if (cpumask_test_cpu(static_cast<unsigned>(task_cpu(p)), new_mask) || p->cpus_ptr != &p->cpus_mask)
		goto out;
	if (task_running(rq, p) || p->state == TASK_WAKING) {
		migration_arg arg = {p, static_cast<int>(dest), false};
		unsigned int cpu = static_cast<unsigned>(cpu_of(rq));
		task_rq_unlock(rq, p, &rf);
		stop_one_cpu(cpu, migration_cpu_stop, &arg);
		return 0;
	}
	if (task_on_rq_queued(p)) {
		rq = move_queued_task(rq, &rf, p, dest);
		goto out;
	}
	// Asleep: the next wake-up finds it on an allowed processor.
	set_task_cpu(p, dest);
out:
	task_rq_unlock(rq, p, &rf);
	return ret;
}

int set_cpus_allowed_ptr(task_struct *p, const cpumask *new_mask) { return __set_cpus_allowed_ptr(p, new_mask, false); }

bool check_same_owner(task_struct *p);

long sched_setaffinity(int pid, const cpumask *in_mask)
{
	task_struct *p = pid ? find_task_by_vpid(pid) : current;
	if (!p)
		return -3;
	if (p->flags & PF_NO_SETAFFINITY)
		return -22;
	if (!check_same_owner(p) && !ns_capable(__task_cred(p)->user_ns, CAP_SYS_NICE))
		return -1;
	// INTERIM (docs/interim.md): no cpusets: the cpuset is every possible
	// processor.
	if (dl_task(p) && sysctl_sched_rt_runtime >= 0) {
		cpumask span;
		cpumask_copy(&span, cpu_active_mask);
		cpumask both;
		cpumask_and(&both, &span, in_mask);
		if (!cpumask_equal(&both, &span))
			return -16;
	}
	return __set_cpus_allowed_ptr(p, in_mask, true);
}

long sched_getaffinity(int pid, cpumask *mask)
{
	task_struct *p = pid ? find_task_by_vpid(pid) : current;
	if (!p)
		return -3;
	unsigned long flags;
	raw_spin_lock_irqsave(&p->pi_lock, flags);
	cpumask_and(mask, &p->cpus_mask, cpu_active_mask);
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
	return 0;
}

long sys_sched_setaffinity(int pid, unsigned int len, user_ptr<const unsigned long> user_mask_ptr)
{
	cpumask new_mask;
	cpumask_clear(&new_mask);
	unsigned int n = len < sizeof(new_mask) ? len : sizeof(new_mask);
	if (copy_from_user(cpumask_bits(&new_mask), user_mask_ptr, n))
		return -14;
	return sched_setaffinity(pid, &new_mask);
}

long sys_sched_getaffinity(int pid, unsigned int len, user_ptr<unsigned long> user_mask_ptr)
{
	if ((len * 8ul) < nr_cpu_ids)
		return -22;
	if (len & (sizeof(unsigned long) - 1))
		return -22;
	cpumask mask;
	long ret = sched_getaffinity(pid, &mask);
	if (ret)
		return ret;
	unsigned int retlen = len < sizeof(mask) ? len : sizeof(mask);
	if (copy_to_user(user_mask_ptr, cpumask_bits(&mask), retlen))
		return -14;
	return retlen;
}

int cpu_nr_pinned(int cpu) { return cpu_rq(cpu)->nr_pinned; }

// ---------------------------------------------------------------------
// The running task's state and flags, for the lock and entry code.

void __set_current_state(long state) { WRITE_ONCE(current->state, state); }
void set_current_state(long state) { __atomic_store_n(&current->state, state, __ATOMIC_SEQ_CST); }

// INTERIM (docs/interim.md): no signals exist yet, so none is fatal.
bool signal_pending_state(long state, task_struct *p)
{
	if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)))
		return false;
	if (!signal_pending(p))
		return false;
	return state & TASK_INTERRUPTIBLE;
}

unsigned long current_thread_flags(void) { return READ_ONCE(current->thread_info.flags); }
void clear_current_thread_flag(unsigned bit) { clear_tsk_thread_flag(current, bit); }
int current_preempt_lazy_count(void) { return current->thread_info.preempt_lazy_count; }
