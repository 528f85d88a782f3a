#pragma once
// A root domain's map from priority level to the CPUs running at that
// level: level 0 idle, 1 no real-time task, 101 - p for real-time
// priority p. A real-time task looks for CPUs at levels below its own.
#include <korva/atomic.h>
#include <korva/cpumask.h>

constexpr int CPUPRI_NR_PRIORITIES = 102;
constexpr int CPUPRI_INVALID = -1;
constexpr int CPUPRI_IDLE = 0;
constexpr int CPUPRI_NORMAL = 1;

struct cpupri_vec {
	atomic_t count;
	cpumask mask;
};

struct cpupri {
	cpupri_vec pri_to_cpu[CPUPRI_NR_PRIORITIES];
	int *cpu_to_pri;
};

int convert_prio(int prio);
int cpupri_init(cpupri *cp);
void cpupri_cleanup(cpupri *cp);
void cpupri_set(cpupri *cp, int cpu, int prio);
// The CPUs of the lowest level below prio's that allowed shares.
int cpupri_find_mask(cpupri *cp, int prio, const cpumask *allowed, cpumask *lowest_mask);
