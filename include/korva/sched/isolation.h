#pragma once
// CPU isolation: which CPUs keep each kind of kernel housekeeping work.
// Fixed at boot by "isolcpus=" and "nohz_full="; queries answer "every
// CPU" while nothing was restricted.
#include <korva/cpumask.h>

struct task_struct;

constexpr int HK_FLAG_TIMER = 0x01, HK_FLAG_RCU = 0x02, HK_FLAG_MISC = 0x04, HK_FLAG_SCHED = 0x08;
constexpr int HK_FLAG_TICK = 0x10, HK_FLAG_DOMAIN = 0x20, HK_FLAG_WQ = 0x40;

extern bool housekeeping_overriden;
extern unsigned int housekeeping_flags;

const cpumask *housekeeping_cpumask(int flags);
bool housekeeping_test_cpu(int cpu, int flags);
int housekeeping_any_cpu(int flags);
void housekeeping_affine(task_struct *t, int flags);
void housekeeping_init(void);

// The remote tick of the full-dynticks CPUs (one per second from a
// housekeeping CPU while their own tick is stopped).
int sched_tick_offload_init(void);
void sched_tick_start(int cpu);
void sched_tick_stop(int cpu);
