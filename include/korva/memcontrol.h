#pragma once
// The memory controller's side of cgroup-aware object caches: a cgroup's
// cache id, the number of ids every per-cgroup array holds, and the
// per-node shrinker bits that tell reclaim a cgroup has objects to give.
//
// INTERIM (docs/interim.md): there are no memory cgroups yet. The record
// holds only what the object caches read; kernel-memory accounting is off
// unless a caller (tests) switches it on, and the cache-id count is steady
// because nothing grows it.
#include <korva/mmzone.h>
#include <korva/types.h>

constexpr int MEMCG_SHRINKER_IDS = 64;

struct mem_cgroup {
	int kmemcg_id; // cache id, -1 for none
	unsigned long shrinker_map[MAX_NUMNODES];
};

extern int memcg_nr_cache_ids;
extern bool memcg_kmem_on;

inline bool memcg_kmem_enabled() { return __atomic_load_n(&memcg_kmem_on, __ATOMIC_RELAXED); }
inline int memcg_cache_id(const mem_cgroup *memcg) { return memcg ? memcg->kmemcg_id : -1; }

// Hold memcg_nr_cache_ids steady between the two calls.
void memcg_get_cache_ids();
void memcg_put_cache_ids();

// The cgroup has objects for shrinker id on node nid; nothing for a
// negative id or a NULL cgroup.
void memcg_set_shrinker_bit(mem_cgroup *memcg, int nid, int shrinker_id);

// The cgroup charged for the memory holding an object (its head page's).
mem_cgroup *mem_cgroup_from_kmem(const void *ptr);
