#pragma once
// CPU time per processor, split by what the processor was doing, and the
// charging of tasks' user and system time.
#include <korva/percpu.h>
#include <korva/sched/cputime_types.h>
#include <korva/types.h>

struct task_struct;

enum cpu_usage_stat : int {
	CPUTIME_USER,
	CPUTIME_NICE,
	CPUTIME_SYSTEM,
	CPUTIME_SOFTIRQ,
	CPUTIME_IRQ,
	CPUTIME_IDLE,
	CPUTIME_IOWAIT,
	CPUTIME_STEAL,
	CPUTIME_GUEST,
	CPUTIME_GUEST_NICE,
	NR_STATS,
};

struct kernel_cpustat {
	u64 cpustat[NR_STATS];
};
static_assert(sizeof(kernel_cpustat) == 80);

DECLARE_PER_CPU(kernel_cpustat, kernel_cpustat);
#define kcpustat_this_cpu this_cpu_ptr(&kernel_cpustat)
#define kcpustat_cpu(cpu) per_cpu(kernel_cpustat, (cpu))

void account_process_tick(task_struct *p, int user_tick);
void account_idle_ticks(unsigned long ticks);
void account_user_time(task_struct *p, u64 cputime);
void account_guest_time(task_struct *p, u64 cputime);
void account_system_time(task_struct *p, int hardirq_offset, u64 cputime);
void account_system_index_time(task_struct *p, u64 cputime, cpu_usage_stat index);
void account_steal_time(u64 cputime);
void account_idle_time(u64 cputime);

void vtime_user_enter(task_struct *tsk);
void vtime_user_exit(task_struct *tsk);
void vtime_guest_enter(task_struct *tsk);
void vtime_guest_exit(task_struct *tsk);
void vtime_account_system(task_struct *tsk);
void vtime_common_task_switch(task_struct *prev);
void vtime_init_idle(task_struct *tsk, int cpu);
bool vtime_accounting_cpu_enabled(void);

void task_cputime(task_struct *t, u64 *utime, u64 *stime);
u64 task_gtime(task_struct *t);
void task_cputime_adjusted(task_struct *p, u64 *ut, u64 *st);
void cputime_adjust(struct task_cputime *curr, prev_cputime *prev, u64 *ut, u64 *st);
u64 scale_stime(u64 stime, u64 rtime, u64 total);
void prev_cputime_init(prev_cputime *prev);
