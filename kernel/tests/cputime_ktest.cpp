// Charging CPU time: tick samples by what was interrupted, and the batching
// of measured time on a CPU without a tick.
#include <korva/irqflags.h>
#include <korva/jiffies.h>
#include <korva/kernel_stat.h>
#include <korva/ktest.h>
#include <korva/sched_clock.h>
#include <korva/slab.h>
#include "../sched/sched.h"

// One tick from hard-interrupt context; returns the growth of each counter.
static void tick_delta(task_struct *p, int user_tick, int extra_irq_bits, u64 delta[NR_STATS])
{
	unsigned long flags;
	local_irq_save(flags);
	u64 before[NR_STATS];
	for (int i = 0; i < NR_STATS; i++)
		before[i] = kcpustat_this_cpu->cpustat[i];
	__preempt_count_add(HARDIRQ_OFFSET + extra_irq_bits);
	account_process_tick(p, user_tick);
	__preempt_count_sub(HARDIRQ_OFFSET + extra_irq_bits);
	for (int i = 0; i < NR_STATS; i++)
		delta[i] = kcpustat_this_cpu->cpustat[i] - before[i];
	local_irq_restore(flags);
}

KTEST(cputime, tick_samples_go_by_context)
{
	auto *t = static_cast<task_struct *>(kzalloc(sizeof(task_struct), GFP_KERNEL));
	KASSERT_TRUE(t);
	t->static_prio = NICE_TO_PRIO(0);
	struct {
		const char *what;
		int nice, user_tick, idle, extra_irq_bits;
		cpu_usage_stat index;
		bool user;
	} cases[] = {
		{"user tick", 0, 1, 0, 0, CPUTIME_USER, true},
		{"niced user tick", 5, 1, 0, 0, CPUTIME_NICE, true},
		{"kernel tick", 0, 0, 0, 0, CPUTIME_SYSTEM, false},
		{"tick inside another hard interrupt", 0, 0, 0, HARDIRQ_OFFSET, CPUTIME_IRQ, false},
		{"idle task, only the tick's interrupt", 0, 0, 1, 0, CPUTIME_IDLE, false},
		{"idle task inside another interrupt", 0, 0, 1, HARDIRQ_OFFSET, CPUTIME_IRQ, false},
	};
	for (auto &c : cases) {
		t->static_prio = NICE_TO_PRIO(c.nice);
		u64 d[NR_STATS];
		preempt_disable(); // stay on the CPU whose idle task this is
		task_struct *p = c.idle ? this_rq()->idle : t;
		u64 ut = p->utime, st = p->stime;
		tick_delta(p, c.user_tick, c.extra_irq_bits, d);
		preempt_enable();
		for (int i = 0; i < NR_STATS; i++) {
			u64 want = i == c.index ? TICK_NSEC : 0;
			if (d[i] != want)
				ktest_printf("%s: counter %d grew by %llu\n", c.what, i, static_cast<unsigned long long>(d[i]));
			KEXPECT_EQ(d[i], want);
		}
		if (c.index != CPUTIME_IDLE) {
			KEXPECT_EQ(p->utime - ut, c.user ? TICK_NSEC : 0);
			KEXPECT_EQ(p->stime - st, c.user ? 0 : TICK_NSEC);
		}
	}
	// Idle ticks of the tickless idle code.
	unsigned long flags;
	local_irq_save(flags);
	u64 d0 = kcpustat_this_cpu->cpustat[CPUTIME_IDLE];
	account_idle_ticks(3);
	u64 d1 = kcpustat_this_cpu->cpustat[CPUTIME_IDLE];
	local_irq_restore(flags);
	KEXPECT_EQ(d1 - d0, 3 * TICK_NSEC);
	kfree(t);
}

KTEST(cputime, vtime_charges_whole_ticks)
{
	auto *t = static_cast<task_struct *>(kzalloc(sizeof(task_struct), GFP_KERNEL));
	KASSERT_TRUE(t);
	t->static_prio = NICE_TO_PRIO(0);
	constexpr u64 MS = NSEC_PER_MSEC;
	unsigned long flags;
	local_irq_save(flags);
	// 2 ms in user mode: measured, not charged at the return to the kernel.
	// A host that stalls the guest between the two clock reads can stretch
	// them past a tick: such a round is run again.
	for (int round = 0; round < 5; round++) {
		t->utime = 0;
		t->vtime.utime = 0;
		t->vtime.state = VTIME_USER;
		t->vtime.starttime = sched_clock() - 2 * MS;
		u64 from = t->vtime.starttime;
		vtime_user_exit(t);
		if (sched_clock() - from < TICK_NSEC)
			break;
	}
	KEXPECT_EQ(t->utime, 0ull);
	KEXPECT_GE(t->vtime.utime, 2 * MS);
	KEXPECT_EQ(t->vtime.state, VTIME_SYS);
	// Another 2.5 ms brings it past a tick: all of it is charged.
	u64 measured = t->vtime.utime;
	t->vtime.state = VTIME_USER;
	t->vtime.starttime = sched_clock() - 5 * MS / 2;
	vtime_user_exit(t);
	KEXPECT_GE(t->utime, measured + 5 * MS / 2);
	KEXPECT_EQ(t->vtime.utime, 0ull);
	// A clock behind the start counts nothing.
	t->vtime.state = VTIME_SYS;
	t->vtime.starttime = sched_clock() + 1000 * MS;
	u64 st = t->vtime.stime;
	vtime_user_enter(t);
	KEXPECT_EQ(t->vtime.stime, st);
	KEXPECT_EQ(t->vtime.state, VTIME_USER);
	local_irq_restore(flags);
	kfree(t);
}
