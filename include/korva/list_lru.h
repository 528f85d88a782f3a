#pragma once
// List LRUs: intrusive lists of reclaimable objects, one per NUMA node and,
// for cgroup-aware LRUs, one per node and cgroup cache id, with counts a
// shrinker reads without locks and a walk that lets the owner decide object
// by object what to remove.
#include <korva/list.h>
#include <korva/rcupdate.h>
#include <korva/spinlock.h>
#include <korva/types.h>

struct mem_cgroup;
struct shrinker;
struct lock_class_key;

enum lru_status {
	LRU_REMOVED = 0,       // removed by the callback, lock still held
	LRU_REMOVED_RETRY = 1, // removed, the lock was dropped and retaken
	LRU_ROTATE = 2,        // move to the tail
	LRU_SKIP = 3,          // leave it
	LRU_RETRY = 4,         // not removed, the lock was dropped and retaken
};

struct list_lru_one {
	list_head list;
	long nr_items;
};

struct list_lru_memcg {
	rcu_head rcu;
	list_lru_one *lru[1]; // memcg_nr_cache_ids entries (at least one slot)
};

struct alignas(64) list_lru_node {
	spinlock_t lock;
	list_lru_one lru;
	list_lru_memcg *memcg_lrus; // RCU; NULL when not cgroup-aware
	long nr_items;
};

struct list_lru {
	list_lru_node *node;
	list_head list;
	int shrinker_id;
	bool memcg_aware;
};

typedef lru_status (*list_lru_walk_cb)(list_head *item, list_lru_one *list, spinlock_t *lock,
				       void *cb_arg);

int __list_lru_init(list_lru *lru, bool memcg_aware, lock_class_key *key, shrinker *shrinker);
inline int list_lru_init(list_lru *lru) { return __list_lru_init(lru, false, nullptr, nullptr); }
inline int list_lru_init_memcg(list_lru *lru, shrinker *shrinker)
{
	return __list_lru_init(lru, true, nullptr, shrinker);
}
void list_lru_destroy(list_lru *lru);

bool list_lru_add(list_lru *lru, list_head *item);
bool list_lru_del(list_lru *lru, list_head *item);

unsigned long list_lru_count_one(list_lru *lru, int nid, mem_cgroup *memcg);
unsigned long list_lru_count_node(list_lru *lru, int nid);

void list_lru_isolate(list_lru_one *list, list_head *item);
void list_lru_isolate_move(list_lru_one *list, list_head *item, list_head *head);

unsigned long list_lru_walk_one(list_lru *lru, int nid, mem_cgroup *memcg, list_lru_walk_cb isolate,
				void *cb_arg, unsigned long *nr_to_walk);
unsigned long list_lru_walk_one_irq(list_lru *lru, int nid, mem_cgroup *memcg,
				    list_lru_walk_cb isolate, void *cb_arg, unsigned long *nr_to_walk);
unsigned long list_lru_walk_node(list_lru *lru, int nid, list_lru_walk_cb isolate, void *cb_arg,
				 unsigned long *nr_to_walk);

// Called by the memory controller.
int memcg_update_all_list_lrus(int new_size);
void memcg_drain_all_list_lrus(int src_idx, mem_cgroup *dst_memcg);
