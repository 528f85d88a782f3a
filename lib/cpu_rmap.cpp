// Reverse map from processors to the nearest object: distance 0 on the
// object's own processors, 1 through a hyper-thread sibling, 2 within the
// package, 3 within the memory node.
#include <asm/smp.h>
#include <korva/bug.h>
#include <korva/cpu_rmap.h>
#include <korva/nodemask.h>
#include <korva/slab.h>

cpu_rmap *alloc_cpu_rmap(unsigned int size, gfp_t flags)
{
	if (size > 0xffff)
		return nullptr;
	// One block: header, a near record per possible CPU, then the objects.
	size_t obj_offset = sizeof(cpu_rmap) + nr_cpu_ids * sizeof(cpu_rmap::near[0]);
	obj_offset = (obj_offset + alignof(void *) - 1) & ~(alignof(void *) - 1);
	auto *rmap = static_cast<cpu_rmap *>(kzalloc(obj_offset + size * sizeof(void *), flags));
	if (!rmap)
		return nullptr;
	kref_init(&rmap->refcount);
	rmap->obj = reinterpret_cast<void **>(reinterpret_cast<char *>(rmap) + obj_offset);
	// Even CPUs not on line yet get some object.
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		rmap->near[cpu].index = static_cast<u16>(size ? cpu % size : 0);
		rmap->near[cpu].dist = CPU_RMAP_DIST_INF;
	}
	rmap->size = static_cast<u16>(size);
	return rmap;
}

static void cpu_rmap_release(kref *ref) { kfree(container_of(ref, cpu_rmap, refcount)); }

int cpu_rmap_put(cpu_rmap *rmap) { return kref_put(&rmap->refcount, cpu_rmap_release); }

int cpu_rmap_add(cpu_rmap *rmap, void *obj)
{
	BUG_ON(rmap->used >= rmap->size);
	u16 index = rmap->used++;
	rmap->obj[index] = obj;
	return index;
}

// Takes for cpu the object of the first neighbour in mask that is at most
// dist from one.
static bool cpu_rmap_copy_neigh(cpu_rmap *rmap, unsigned int cpu, const cpumask *mask, u16 dist)
{
	unsigned int neigh;
	for_each_cpu(neigh, mask) {
		if (rmap->near[cpu].dist > dist && rmap->near[neigh].dist <= dist) {
			rmap->near[cpu].index = rmap->near[neigh].index;
			rmap->near[cpu].dist = dist;
			return true;
		}
	}
	return false;
}

int cpu_rmap_update(cpu_rmap *rmap, u16 index, const cpumask *affinity)
{
	cpumask update_mask;
	cpumask *update = &update_mask;
	cpumask_clear(update);
	unsigned int cpu;
	// The object may have moved away from the CPUs that pointed at it.
	for_each_online_cpu(cpu) {
		if (rmap->near[cpu].index == index) {
			rmap->near[cpu].dist = CPU_RMAP_DIST_INF;
			cpumask_set_cpu(cpu, update);
		}
	}
	for_each_cpu(cpu, affinity) {
		rmap->near[cpu].index = index;
		rmap->near[cpu].dist = 0;
		cpumask_or(update, update, cpumask_of_node(cpu_to_node(static_cast<int>(cpu))));
	}
	for_each_cpu(cpu, update) {
		if (cpu_rmap_copy_neigh(rmap, cpu, cpu_sibling_mask(static_cast<int>(cpu)), 1))
			continue;
		if (cpu_rmap_copy_neigh(rmap, cpu, cpu_core_mask(static_cast<int>(cpu)), 2))
			continue;
		cpu_rmap_copy_neigh(rmap, cpu, cpumask_of_node(cpu_to_node(static_cast<int>(cpu))), 3);
	}
	return 0;
}
