// Full dynticks on a running system ("nohz_full=1-3" on four CPUs): a CPU
// that runs one busy task stops its tick, a tick dependency set on it (or a
// second task) restarts the tick for as long as it stays, and the CPU
// holding the do-timer duty may not go off line.
#include <asm/processor.h>
#include <korva/clockchips.h>
#include <korva/errno.h>
#include <korva/kernel.h>
#include <korva/jiffies.h>
#include <korva/kthread.h>
#include <korva/ktest.h>
#include <korva/sched.h>
#include <korva/smp.h>
#include <korva/tick_nohz_full.h>
#include <korva/tick_sched.h>
#include <korva/timer.h>
#include <korva/string.h>
#include "../sched/sched.h"

namespace {
int spin_until_stopped(void *)
{
	while (!kthread_should_stop())
		cpu_relax();
	return 0;
}

// Waits up to ms for the CPU's tick to reach the wanted state.
// A restart is prompt in guest time, but the other CPU's wake-up can wait
// for the host to run it: the bound only has to tell "never" apart.
constexpr unsigned int RESTART_MS = 1000;

template <typename Cond> bool becomes(Cond cond, unsigned int ms)
{
	unsigned long end = jiffies + msecs_to_jiffies(ms) + 1;
	while (time_before(jiffies, end)) {
		if (cond())
			return true;
		msleep(1);
	}
	return cond();
}

bool tick_becomes(int cpu, bool stopped, unsigned int ms)
{
	return becomes([=] { return tick_nohz_tick_stopped_cpu(cpu) == stopped; }, ms);
}
} // namespace

KTEST(tick_nohz_full, busy_cpu_stops_its_tick_until_a_dependency)
{
	constexpr int cpu = 2;
	if (!tick_nohz_full_cpu(cpu) || !cpu_online(cpu)) {
		KTEST_INFO("CPU %d is not a full-dynticks CPU on this boot\n", cpu);
		return;
	}
	KEXPECT_FALSE(tick_nohz_full_cpu(0));
	task_struct *t = kthread_create_on_cpu(spin_until_stopped, nullptr, cpu, "nohz_spin/%u");
	KASSERT_FALSE(IS_ERR(t));
	wake_up_process(t);
	KEXPECT_TRUE(tick_becomes(cpu, true, 2000));
	// A dependency of that CPU restarts its tick at once. The perf bit is
	// one that nothing else on this boot sets or clears.
	tick_nohz_dep_set_cpu(cpu, TICK_DEP_BIT_PERF_EVENTS);
	KEXPECT_TRUE(tick_becomes(cpu, false, RESTART_MS));
	msleep(40);
	KEXPECT_FALSE(tick_nohz_tick_stopped_cpu(cpu));
	// Cleared, the bit kicks nobody: the running tick's next interrupt
	// exit finds nothing that needs it and stops it.
	tick_nohz_dep_clear_cpu(cpu, TICK_DEP_BIT_PERF_EVENTS);
	KEXPECT_TRUE(tick_becomes(cpu, true, 500));
	// A second task on that CPU is the scheduler's dependency. The wake-up
	// is queued to that CPU, and the tick may still be running from the new
	// thread's first, brief stay there: wait for the dependency itself.
	task_struct *t2 = kthread_create_on_cpu(spin_until_stopped, nullptr, cpu, "nohz_spin2/%u");
	KASSERT_FALSE(IS_ERR(t2));
	wake_up_process(t2);
	KEXPECT_TRUE(becomes([=] { return tick_get_tick_sched(cpu)->tick_dep_mask & TICK_DEP_MASK_SCHED; },
			     RESTART_MS));
	KEXPECT_TRUE(tick_becomes(cpu, false, RESTART_MS));
	kthread_stop(t2);
	KEXPECT_TRUE(tick_becomes(cpu, true, 500));
	// A global dependency keeps the tick running as well.
	tick_nohz_dep_set(TICK_DEP_BIT_CLOCK_UNSTABLE);
	KEXPECT_TRUE(tick_becomes(cpu, false, RESTART_MS));
	msleep(20);
	KEXPECT_FALSE(tick_nohz_tick_stopped_cpu(cpu));
	tick_nohz_dep_clear(TICK_DEP_BIT_CLOCK_UNSTABLE);
	kthread_stop(t);
}

