#pragma once
// Full dynticks: CPUs that run one busy task without the periodic tick for
// as long as nothing depends on it.
#include <korva/cpumask.h>
#include <korva/ktime.h>

struct rq;
struct task_struct;
struct tick_sched;

enum tick_dep_bits {
	TICK_DEP_BIT_POSIX_TIMER = 0,
	TICK_DEP_BIT_PERF_EVENTS = 1,
	TICK_DEP_BIT_SCHED = 2,
	TICK_DEP_BIT_CLOCK_UNSTABLE = 3,
};
constexpr int TICK_DEP_MASK_NONE = 0;
constexpr int TICK_DEP_MASK_POSIX_TIMER = 1 << TICK_DEP_BIT_POSIX_TIMER;
constexpr int TICK_DEP_MASK_PERF_EVENTS = 1 << TICK_DEP_BIT_PERF_EVENTS;
constexpr int TICK_DEP_MASK_SCHED = 1 << TICK_DEP_BIT_SCHED;
constexpr int TICK_DEP_MASK_CLOCK_UNSTABLE = 1 << TICK_DEP_BIT_CLOCK_UNSTABLE;
static_assert(TICK_DEP_MASK_CLOCK_UNSTABLE == 0x8);

extern cpumask tick_nohz_full_mask;
extern bool tick_nohz_full_running;

bool tick_nohz_full_enabled(void);
bool tick_nohz_full_cpu(int cpu);
void tick_nohz_full_setup(cpumask *cpumask);
void tick_nohz_init(void);
void tick_nohz_dep_set(tick_dep_bits bit);
void tick_nohz_dep_clear(tick_dep_bits bit);
void tick_nohz_dep_set_cpu(int cpu, tick_dep_bits bit);
void tick_nohz_dep_clear_cpu(int cpu, tick_dep_bits bit);
void tick_nohz_dep_set_task(task_struct *tsk, tick_dep_bits bit);
void tick_nohz_dep_clear_task(task_struct *tsk, tick_dep_bits bit);
void tick_nohz_full_kick(void);
void tick_nohz_full_kick_cpu(int cpu);
void __tick_nohz_task_switch(void);
// After every context switch (interrupts off): the incoming task may
// depend on the tick of a full-dynticks CPU.
inline void tick_nohz_task_switch(void)
{
	if (tick_nohz_full_running && tick_nohz_full_enabled())
		__tick_nohz_task_switch();
}
// On every change of a run queue's task count: a full-dynticks CPU keeps
// its tick while the scheduler must share it between tasks.
void __sched_update_tick_dependency(rq *rq);
inline void sched_update_tick_dependency(rq *rq)
{
	if (tick_nohz_full_running)
		__sched_update_tick_dependency(rq);
}
int tick_nohz_cpu_down(unsigned int cpu);
// The dependency bits as the re-evaluation checks them: the first set bit
// in the order POSIX timer, perf events, sched, clock unstable; 0 if none.
int tick_dep_first_bit_mask(int val);
