// The deadline heap of a root domain. Written under its raw lock with
// interrupts off; cpudl_find reads it without the lock.
#include <korva/bug.h>
#include <korva/slab.h>
#include <korva/string.h>
#include "cpudeadline.h"

static inline bool dl_before(u64 a, u64 b) { return static_cast<s64>(a - b) < 0; }
static inline int parent(int i) { return (i - 1) >> 1; }
static inline int left_child(int i) { return (i << 1) + 1; }
static inline int right_child(int i) { return (i << 1) + 2; }

static void cpudl_heapify_down(cpudl *cp, int idx)
{
	int orig_cpu = cp->elements[idx].cpu;
	u64 orig_dl = cp->elements[idx].dl;
	if (left_child(idx) >= cp->size)
		return;
	for (;;) {
		int l = left_child(idx), r = right_child(idx), largest = idx;
		u64 largest_dl = orig_dl;
		if (l < cp->size && dl_before(orig_dl, cp->elements[l].dl)) {
			largest = l;
			largest_dl = cp->elements[l].dl;
		}
		if (r < cp->size && dl_before(largest_dl, cp->elements[r].dl))
			largest = r;
		if (largest == idx)
			break;
		cp->elements[idx].cpu = cp->elements[largest].cpu;
		cp->elements[idx].dl = cp->elements[largest].dl;
		cp->elements[cp->elements[idx].cpu].idx = idx;
		idx = largest;
	}
	cp->elements[idx].cpu = orig_cpu;
	cp->elements[idx].dl = orig_dl;
	cp->elements[orig_cpu].idx = idx;
}

static void cpudl_heapify_up(cpudl *cp, int idx)
{
	int orig_cpu = cp->elements[idx].cpu;
	u64 orig_dl = cp->elements[idx].dl;
	while (idx != 0) {
		int p = parent(idx);
		if (dl_before(orig_dl, cp->elements[p].dl))
			break;
		cp->elements[idx].cpu = cp->elements[p].cpu;
		cp->elements[idx].dl = cp->elements[p].dl;
		cp->elements[cp->elements[idx].cpu].idx = idx;
		idx = p;
	}
	cp->elements[idx].cpu = orig_cpu;
	cp->elements[idx].dl = orig_dl;
	cp->elements[orig_cpu].idx = idx;
}

static void cpudl_heapify(cpudl *cp, int idx)
{
	if (idx > 0 && dl_before(cp->elements[parent(idx)].dl, cp->elements[idx].dl))
		cpudl_heapify_up(cp, idx);
	else
		cpudl_heapify_down(cp, idx);
}

int cpudl_find_mask(cpudl *cp, const cpumask *allowed, u64 dl, cpumask *later_mask)
{
	if (later_mask && cpumask_and(later_mask, &cp->free_cpus, allowed))
		return 1;
	int best_cpu = READ_ONCE(cp->elements[0].cpu);
	if (READ_ONCE(cp->size) <= 0 || best_cpu < 0)
		return 0;
	u64 max_dl = READ_ONCE(cp->elements[0].dl);
	if (cpumask_test_cpu(static_cast<unsigned>(best_cpu), allowed) && dl_before(dl, max_dl)) {
		if (later_mask) {
			cpumask_clear(later_mask);
			cpumask_set_cpu(static_cast<unsigned>(best_cpu), later_mask);
		}
		return 1;
	}
	return 0;
}

void cpudl_clear(cpudl *cp, int cpu)
{
	WARN_ON(cpu < 0 || static_cast<unsigned>(cpu) >= nr_cpu_ids);
	unsigned long flags;
	raw_spin_lock_irqsave(&cp->lock, flags);
	int old_idx = cp->elements[cpu].idx;
	if (old_idx != -1) {
		int new_cpu = cp->elements[cp->size - 1].cpu;
		cp->elements[old_idx].dl = cp->elements[cp->size - 1].dl;
		cp->elements[old_idx].cpu = new_cpu;
		cp->size--;
		cp->elements[new_cpu].idx = old_idx;
		cp->elements[cpu].idx = -1;
		if (old_idx < cp->size)
			cpudl_heapify(cp, old_idx);
		cpumask_set_cpu(static_cast<unsigned>(cpu), &cp->free_cpus);
	}
	raw_spin_unlock_irqrestore(&cp->lock, flags);
}

void cpudl_set(cpudl *cp, int cpu, u64 dl)
{
	WARN_ON(cpu < 0 || static_cast<unsigned>(cpu) >= nr_cpu_ids);
	unsigned long flags;
	raw_spin_lock_irqsave(&cp->lock, flags);
	int old_idx = cp->elements[cpu].idx;
	if (old_idx == -1) {
		int new_idx = cp->size++;
		cp->elements[new_idx].dl = dl;
		cp->elements[new_idx].cpu = cpu;
		cp->elements[cpu].idx = new_idx;
		cpudl_heapify_up(cp, new_idx);
		cpumask_clear_cpu(static_cast<unsigned>(cpu), &cp->free_cpus);
	} else {
		cp->elements[old_idx].dl = dl;
		cpudl_heapify(cp, old_idx);
	}
	raw_spin_unlock_irqrestore(&cp->lock, flags);
}

void cpudl_set_freecpu(cpudl *cp, int cpu) { cpumask_set_cpu(static_cast<unsigned>(cpu), &cp->free_cpus); }
void cpudl_clear_freecpu(cpudl *cp, int cpu) { cpumask_clear_cpu(static_cast<unsigned>(cpu), &cp->free_cpus); }

int cpudl_init(cpudl *cp)
{
	memset(cp, 0, sizeof(*cp));
	raw_spin_lock_init(&cp->lock);
	cp->size = 0;
	cp->elements = static_cast<cpudl_item *>(kzalloc(sizeof(cpudl_item) * nr_cpu_ids, GFP_KERNEL));
	if (!cp->elements)
		return -12;
	cpumask_clear(&cp->free_cpus);
	for (unsigned i = 0; i < nr_cpu_ids; i++)
		cp->elements[i].idx = -1;
	return 0;
}

void cpudl_cleanup(cpudl *cp)
{
	kfree(cp->elements);
	cp->elements = nullptr;
}
