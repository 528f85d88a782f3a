#pragma once
// Shared by the fair class's placement and balancing files: the load and
// capacity readings of a CPU.
#include <asm/smp.h>
#include <korva/sched_clock.h>
#include "sched.h"

inline unsigned long weighted_cpuload(rq *rq) { return READ_ONCE(rq->cfs.avg.runnable_load_avg); }
inline unsigned long capacity_of(int cpu) { return cpu_rq(cpu)->cpu_capacity; }
inline unsigned long capacity_orig_of(int cpu) { return cpu_rq(cpu)->cpu_capacity_orig; }
inline unsigned long task_util(task_struct *p) { return READ_ONCE(p->se.avg.util_avg); }
// A task's load as seen from the top of the CPU: its share of each
// group's share on the way up.
unsigned long task_h_load(task_struct *p);

unsigned long source_load(int cpu, int type);
unsigned long target_load(int cpu, int type);
unsigned long cpu_avg_load_per_task(int cpu);
unsigned long cpu_util(int cpu);