KTEST(tick_nohz_full, do_timer_cpu_stays_online)
{
	if (!tick_nohz_full_enabled()) {
		KTEST_INFO("full dynticks not running on this boot\n");
		return;
	}
	int duty = READ_ONCE(tick_do_timer_cpu);
	KTEST_INFO("do-timer CPU %d\n", duty);
	if (duty >= 0)
		KEXPECT_EQ(tick_nohz_cpu_down(static_cast<unsigned int>(duty)), -EBUSY);
	KEXPECT_EQ(tick_nohz_cpu_down(static_cast<unsigned int>(duty + 1)), 0);
}

KTEST(tick_nohz_full, first_dependency_in_check_order)
{
	static const struct {
		int val, first;
	} cases[] = {
		{0, 0},
		{TICK_DEP_MASK_POSIX_TIMER | TICK_DEP_MASK_SCHED, TICK_DEP_MASK_POSIX_TIMER},
		{TICK_DEP_MASK_SCHED | TICK_DEP_MASK_PERF_EVENTS, TICK_DEP_MASK_PERF_EVENTS},
		{TICK_DEP_MASK_CLOCK_UNSTABLE, TICK_DEP_MASK_CLOCK_UNSTABLE},
		{0xF, TICK_DEP_MASK_POSIX_TIMER},
	};
	for (auto &c : cases)
		KEXPECT_EQ(tick_dep_first_bit_mask(c.val), c.first);
}

// Two fair tasks need the tick for time slices; a real-time task queued
// with them hid that until it left, and its leaving must bring the need
// back. Stand-in tasks on an idle full-dynticks CPU's queue, added and
// taken away under its lock, so that the CPU never runs them.
KTEST(tick_nohz_full, fair_tasks_left_by_a_realtime_one_need_the_tick)
{
	constexpr int cpu = 3;
	if (!tick_nohz_full_cpu(cpu) || !cpu_online(cpu)) {
		KTEST_INFO("CPU %d is not a full-dynticks CPU on this boot\n", cpu);
		return;
	}
	static task_struct fair[2], fifo;
	task_struct *const all[] = {&fair[0], &fair[1], &fifo};
	for (task_struct *p : all) {
		memset(p, 0, sizeof(*p));
		p->state = TASK_RUNNING;
		int prio = p == &fifo ? MAX_RT_PRIO - 2 : NICE_TO_PRIO(19);
		p->prio = p->static_prio = p->normal_prio = prio;
		raw_spin_lock_init(&p->pi_lock);
		sched_stand_in_init(p);
		cpumask_clear(&p->cpus_mask);
		cpumask_set_cpu(cpu, &p->cpus_mask);
		p->nr_cpus_allowed = 1;
		__set_task_cpu(p, cpu);
	}
	const int *dep = &tick_get_tick_sched(cpu)->tick_dep_mask;
	rq *rq = cpu_rq(cpu);
	raw_spin_lock_irq(&rq->lock);
	update_rq_clock(rq);
	activate_task(rq, &fair[0], ENQUEUE_NOCLOCK);
	activate_task(rq, &fifo, ENQUEUE_NOCLOCK);
	bool hidden = !(*dep & TICK_DEP_MASK_SCHED);
	activate_task(rq, &fair[1], ENQUEUE_NOCLOCK);
	deactivate_task(rq, &fifo, DEQUEUE_NOCLOCK);
	bool needed = *dep & TICK_DEP_MASK_SCHED;
	deactivate_task(rq, &fair[1], DEQUEUE_NOCLOCK);
	bool released = !(*dep & TICK_DEP_MASK_SCHED);
	deactivate_task(rq, &fair[0], DEQUEUE_NOCLOCK);
	raw_spin_unlock_irq(&rq->lock);
	KEXPECT_TRUE(hidden);
	KEXPECT_TRUE(needed);
	KEXPECT_TRUE(released);
}
