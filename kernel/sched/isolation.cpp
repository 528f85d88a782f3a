// CPU isolation: "isolcpus=" and "nohz_full=" take CPUs away from kinds of
// housekeeping work; the queries below tell the rest of the kernel where
// that work may run.
#include <korva/atomic.h>
#include <korva/bug.h>
#include <korva/init.h>
#include <korva/percpu_alloc.h>
#include <korva/printk.h>
#include <korva/sched/isolation.h>
#include <korva/smp.h>
#include <korva/tick_nohz_full.h>
#include <korva/tick_sched.h>
#include <korva/workqueue.h>
#include "sched.h"

bool housekeeping_overriden;
unsigned int housekeeping_flags;
static cpumask housekeeping_mask;

const cpumask *housekeeping_cpumask(int flags)
{
	if (housekeeping_overriden && (housekeeping_flags & static_cast<unsigned>(flags)))
		return &housekeeping_mask;
	return cpu_possible_mask;
}

bool housekeeping_test_cpu(int cpu, int flags)
{
	if (housekeeping_overriden && (housekeeping_flags & static_cast<unsigned>(flags)))
		return cpumask_test_cpu(static_cast<unsigned>(cpu), &housekeeping_mask);
	return true;
}

int housekeeping_any_cpu(int flags)
{
	if (housekeeping_overriden && (housekeeping_flags & static_cast<unsigned>(flags)))
		return static_cast<int>(cpumask_next_and(-1, &housekeeping_mask, cpu_online_mask));
	return smp_processor_id();
}

void housekeeping_affine(task_struct *t, int flags)
{
	if (housekeeping_overriden && (housekeeping_flags & static_cast<unsigned>(flags)))
		set_cpus_allowed_ptr(t, &housekeeping_mask);
}

// The remote tick: a full-dynticks CPU whose tick is stopped still has its
// running task ticked once a second, from a housekeeping CPU.
namespace {
enum { TICK_SCHED_REMOTE_OFFLINE, TICK_SCHED_REMOTE_OFFLINING, TICK_SCHED_REMOTE_RUNNING };

struct tick_work {
	int cpu;
	atomic_t state;
	delayed_work work;
};

tick_work *tick_work_cpu;

void sched_tick_remote(work_struct *work)
{
	tick_work *twork = container_of(to_delayed_work(work), tick_work, work);
	int cpu = twork->cpu;
	rq *rq = cpu_rq(cpu);
	if (!idle_cpu(cpu) && tick_nohz_tick_stopped_cpu(cpu)) {
		unsigned long flags;
		raw_spin_lock_irqsave(&rq->lock, flags);
		task_struct *curr = rq->curr;
		if (!is_idle_task(curr) && cpu_online(static_cast<unsigned int>(cpu))) {
			update_rq_clock(rq);
			u64 delta = rq_clock_task(rq) - curr->se.exec_start;
			// The remote tick fell behind.
			WARN_ON_ONCE(static_cast<s64>(delta) > 3000000000ll);
			curr->sched_class->task_tick(rq, curr, 0);
		}
		raw_spin_unlock_irqrestore(&rq->lock, flags);
	}
	// Going off line (1) becomes off line (0) and the work stops.
	int os = atomic_fetch_add_unless(&twork->state, -1, TICK_SCHED_REMOTE_RUNNING);
	WARN_ON_ONCE(os == TICK_SCHED_REMOTE_OFFLINE);
	if (os == TICK_SCHED_REMOTE_RUNNING)
		queue_delayed_work(system_unbound_wq, &twork->work, HZ);
}
} // namespace

void sched_tick_start(int cpu)
{
	if (housekeeping_test_cpu(cpu, HK_FLAG_TICK))
		return;
	if (WARN_ON_ONCE(!tick_work_cpu))
		return;
	tick_work *twork = per_cpu_ptr(tick_work_cpu, static_cast<unsigned int>(cpu));
	int os = atomic_xchg(&twork->state, TICK_SCHED_REMOTE_RUNNING);
	WARN_ON_ONCE(os == TICK_SCHED_REMOTE_RUNNING);
	if (os == TICK_SCHED_REMOTE_OFFLINE) {
		twork->cpu = cpu;
		INIT_DELAYED_WORK(&twork->work, sched_tick_remote);
		queue_delayed_work(system_unbound_wq, &twork->work, HZ);
	}
}

