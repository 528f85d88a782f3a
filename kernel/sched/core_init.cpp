// Scheduler start-up, the tick, the scheduler's part of fork, and the
// global load figures.
#include <korva/clockchips.h>
#include <korva/init.h>
#include <korva/jiffies.h>
#include <korva/slab.h>
#include <korva/sprintf.h>
#include <korva/string.h>
#include <korva/kernel_stat.h>
#include "sched.h"

DECLARE_PER_CPU(cpumask, sched_self_mask);
extern int scheduler_running;
void wait_bit_init(void);
void init_defrootdomain(void);
unsigned int sysctl_sched_migration_cost = 500000;
void smp_send_reschedule(int cpu);
extern unsigned long calc_load_update;

void set_load_weight(task_struct *p, bool update_load)
{
	int prio = p->static_prio - MAX_RT_PRIO;
	load_weight *load = &p->se.load;
	if (task_has_idle_policy(p)) {
		load->weight = scale_load(WEIGHT_IDLEPRIO);
		load->inv_weight = WMULT_IDLEPRIO;
		return;
	}
	unsigned long weight = scale_load(static_cast<unsigned long>(sched_prio_to_weight[prio]));
	u32 inv = sched_prio_to_wmult[prio];
	if (update_load && p->sched_class == &fair_sched_class && p->se.on_rq) {
		// Reweight in place: the queue's sums follow the entity's weight.
		cfs_rq *cfs_rq = p->se.cfs_rq;
		if (cfs_rq->curr == &p->se)
			cfs_rq->rq->curr->sched_class->update_curr(cfs_rq->rq);
		cfs_rq->load.weight = cfs_rq->load.weight - load->weight + weight;
		cfs_rq->load.inv_weight = 0;
		if (!p->se.parent) {
			cfs_rq->rq->load.weight = cfs_rq->rq->load.weight - load->weight + weight;
			cfs_rq->rq->load.inv_weight = 0;
		}
		cfs_rq->runnable_weight = cfs_rq->runnable_weight - p->se.runnable_weight + weight;
		p->se.runnable_weight = weight;
	}
	load->weight = weight;
	load->inv_weight = inv;
}

void __sched_fork(unsigned long, task_struct *p)
{
	p->on_rq = 0;
	p->se.on_rq = 0;
	p->se.exec_start = 0;
	p->se.sum_exec_runtime = 0;
	p->se.prev_sum_exec_runtime = 0;
	p->se.nr_migrations = 0;
	p->se.vruntime = 0;
	p->utime = p->stime = p->gtime = 0;
	prev_cputime_init(&p->prev_cputime);
	p->vtime = vtime{};
	INIT_LIST_HEAD(&p->se.group_node);
	p->se.cfs_rq = nullptr;
	p->se.parent = nullptr;
	p->se.my_q = nullptr;
	p->se.depth = 0;
	RB_CLEAR_NODE(&p->dl.rb_node);
	init_dl_task_timer(&p->dl);
	init_dl_inactive_task_timer(&p->dl);
	__dl_clear_params(p);
	INIT_LIST_HEAD(&p->rt.run_list);
	p->rt.timeout = 0;
	p->rt.time_slice = static_cast<unsigned>(sched_rr_timeslice);
	p->rt.on_rq = 0;
	p->rt.on_list = 0;
	plist_node_init(&p->pushable_tasks, MAX_PRIO);
	RB_CLEAR_NODE(&p->pushable_dl_tasks);
}

