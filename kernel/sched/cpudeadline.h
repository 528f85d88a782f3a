#pragma once
// A root domain's map of where a deadline task would preempt: a max-heap of
// the CPUs' earliest deadlines (slot 0 is the CPU whose earliest deadline is
// the latest) and the CPUs that run no deadline task at all.
#include <korva/cpumask.h>
#include <korva/spinlock.h>

struct task_struct;

struct cpudl_item {
	u64 dl;
	int cpu;
	int idx;
};

struct cpudl {
	raw_spinlock_t lock;
	int size;
	cpumask free_cpus;
	cpudl_item *elements;
};

int cpudl_init(cpudl *cp);
void cpudl_cleanup(cpudl *cp);
void cpudl_set(cpudl *cp, int cpu, u64 dl);
void cpudl_clear(cpudl *cp, int cpu);
void cpudl_set_freecpu(cpudl *cp, int cpu);
void cpudl_clear_freecpu(cpudl *cp, int cpu);
// The heap answer for a task of deadline dl allowed on allowed.
int cpudl_find_mask(cpudl *cp, const cpumask *allowed, u64 dl, cpumask *later_mask);
int cpudl_find(cpudl *cp, task_struct *p, cpumask *later_mask);
inline int cpudl_maximum(cpudl *cp) { return cp->elements[0].cpu; }
