// CPU time accounting: each tick charges one tick's worth of time to what
// the CPU was doing; a CPU without a tick (context tracking active) instead
// measures the time between its user/kernel transitions and task switches
// and charges it in chunks of at least one tick.
#include <korva/context_tracking.h>
#include <korva/jiffies.h>
#include <korva/kernel_stat.h>
#include <korva/sched_clock.h>
#include "sched.h"

bool in_serving_softirq(void);

DEFINE_PER_CPU(kernel_cpustat, kernel_cpustat);

// The interrupt fields of the preemption count (soft, hard, NMI).
static inline int irq_bits(void) { return irq_count(); }

static inline bool task_niced(const task_struct *p) { return task_nice(p) > 0; }

static inline void task_group_account_field(task_struct *, cpu_usage_stat index, u64 tmp)
{
	// INTERIM (docs/interim.md): no control groups to charge besides the
	// CPU's own totals.
	kcpustat_this_cpu->cpustat[index] += tmp;
}

void account_user_time(task_struct *p, u64 cputime)
{
	p->utime += cputime;
	task_group_account_field(p, task_niced(p) ? CPUTIME_NICE : CPUTIME_USER, cputime);
}

void account_guest_time(task_struct *p, u64 cputime)
{
	u64 *cpustat = kcpustat_this_cpu->cpustat;
	p->utime += cputime;
	p->gtime += cputime;
	if (task_niced(p)) {
		cpustat[CPUTIME_NICE] += cputime;
		cpustat[CPUTIME_GUEST_NICE] += cputime;
	} else {
		cpustat[CPUTIME_USER] += cputime;
		cpustat[CPUTIME_GUEST] += cputime;
	}
}

void account_system_index_time(task_struct *p, u64 cputime, cpu_usage_stat index)
{
	p->stime += cputime;
	task_group_account_field(p, index, cputime);
}

void account_system_time(task_struct *p, int hardirq_offset, u64 cputime)
{
	if ((p->flags & PF_VCPU) && irq_bits() - hardirq_offset == 0) {
		account_guest_time(p, cputime);
		return;
	}
	cpu_usage_stat index;
	if (hardirq_count() - hardirq_offset)
		index = CPUTIME_IRQ;
	else if (in_serving_softirq())
		index = CPUTIME_SOFTIRQ;
	else
		index = CPUTIME_SYSTEM;
	account_system_index_time(p, cputime, index);
}

void account_steal_time(u64 cputime) { kcpustat_this_cpu->cpustat[CPUTIME_STEAL] += cputime; }

void account_idle_time(u64 cputime)
{
	u64 *cpustat = kcpustat_this_cpu->cpustat;
	if (atomic_read(&this_rq()->nr_iowait) > 0)
		cpustat[CPUTIME_IOWAIT] += cputime;
	else
		cpustat[CPUTIME_IDLE] += cputime;
}

// INTERIM (docs/interim.md): no hypervisor steal clock is read yet, so no
// time counts as stolen.
static u64 steal_account_process_time(u64) { return 0; }

bool vtime_accounting_cpu_enabled(void)
{
	return context_tracking_is_enabled() && this_cpu_ptr(&cpu_context_tracking)->active;
}

void account_process_tick(task_struct *p, int user_tick)
{
	if (vtime_accounting_cpu_enabled())
		return;
	u64 cputime = TICK_NSEC;
	u64 steal = steal_account_process_time(~0ull);
	if (steal >= cputime)
		return;
	cputime -= steal;
	if (user_tick)
		account_user_time(p, cputime);
	else if (p != this_rq()->idle || irq_bits() != HARDIRQ_OFFSET)
		account_system_time(p, HARDIRQ_OFFSET, cputime);
	else
		account_idle_time(cputime);
}

void account_idle_ticks(unsigned long ticks)
{
	u64 cputime = static_cast<u64>(ticks) * TICK_NSEC;
	u64 steal = steal_account_process_time(~0ull);
	if (steal >= cputime)
		return;
	account_idle_time(cputime - steal);
}

// ---------------------------------------------------------------------
// Virtual accounting.

static u64 vtime_delta(vtime *vt)
{
	unsigned long long clock = sched_clock();
	if (clock < vt->starttime)
		return 0;
	return clock - vt->starttime;
}

static u64 get_vtime_delta(vtime *vt)
{
	u64 delta = vtime_delta(vt);
	u64 other = steal_account_process_time(delta);
	WARN_ON_ONCE(vt->state == VTIME_INACTIVE);
	vt->starttime += delta;
	return delta - other;
}

static void __vtime_account_system(task_struct *tsk, vtime *vt)
{
	vt->stime += get_vtime_delta(vt);
	if (vt->stime >= TICK_NSEC) {
		account_system_time(tsk, irq_bits(), vt->stime);
		vt->stime = 0;
	}
}