int sched_fork(unsigned long clone_flags, task_struct *p)
{
	__sched_fork(clone_flags, p);
	p->state = TASK_NEW;
	p->prio = current->normal_prio;
	if (unlikely(p->sched_reset_on_fork)) {
		if (task_has_dl_policy(p) || task_has_rt_policy(p)) {
			p->policy = SCHED_NORMAL;
			p->static_prio = NICE_TO_PRIO(0);
			p->rt_priority = 0;
		} else if (PRIO_TO_NICE(p->static_prio) < 0) {
			p->static_prio = NICE_TO_PRIO(0);
		}
		p->prio = p->normal_prio = p->static_prio;
		set_load_weight(p, false);
		p->sched_reset_on_fork = 0;
	}
	if (dl_prio(p->prio))
		return -11;
	p->sched_class = rt_prio(p->prio) ? &rt_sched_class : &fair_sched_class;
	init_entity_runnable_average(&p->se);
	unsigned long flags;
	raw_spin_lock_irqsave(&p->pi_lock, flags);
	__set_task_cpu(p, static_cast<unsigned>(smp_processor_id()));
	if (p->sched_class->task_fork)
		p->sched_class->task_fork(p);
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
	memset(&p->sched_info, 0, sizeof(p->sched_info));
	p->on_cpu = 0;
	p->thread_info.preempt_lazy_count = 0;
	return 0;
}

void sched_stand_in_init(task_struct *p)
{
	int prio = p->prio;
	__sched_fork(0, p);
	p->policy = rt_prio(prio) ? SCHED_FIFO : SCHED_NORMAL;
	p->rt_priority = rt_prio(prio) ? static_cast<unsigned>(MAX_RT_PRIO - 1 - prio) : 0;
	if (!rt_prio(p->static_prio) && p->static_prio >= MAX_RT_PRIO && p->static_prio < MAX_PRIO)
		set_load_weight(p, false);
	p->sched_class = dl_prio(prio) ? &dl_sched_class : rt_prio(prio) ? &rt_sched_class : &fair_sched_class;
	p->pinned_on_cpu = -1;
	p->sched_task_group = &root_task_group;
	p->cpus_ptr = &p->cpus_mask;
	cpumask_copy(&p->cpus_mask, cpu_possible_mask);
	p->nr_cpus_allowed = static_cast<int>(cpumask_weight(&p->cpus_mask));
	init_entity_runnable_average(&p->se);
	__set_task_cpu(p, static_cast<unsigned>(raw_smp_processor_id()));
}

// The CPU's stopper: it looks like a real-time task of the top priority
// (so that priority inheritance and the checks that read prio see it so)
// but runs in the stop class, above every other class.
void sched_set_stop_task(int cpu, task_struct *stop)
{
	sched_param param = {.sched_priority = MAX_RT_PRIO - 1};
	task_struct *old_stop = cpu_rq(cpu)->stop;
	if (stop) {
		sched_setscheduler_nocheck(stop, SCHED_FIFO, &param);
		stop->sched_class = &stop_sched_class;
	}
	cpu_rq(cpu)->stop = stop;
	if (old_stop)
		old_stop->sched_class = &rt_sched_class;
}

void init_idle(task_struct *idle, int cpu)
{
	rq *rq = cpu_rq(cpu);
	__sched_fork(0, idle);
	unsigned long flags;
	raw_spin_lock_irqsave(&idle->pi_lock, flags);
	raw_spin_lock(&rq->lock);
	idle->state = TASK_RUNNING;
	idle->se.exec_start = sched_clock();
	idle->flags |= PF_IDLE;
	cpumask_clear(&idle->cpus_mask);
	cpumask_set_cpu(static_cast<unsigned>(cpu), &idle->cpus_mask);
	set_cpus_allowed_common(idle, &idle->cpus_mask);
	idle->cpus_ptr = &idle->cpus_mask;
	__set_task_cpu(idle, static_cast<unsigned>(cpu));
	rq->curr = rq->idle = idle;
	idle->on_rq = 1;
	vtime_init_idle(idle, cpu);
	idle->on_cpu = 1;
	raw_spin_unlock(&rq->lock);
	raw_spin_unlock_irqrestore(&idle->pi_lock, flags);
	// Only the folded bit: enabled, nothing pending.
	per_cpu(__preempt_count, cpu) = PREEMPT_ENABLED;
	idle->thread_info.preempt_lazy_count = 0;
	idle->sched_class = &idle_sched_class;
	snprintf(idle->comm, sizeof(idle->comm), "%s/%d", "swapper", cpu);
}

