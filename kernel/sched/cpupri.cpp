// The priority map of a root domain. Writers hold the CPU's run-queue lock;
// readers search it without locks, so a CPU's new level is set before its
// old one is cleared.
#include <korva/bug.h>
#include <korva/slab.h>
#include <korva/string.h>
#include "cpupri.h"

int convert_prio(int prio)
{
	if (prio == CPUPRI_INVALID)
		return CPUPRI_INVALID;
	if (prio == 140)
		return CPUPRI_IDLE;
	if (prio >= 100)
		return CPUPRI_NORMAL;
	return 101 - prio;
}

int cpupri_find_mask(cpupri *cp, int prio, const cpumask *allowed, cpumask *lowest_mask)
{
	int task_pri = convert_prio(prio);
	BUG_ON(task_pri >= CPUPRI_NR_PRIORITIES);
	for (int idx = 0; idx < task_pri; idx++) {
		cpupri_vec *vec = &cp->pri_to_cpu[idx];
		int skip = 0;
		if (!atomic_read(&vec->count))
			skip = 1;
		smp_rmb();
		if (skip)
			continue;
		if (!bitmap_intersects(cpumask_bits(allowed), cpumask_bits(&vec->mask), nr_cpumask_bits))
			continue;
		if (lowest_mask) {
			cpumask_and(lowest_mask, allowed, &vec->mask);
			if (cpumask_first(lowest_mask) >= nr_cpu_ids)
				continue;
		}
		return 1;
	}
	return 0;
}

void cpupri_set(cpupri *cp, int cpu, int newpri)
{
	int *currpri = &cp->cpu_to_pri[cpu];
	int oldpri = *currpri;
	newpri = convert_prio(newpri);
	BUG_ON(newpri >= CPUPRI_NR_PRIORITIES);
	if (newpri == oldpri)
		return;
	if (likely(newpri != CPUPRI_INVALID)) {
		cpupri_vec *vec = &cp->pri_to_cpu[newpri];
		cpumask_set_cpu(static_cast<unsigned>(cpu), &vec->mask);
		smp_mb();
		atomic_inc(&vec->count);
	}
	if (likely(oldpri != CPUPRI_INVALID)) {
		cpupri_vec *vec = &cp->pri_to_cpu[oldpri];
		smp_mb();
		atomic_dec(&vec->count);
		smp_mb();
		cpumask_clear_cpu(static_cast<unsigned>(cpu), &vec->mask);
	}
	*currpri = newpri;
}

int cpupri_init(cpupri *cp)
{
	memset(cp->pri_to_cpu, 0, sizeof(cp->pri_to_cpu));
	cp->cpu_to_pri = static_cast<int *>(kzalloc(sizeof(int) * nr_cpu_ids, GFP_KERNEL));
	if (!cp->cpu_to_pri)
		return -12;
	for (unsigned i = 0; i < nr_cpu_ids; i++)
		cp->cpu_to_pri[i] = CPUPRI_INVALID;
	return 0;
}

void cpupri_cleanup(cpupri *cp)
{
	kfree(cp->cpu_to_pri);
	cp->cpu_to_pri = nullptr;
}