void sched_tick_stop(int cpu)
{
	if (housekeeping_test_cpu(cpu, HK_FLAG_TICK))
		return;
	if (WARN_ON_ONCE(!tick_work_cpu))
		return;
	tick_work *twork = per_cpu_ptr(tick_work_cpu, static_cast<unsigned int>(cpu));
	// The pending work sees this and stops by itself.
	int os = atomic_xchg(&twork->state, TICK_SCHED_REMOTE_OFFLINING);
	WARN_ON_ONCE(os != TICK_SCHED_REMOTE_RUNNING);
}

int __init sched_tick_offload_init(void)
{
	tick_work_cpu = alloc_percpu<tick_work>();
	BUG_ON(!tick_work_cpu);
	return 0;
}

void __init housekeeping_init(void)
{
	if (!housekeeping_flags)
		return;
	housekeeping_overriden = true;
	if (housekeeping_flags & HK_FLAG_TICK)
		sched_tick_offload_init();
	WARN_ON_ONCE(cpumask_empty(&housekeeping_mask));
}

static cpumask housekeeping_staging;

static int __init housekeeping_setup(const char *str, unsigned int flags)
{
	cpumask *non_housekeeping = &housekeeping_staging;
	cpumask_clear(non_housekeeping);
	if (cpulist_parse(str, non_housekeeping) < 0 ||
	    cpumask_next(static_cast<int>(nr_cpu_ids) - 1, non_housekeeping) < nr_cpumask_bits) {
		pr_warn("Housekeeping: nohz_full= or isolcpus= incorrect CPU range\n");
		return 0;
	}
	if (!housekeeping_flags) {
		bitmap_andnot(cpumask_bits(&housekeeping_mask), cpumask_bits(cpu_possible_mask),
			      cpumask_bits(non_housekeeping), nr_cpumask_bits);
		if (cpumask_empty(&housekeeping_mask))
			cpumask_set_cpu(static_cast<unsigned>(smp_processor_id()), &housekeeping_mask);
	} else {
		static cpumask tmp;
		bitmap_andnot(cpumask_bits(&tmp), cpumask_bits(cpu_possible_mask), cpumask_bits(non_housekeeping),
			      nr_cpumask_bits);
		if (!cpumask_equal(&tmp, &housekeeping_mask)) {
			pr_warn("Housekeeping: nohz_full= must match isolcpus=\n");
			return 0;
		}
	}
	if ((flags & HK_FLAG_TICK) && !(housekeeping_flags & HK_FLAG_TICK))
		tick_nohz_full_setup(non_housekeeping);
	housekeeping_flags |= flags;
	return 1;
}

static int __init housekeeping_nohz_full_setup(char *str)
{
	return housekeeping_setup(str, HK_FLAG_TICK | HK_FLAG_WQ | HK_FLAG_TIMER | HK_FLAG_RCU | HK_FLAG_MISC);
}
__setup("nohz_full=", housekeeping_nohz_full_setup);

static inline bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

int __init housekeeping_isolcpus_setup(char *str)
{
	unsigned int flags = 0;
	while (is_alpha(*str)) {
		if (!strncmp(str, "nohz,", 5)) {
			str += 5;
			flags |= HK_FLAG_TICK;
			continue;
		}
		if (!strncmp(str, "domain,", 7)) {
			str += 7;
			flags |= HK_FLAG_DOMAIN;
			continue;
		}
		pr_warn("isolcpus: Error, unknown flag\n");
		return 0;
	}
	if (!flags)
		flags |= HK_FLAG_DOMAIN;
	return housekeeping_setup(str, flags);
}
__setup("isolcpus=", housekeeping_isolcpus_setup);

// For tests: forget what the command line set.
void housekeeping_reset_for_test(void)
{
	housekeeping_overriden = false;
	housekeeping_flags = 0;
	cpumask_clear(&housekeeping_mask);
}