void __init sched_init(void)
{
	wait_bit_init();
	init_rt_bandwidth(&def_rt_bandwidth, static_cast<u64>(sysctl_sched_rt_period) * NSEC_PER_USEC,
			  sysctl_sched_rt_runtime < 0
				  ? RUNTIME_INF
				  : static_cast<u64>(sysctl_sched_rt_runtime) * NSEC_PER_USEC);
	init_dl_bandwidth(&def_dl_bandwidth, static_cast<u64>(sysctl_sched_rt_period) * NSEC_PER_USEC,
			  sysctl_sched_rt_runtime < 0
				  ? RUNTIME_INF
				  : static_cast<u64>(sysctl_sched_rt_runtime) * NSEC_PER_USEC);
	init_defrootdomain();
	update_max_interval();

	for (unsigned i = cpumask_first(cpu_possible_mask); i < nr_cpu_ids;
	     i = cpumask_next(i, cpu_possible_mask)) {
		rq *rq = cpu_rq(i);
		raw_spin_lock_init(&rq->lock);
		rq->nr_running = 0;
		rq->calc_load_active = 0;
		rq->calc_load_update = jiffies + 1251;
		init_cfs_rq(&rq->cfs);
		rq->cfs.rq = rq;
		init_rt_rq(&rq->rt);
		init_dl_rq(&rq->dl);
		rq->rt.rt_runtime = def_rt_bandwidth.rt_runtime;
		rq->cpu_capacity = rq->cpu_capacity_orig = SCHED_CAPACITY_SCALE;
		rq->balance_callback = nullptr;
		rq->cpu = static_cast<int>(i);
		rq->online = 0;
		rq->idle_stamp = 0;
		rq->avg_idle = 2 * static_cast<u64>(sysctl_sched_migration_cost);
		rq->max_idle_balance_cost = sysctl_sched_migration_cost;
		INIT_LIST_HEAD(&rq->cfs_tasks);
		for (auto &l : rq->cpu_load)
			l = 0;
		rq->sd = nullptr;
		rq->rd = nullptr;
		rq->active_balance = 0;
		rq->next_balance = jiffies;
		rq->push_cpu = 0;
		rq->last_load_update_tick = rq->last_blocked_load_update_tick = jiffies;
		atomic_set(&rq->nohz_flags, 0);
		hrtick_rq_init(rq);
		rq_attach_root(rq, &def_root_domain);
		per_cpu(sd_llc_id, i) = static_cast<int>(i);
		per_cpu(sd_llc_size, i) = 1;
		init_llist_head(&rq->wake_list);
		atomic_set(&rq->nr_iowait, 0);
		cpumask_clear(&per_cpu(sched_self_mask, i));
		cpumask_set_cpu(i, &per_cpu(sched_self_mask, i));
	}

	sched_init_root_task_group();
	init_task.sched_task_group = &root_task_group;
	calc_load_update = jiffies + 1251;
	set_load_weight(&init_task, false);
	init_task.active_mm = nullptr;
	init_idle(current, smp_processor_id());
	init_sched_fair_class();
	// The boot processor's queues join their root domain at once: nothing
	// else would bring them on line before the hot-plug states run.
	rq *rq = this_rq();
	{
		unsigned long flags;
		raw_spin_lock_irqsave(&rq->lock, flags);
		cpumask_set_cpu(static_cast<unsigned>(rq->cpu), &rq->rd->online);
		if (!rq->online) {
			rq->online = 1;
			for_each_class(c) {
				if (c->rq_online)
					c->rq_online(rq);
			}
		}
		raw_spin_unlock_irqrestore(&rq->lock, flags);
	}
	set_schedstats(__sched_schedstats);
	scheduler_running = 1;
}

// ---------------------------------------------------------------------
// The tick.