static void vtime_account_guest(task_struct *tsk, vtime *vt)
{
	vt->gtime += get_vtime_delta(vt);
	if (vt->gtime >= TICK_NSEC) {
		account_guest_time(tsk, vt->gtime);
		vt->gtime = 0;
	}
}

void vtime_account_system(task_struct *tsk)
{
	vtime *vt = &tsk->vtime;
	if (!vtime_delta(vt))
		return;
	write_seqcount_begin(&vt->seqcount);
	if (tsk->flags & PF_VCPU)
		vtime_account_guest(tsk, vt);
	else
		__vtime_account_system(tsk, vt);
	write_seqcount_end(&vt->seqcount);
}

void vtime_user_enter(task_struct *tsk)
{
	vtime *vt = &tsk->vtime;
	write_seqcount_begin(&vt->seqcount);
	__vtime_account_system(tsk, vt);
	vt->state = VTIME_USER;
	write_seqcount_end(&vt->seqcount);
}

void vtime_user_exit(task_struct *tsk)
{
	vtime *vt = &tsk->vtime;
	write_seqcount_begin(&vt->seqcount);
	vt->utime += get_vtime_delta(vt);
	if (vt->utime >= TICK_NSEC) {
		account_user_time(tsk, vt->utime);
		vt->utime = 0;
	}
	vt->state = VTIME_SYS;
	write_seqcount_end(&vt->seqcount);
}

void vtime_guest_enter(task_struct *tsk)
{
	vtime *vt = &tsk->vtime;
	write_seqcount_begin(&vt->seqcount);
	__vtime_account_system(tsk, vt);
	tsk->flags |= PF_VCPU;
	write_seqcount_end(&vt->seqcount);
}

void vtime_guest_exit(task_struct *tsk)
{
	vtime *vt = &tsk->vtime;
	write_seqcount_begin(&vt->seqcount);
	vtime_account_guest(tsk, vt);
	tsk->flags &= ~PF_VCPU;
	write_seqcount_end(&vt->seqcount);
}

static void vtime_account_idle(task_struct *tsk) { account_idle_time(get_vtime_delta(&tsk->vtime)); }

void vtime_common_task_switch(task_struct *prev)
{
	if (is_idle_task(prev))
		vtime_account_idle(prev);
	else
		vtime_account_system(prev);
	vtime *vt = &prev->vtime;
	write_seqcount_begin(&vt->seqcount);
	vt->state = VTIME_INACTIVE;
	write_seqcount_end(&vt->seqcount);
	// What is measured but not yet charged stays with prev for its next run.
	vt = &current->vtime;
	write_seqcount_begin(&vt->seqcount);
	vt->state = VTIME_SYS;
	vt->starttime = sched_clock();
	write_seqcount_end(&vt->seqcount);
}

void vtime_init_idle(task_struct *t, int)
{
	vtime *vt = &t->vtime;
	unsigned long flags;
	local_irq_save(flags);
	write_seqcount_begin(&vt->seqcount);
	vt->state = VTIME_SYS;
	vt->starttime = sched_clock();
	write_seqcount_end(&vt->seqcount);
	local_irq_restore(flags);
}

// ---------------------------------------------------------------------
// Readers.

void task_cputime(task_struct *t, u64 *utime, u64 *stime)
{
	if (!context_tracking_is_enabled()) {
		*utime = t->utime;
		*stime = t->stime;
		return;
	}
	vtime *vt = &t->vtime;
	unsigned int seq;
	do {
		seq = read_seqcount_begin(&vt->seqcount);
		*utime = t->utime;
		*stime = t->stime;
		if (vt->state == VTIME_INACTIVE || is_idle_task(t))
			continue;
		u64 delta = vtime_delta(vt);
		if (vt->state == VTIME_USER || (t->flags & PF_VCPU))
			*utime += vt->utime + delta;
		else if (vt->state == VTIME_SYS)
			*stime += vt->stime + delta;
	} while (read_seqcount_retry(&vt->seqcount, seq));
}

u64 task_gtime(task_struct *t)
{
	if (!context_tracking_is_enabled())
		return t->gtime;
	vtime *vt = &t->vtime;
	unsigned int seq;
	u64 gtime;
	do {
		seq = read_seqcount_begin(&vt->seqcount);
		gtime = t->gtime;
		if (vt->state == VTIME_SYS && (t->flags & PF_VCPU))
			gtime += vt->gtime + vtime_delta(vt);
	} while (read_seqcount_retry(&vt->seqcount, seq));
	return gtime;
}

void task_cputime_adjusted(task_struct *p, u64 *ut, u64 *st)
{
	struct task_cputime cputime = {0, 0, p->se.sum_exec_runtime};
	task_cputime(p, &cputime.utime, &cputime.stime);
	cputime_adjust(&cputime, &p->prev_cputime, ut, st);
}
