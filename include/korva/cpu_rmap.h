#pragma once
// Processor affinity reverse map: for every processor, the nearest of a
// set of objects (a device's queues, say) by the objects' affinities.
#include <korva/cpumask.h>
#include <korva/gfp.h>
#include <korva/kref.h>
#include <korva/types.h>

constexpr u16 CPU_RMAP_DIST_INF = 0xffff;

struct cpu_rmap {
	kref refcount;
	u16 size, used;
	void **obj;
	struct {
		u16 index;
		u16 dist;
	} near[];
};

cpu_rmap *alloc_cpu_rmap(unsigned int size, gfp_t flags);
int cpu_rmap_put(cpu_rmap *rmap);
int cpu_rmap_add(cpu_rmap *rmap, void *obj);
int cpu_rmap_update(cpu_rmap *rmap, u16 index, const cpumask *affinity);

// Interrupts as objects: each keeps its entry current through its affinity
// notifier; the teardown unregisters them and drops the caller's reference.
int irq_cpu_rmap_add(cpu_rmap *rmap, int irq);
void free_irq_cpu_rmap(cpu_rmap *rmap);

inline u16 cpu_rmap_lookup_index(const cpu_rmap *rmap, unsigned int cpu) { return rmap->near[cpu].index; }
inline void *cpu_rmap_lookup_obj(const cpu_rmap *rmap, unsigned int cpu)
{
	return rmap->obj[rmap->near[cpu].index];
}