void scheduler_tick(void)
{
	int cpu = smp_processor_id();
	rq *rq = cpu_rq(cpu);
	task_struct *curr = rq->curr;
	sched_clock_tick();
	raw_spin_lock(&rq->lock);
	update_rq_clock(rq);
	curr->sched_class->task_tick(rq, curr, 0);
	cpu_load_update_active(rq);
	calc_global_load_tick(rq);
	raw_spin_unlock(&rq->lock);
	rq->idle_balance = static_cast<unsigned char>(idle_cpu(cpu));
	trigger_load_balance(rq);
}

// ---------------------------------------------------------------------
// The high-resolution tick: one shot at the exact end of a slice.

static hrtimer_restart hrtick(hrtimer *timer)
{
	rq *rq = container_of(timer, ::rq, hrtick_timer);
	WARN_ON_ONCE(rq->cpu != smp_processor_id());
	raw_spin_lock(&rq->lock);
	update_rq_clock(rq);
	rq->curr->sched_class->task_tick(rq, rq->curr, 1);
	raw_spin_unlock(&rq->lock);
	return HRTIMER_NORESTART;
}

static void __hrtick_start(void *arg)
{
	rq *rq = static_cast<::rq *>(arg);
	raw_spin_lock(&rq->lock);
	hrtimer_start(&rq->hrtick_timer, rq->hrtick_time, HRTIMER_MODE_ABS_PINNED_HARD);
	rq->hrtick_csd_pending = 0;
	raw_spin_unlock(&rq->lock);
}

void hrtick_start(rq *rq, u64 delay)
{
	hrtimer *timer = &rq->hrtick_timer;
	// Shorter slices are not worth an interrupt storm.
	s64 delta = delay > 10000 ? static_cast<s64>(delay) : 10000;
	rq->hrtick_time = hrtimer_cb_get_time(timer) + delta;
	if (rq == this_rq()) {
		hrtimer_start(timer, rq->hrtick_time, HRTIMER_MODE_ABS_PINNED_HARD);
	} else if (!rq->hrtick_csd_pending) {
		smp_call_function_single_async(rq->cpu, &rq->hrtick_csd);
		rq->hrtick_csd_pending = 1;
	}
}

void hrtick_clear(rq *rq)
{
	if (hrtimer_active(&rq->hrtick_timer))
		hrtimer_cancel(&rq->hrtick_timer);
}

