// INTERIM (docs/interim.md): the few memory-controller services the object
// caches call, until memory cgroups exist.
#include <korva/bitops.h>
#include <korva/memcontrol.h>
#include <korva/mm_types.h>

int memcg_nr_cache_ids;
bool memcg_kmem_on;

void memcg_get_cache_ids() {}
void memcg_put_cache_ids() {}

void memcg_set_shrinker_bit(mem_cgroup *memcg, int nid, int shrinker_id)
{
	if (!memcg || shrinker_id < 0 || shrinker_id >= MEMCG_SHRINKER_IDS)
		return;
	// Pairs with reclaim's clearing of the bit: an object added after the
	// clear must be seen by the next count.
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	__atomic_fetch_or(&memcg->shrinker_map[nid], 1ul << shrinker_id, __ATOMIC_RELAXED);
}

mem_cgroup *mem_cgroup_from_kmem(const void *ptr)
{
	return compound_head(virt_to_page(ptr))->mem_cgroup;
}