void hrtick_rq_init(rq *rq)
{
	rq->hrtick_csd_pending = 0;
	rq->hrtick_csd.flags = 0;
	rq->hrtick_csd.func = __hrtick_start;
	rq->hrtick_csd.info = rq;
	hrtimer_init(&rq->hrtick_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	rq->hrtick_timer.function = hrtick;
}

bool sched_can_stop_tick(rq *rq)
{
	if (rq->dl.dl_nr_running)
		return false;
	if (rq->rt.rr_nr_running)
		return rq->rt.rr_nr_running == 1;
	if (rq->rt.rt_nr_running - rq->rt.rr_nr_running)
		return true;
	return rq->nr_running <= 1;
}

int idle_cpu(int cpu)
{
	rq *rq = cpu_rq(cpu);
	if (rq->curr != rq->idle)
		return 0;
	if (rq->nr_running)
		return 0;
	if (!llist_empty(&rq->wake_list))
		return 0;
	return 1;
}

int available_idle_cpu(int cpu) { return idle_cpu(cpu); }

// The CPU a new timer should go to: this one unless it idles, else the
// nearest busy CPU through the scheduling domains, else this one. A CPU
// that runs a task other than its idle task is not idle, so callers may
// skip the call then.
int get_nohz_timer_target(void)
{
	int cpu = smp_processor_id();
	if (!idle_cpu(cpu))
		return cpu;
	rcu_read_lock();
	sched_domain *sd;
	for_each_domain(cpu, sd) {
		unsigned int i;
		for_each_cpu(i, sched_domain_span(sd)) {
			if (static_cast<int>(i) != cpu && !idle_cpu(static_cast<int>(i))) {
				rcu_read_unlock();
				return static_cast<int>(i);
			}
		}
	}
	rcu_read_unlock();
	return cpu;
}
task_struct *idle_task(int cpu) { return cpu_rq(cpu)->idle; }
bool single_task_running(void) { return this_rq()->nr_running == 1; }

unsigned long nr_running(void)
{
	unsigned long sum = 0;
	for (unsigned i = cpumask_first(cpu_online_mask); i < nr_cpu_ids; i = cpumask_next(i, cpu_online_mask))
		sum += cpu_rq(i)->nr_running;
	return sum;
}

unsigned long long nr_context_switches(void)
{
	unsigned long long sum = 0;
	for (unsigned i = cpumask_first(cpu_possible_mask); i < nr_cpu_ids;
	     i = cpumask_next(i, cpu_possible_mask))
		sum += cpu_rq(i)->nr_switches;
	return sum;
}

unsigned long nr_iowait(void)
{
	unsigned long sum = 0;
	for (unsigned i = cpumask_first(cpu_possible_mask); i < nr_cpu_ids;
	     i = cpumask_next(i, cpu_possible_mask))
		sum += static_cast<unsigned long>(atomic_read(&cpu_rq(i)->nr_iowait));
	return sum;
}

unsigned long nr_iowait_cpu(int cpu) { return static_cast<unsigned long>(atomic_read(&cpu_rq(cpu)->nr_iowait)); }

// This CPU's I/O waiters and load, for a frequency governor's boost.
void get_iowait_load(unsigned long *nr_waiters, unsigned long *load)
{
	rq *rq = this_rq();
	*nr_waiters = static_cast<unsigned long>(atomic_read(&rq->nr_iowait));
	*load = rq->load.weight;
}

u64 task_sched_runtime(task_struct *p)
{
	if (!p->on_cpu || !task_on_rq_queued(p))
		return p->se.sum_exec_runtime;
	rq_flags rf;
	rq *rq = task_rq_lock(p, &rf);
	if (rq->curr == p && task_on_rq_queued(p)) {
		update_rq_clock(rq);
		p->sched_class->update_curr(rq);
	}
	u64 ns = p->se.sum_exec_runtime;
	task_rq_unlock(rq, p, &rf);
	return ns;
}

// ---------------------------------------------------------------------
// Yielding.

static void do_sched_yield(void)
{
	local_irq_disable();
	rq *rq = this_rq();
	raw_spin_lock(&rq->lock);
	if (schedstat_enabled())
		rq->yld_count++;
	if (current->sched_class->yield_task)
		current->sched_class->yield_task(rq);
	preempt_disable();
	raw_spin_unlock(&rq->lock);
	local_irq_enable();
	preempt_enable_no_resched();
	schedule();
}

long __x64_sys_sched_yield(void)
{
	do_sched_yield();
	return 0;
}

void yield(void)
{
	__set_current_state(TASK_RUNNING);
	do_sched_yield();
}

int yield_to(task_struct *p, bool preempt)
{
	task_struct *curr = current;
	rq *rq, *p_rq;
	unsigned long flags;
	int yielded = 0;
	local_irq_save(flags);
	rq = this_rq();
again:
	p_rq = task_rq(p);
	if (rq->nr_running == 1 && p_rq->nr_running == 1) {
		yielded = -3;
		goto out_irq;
	}
	double_rq_lock(rq, p_rq);
	if (task_rq(p) != p_rq) {
		double_rq_unlock(rq, p_rq);
		goto again;
	}
	if (!curr->sched_class->yield_to_task || curr->sched_class != p->sched_class || task_running(p_rq, p) ||
	    p->state)
		goto out_unlock;
	yielded = curr->sched_class->yield_to_task(rq, p, preempt);
	if (yielded) {
		if (schedstat_enabled())
			rq->yld_count++;
		if (preempt && rq != p_rq)
			resched_curr(p_rq);
	}
out_unlock:
	double_rq_unlock(rq, p_rq);
out_irq:
	local_irq_restore(flags);
	if (yielded > 0)
		schedule();
	return yielded;
}
