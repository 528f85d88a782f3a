// List LRUs. Every list of a node and its counts sit under that node's
// lock; counts are read without it (the per-cgroup array pointer under RCU,
// the arrays freed after a grace period), so shrinkers may see stale
// figures but never freed memory.
#include <korva/bug.h>
#include <korva/errno.h>
#include <korva/kernel.h>
#include <korva/list_lru.h>
#include <korva/memcontrol.h>
#include <korva/mm_types.h>
#include <korva/mmzone.h>
#include <korva/mutex.h>
#include <korva/shrinker.h>
#include <korva/slab.h>

namespace {
LIST_HEAD(list_lrus);
DEFINE_MUTEX(list_lrus_mutex);

size_t memcg_lrus_bytes(int nr)
{
	size_t n = static_cast<size_t>(nr > 0 ? nr : 1);
	return offsetof(list_lru_memcg, lru) + n * sizeof(list_lru_one *);
}

void init_one_lru(list_lru_one *l)
{
	INIT_LIST_HEAD(&l->list);
	l->nr_items = 0;
}

void kvfree_memcg_lrus(rcu_head *head) { kvfree(container_of(head, list_lru_memcg, rcu)); }

list_lru_one *list_lru_from_memcg_idx(list_lru_node *nlru, int idx)
{
	// The node lock or an RCU read section keeps the array alive.
	list_lru_memcg *m = rcu_dereference(nlru->memcg_lrus);
	if (m && idx >= 0)
		return m->lru[idx];
	return &nlru->lru;
}

// The list an object belongs on, and its cgroup (for the shrinker bit).
list_lru_one *list_lru_from_kmem(list_lru *lru, list_lru_node *nlru, const void *ptr,
				 mem_cgroup **memcg_ptr)
{
	mem_cgroup *memcg = nullptr;
	list_lru_one *l = &nlru->lru;
	if (nlru->memcg_lrus && memcg_kmem_enabled()) {
		memcg = mem_cgroup_from_kmem(ptr);
		if (memcg)
			l = list_lru_from_memcg_idx(nlru, memcg_cache_id(memcg));
	}
	(void)lru;
	if (memcg_ptr)
		*memcg_ptr = memcg;
	return l;
}

int object_nid(const void *item) { return page_to_nid(virt_to_page(item)); }

void free_memcg_lists(list_lru_memcg *m, int begin, int end)
{
	for (int i = begin; i < end; i++) {
		kfree(m->lru[i]);
		m->lru[i] = nullptr;
	}
}

int alloc_memcg_lists(list_lru_memcg *m, int begin, int end)
{
	for (int i = begin; i < end; i++) {
		auto *l = static_cast<list_lru_one *>(kmalloc(sizeof(list_lru_one), GFP_KERNEL));
		if (!l) {
			free_memcg_lists(m, begin, i);
			return -ENOMEM;
		}
		init_one_lru(l);
		m->lru[i] = l;
	}
	return 0;
}

int memcg_init_list_lru_node(list_lru_node *nlru)
{
	int size = memcg_nr_cache_ids;
	auto *m = static_cast<list_lru_memcg *>(kvmalloc(memcg_lrus_bytes(size), GFP_KERNEL));
	if (!m)
		return -ENOMEM;
	m->lru[0] = nullptr;
	if (alloc_memcg_lists(m, 0, size)) {
		kvfree(m);
		return -ENOMEM;
	}
	nlru->memcg_lrus = m;
	return 0;
}

void memcg_destroy_list_lru_node(list_lru_node *nlru)
{
	list_lru_memcg *m = nlru->memcg_lrus;
	if (!m)
		return;
	free_memcg_lists(m, 0, memcg_nr_cache_ids);
	kvfree(m);
	nlru->memcg_lrus = nullptr;
}

int memcg_init_list_lru(list_lru *lru, bool memcg_aware)
{
	lru->memcg_aware = memcg_aware;
	if (!memcg_aware)
		return 0;
	int i;
	for_each_node(i) {
		if (memcg_init_list_lru_node(&lru->node[i]))
			goto fail;
	}
	return 0;
fail:
	for (i = i - 1; i >= 0; i--) {
		if (!lru->node[i].memcg_lrus)
			continue;
		memcg_destroy_list_lru_node(&lru->node[i]);
	}
	return -ENOMEM;
}

void memcg_destroy_list_lru(list_lru *lru)
{
	if (!lru->memcg_aware)
		return;
	int i;
	for_each_node(i)
		memcg_destroy_list_lru_node(&lru->node[i]);
}

int memcg_update_list_lru_node(list_lru_node *nlru, int old_size, int new_size)
{
	BUG_ON(old_size > new_size);
	list_lru_memcg *old = nlru->memcg_lrus;
	auto *fresh = static_cast<list_lru_memcg *>(kvmalloc(memcg_lrus_bytes(new_size), GFP_KERNEL));
	if (!fresh)
		return -ENOMEM;
	if (alloc_memcg_lists(fresh, old_size, new_size)) {
		kvfree(fresh);
		return -ENOMEM;
	}
	for (int i = 0; i < old_size; i++)
		fresh->lru[i] = old->lru[i];
	{
		// Walkers and adders hold the node lock and need no RCU.
		spin_guard g(&nlru->lock);
		rcu_assign_pointer(nlru->memcg_lrus, fresh);
	}
	call_rcu(&old->rcu, kvfree_memcg_lrus);
	return 0;
}

void memcg_cancel_update_list_lru_node(list_lru_node *nlru, int old_size, int new_size)
{
	free_memcg_lists(nlru->memcg_lrus, old_size, new_size);
}

int memcg_update_list_lru(list_lru *lru, int old_size, int new_size)
{
	if (!lru->memcg_aware)
		return 0;
	int i;
	for_each_node(i) {
		if (memcg_update_list_lru_node(&lru->node[i], old_size, new_size))
			goto fail;
	}
	return 0;
fail:
	for (i = i - 1; i >= 0; i--) {
		if (!lru->node[i].memcg_lrus)
			continue;
		memcg_cancel_update_list_lru_node(&lru->node[i], old_size, new_size);
	}
	return -ENOMEM;
}

void memcg_cancel_update_list_lru(list_lru *lru, int old_size, int new_size)
{
	if (!lru->memcg_aware)
		return;
	int i;
	for_each_node(i)
		memcg_cancel_update_list_lru_node(&lru->node[i], old_size, new_size);
}

void memcg_drain_list_lru_node(list_lru *lru, int nid, int src_idx, mem_cgroup *dst_memcg)
{
	list_lru_node *nlru = &lru->node[nid];
	int dst_idx = memcg_cache_id(dst_memcg);
	spin_guard g(&nlru->lock);
	list_lru_one *src = list_lru_from_memcg_idx(nlru, src_idx);
	list_lru_one *dst = list_lru_from_memcg_idx(nlru, dst_idx);
	list_splice_init(&src->list, &dst->list);
	if (src->nr_items) {
		dst->nr_items += src->nr_items;
		memcg_set_shrinker_bit(dst_memcg, nid, lru->shrinker_id);
		src->nr_items = 0;
	}
}

unsigned long __list_lru_walk_one(list_lru_node *nlru, int memcg_idx, list_lru_walk_cb isolate,
				  void *cb_arg, unsigned long *nr_to_walk)
{
	list_lru_one *l = list_lru_from_memcg_idx(nlru, memcg_idx);
	unsigned long isolated = 0;
restart:
	for (list_head *item = l->list.next, *n = item->next; item != &l->list;
	     item = n, n = item->next) {
		if (!*nr_to_walk)
			break;
		--*nr_to_walk;
		lru_status ret = isolate(item, l, &nlru->lock, cb_arg);
		switch (ret) {
		case LRU_REMOVED_RETRY:
			BUG_ON(!spin_is_locked(&nlru->lock));
			isolated++;
			nlru->nr_items--;
			// The lock was dropped: the next item may be gone.
			goto restart;
		case LRU_REMOVED:
			isolated++;
			nlru->nr_items--;
			break;
		case LRU_ROTATE:
			list_move_tail(item, &l->list);
			break;
		case LRU_SKIP:
			break;
		case LRU_RETRY:
			BUG_ON(!spin_is_locked(&nlru->lock));
			goto restart;
		default:
			BUG();
		}
	}
	return isolated;
}
} // namespace

int __list_lru_init(list_lru *lru, bool memcg_aware, lock_class_key *key, shrinker *shrinker)
{
	(void)key;
	lru->shrinker_id = shrinker ? shrinker->id : -1;
	memcg_get_cache_ids();
	int err = -ENOMEM;
	size_t bytes = static_cast<size_t>(nr_node_ids) * sizeof(list_lru_node);
	lru->node = static_cast<list_lru_node *>(kzalloc(bytes, GFP_KERNEL));
	if (!lru->node)
		goto out;
	int i;
	for_each_node(i) {
		spin_lock_init(&lru->node[i].lock);
		init_one_lru(&lru->node[i].lru);
	}
	err = memcg_init_list_lru(lru, memcg_aware);
	if (err) {
		kfree(lru->node);
		lru->node = nullptr;
		goto out;
	}
	{
		mutex_guard g(&list_lrus_mutex);
		list_add(&lru->list, &list_lrus);
	}
out:
	memcg_put_cache_ids();
	return err;
}

void list_lru_destroy(list_lru *lru)
{
	if (!lru->node)
		return;
	memcg_get_cache_ids();
	{
		mutex_guard g(&list_lrus_mutex);
		list_del(&lru->list);
	}
	memcg_destroy_list_lru(lru);
	kfree(lru->node);
	lru->node = nullptr;
	lru->shrinker_id = -1;
	memcg_put_cache_ids();
}

bool list_lru_add(list_lru *lru, list_head *item)
{
	int nid = object_nid(item);
	list_lru_node *nlru = &lru->node[nid];
	spin_guard g(&nlru->lock);
	if (!list_empty(item))
		return false;
	mem_cgroup *memcg;
	list_lru_one *l = list_lru_from_kmem(lru, nlru, item, &memcg);
	list_add_tail(item, &l->list);
	if (!l->nr_items++)
		memcg_set_shrinker_bit(memcg, nid, lru->shrinker_id);
	nlru->nr_items++;
	return true;
}

bool list_lru_del(list_lru *lru, list_head *item)
{
	list_lru_node *nlru = &lru->node[object_nid(item)];
	spin_guard g(&nlru->lock);
	if (list_empty(item))
		return false;
	list_lru_one *l = list_lru_from_kmem(lru, nlru, item, nullptr);
	list_del_init(item);
	l->nr_items--;
	nlru->nr_items--;
	return true;
}

void list_lru_isolate(list_lru_one *list, list_head *item)
{
	list_del_init(item);
	list->nr_items--;
}

void list_lru_isolate_move(list_lru_one *list, list_head *item, list_head *head)
{
	list_move(item, head);
	list->nr_items--;
}

unsigned long list_lru_count_one(list_lru *lru, int nid, mem_cgroup *memcg)
{
	rcu_read_lock();
	list_lru_one *l = list_lru_from_memcg_idx(&lru->node[nid], memcg_cache_id(memcg));
	long count = READ_ONCE(l->nr_items);
	rcu_read_unlock();
	return count > 0 ? static_cast<unsigned long>(count) : 0;
}

unsigned long list_lru_count_node(list_lru *lru, int nid)
{
	long count = READ_ONCE(lru->node[nid].nr_items);
	return count > 0 ? static_cast<unsigned long>(count) : 0;
}

unsigned long list_lru_walk_one(list_lru *lru, int nid, mem_cgroup *memcg, list_lru_walk_cb isolate,
				void *cb_arg, unsigned long *nr_to_walk)
{
	list_lru_node *nlru = &lru->node[nid];
	spin_guard g(&nlru->lock);
	return __list_lru_walk_one(nlru, memcg_cache_id(memcg), isolate, cb_arg, nr_to_walk);
}

unsigned long list_lru_walk_one_irq(list_lru *lru, int nid, mem_cgroup *memcg,
				    list_lru_walk_cb isolate, void *cb_arg, unsigned long *nr_to_walk)
{
	return list_lru_walk_one(lru, nid, memcg, isolate, cb_arg, nr_to_walk);
}

unsigned long list_lru_walk_node(list_lru *lru, int nid, list_lru_walk_cb isolate, void *cb_arg,
				 unsigned long *nr_to_walk)
{
	unsigned long isolated = list_lru_walk_one(lru, nid, nullptr, isolate, cb_arg, nr_to_walk);
	if (*nr_to_walk > 0 && lru->memcg_aware) {
		list_lru_node *nlru = &lru->node[nid];
		for (int idx = 0; idx < memcg_nr_cache_ids; idx++) {
			{
				spin_guard g(&nlru->lock);
				isolated += __list_lru_walk_one(nlru, idx, isolate, cb_arg, nr_to_walk);
			}
			if (*nr_to_walk <= 0)
				break;
		}
	}
	return isolated;
}

int memcg_update_all_list_lrus(int new_size)
{
	int old_size = memcg_nr_cache_ids;
	mutex_guard g(&list_lrus_mutex);
	list_lru *lru;
	list_for_each_entry(lru, &list_lrus, &list_lru::list) {
		if (memcg_update_list_lru(lru, old_size, new_size))
			goto fail;
	}
	return 0;
fail:
	// The arrays already grown stay grown; only their new lists go.
	for (lru = list_prev_entry(lru, &list_lru::list); !list_entry_is_head(lru, &list_lrus, &list_lru::list);
	     lru = list_prev_entry(lru, &list_lru::list))
		memcg_cancel_update_list_lru(lru, old_size, new_size);
	return -ENOMEM;
}

void memcg_drain_all_list_lrus(int src_idx, mem_cgroup *dst_memcg)
{
	mutex_guard g(&list_lrus_mutex);
	list_lru *lru;
	list_for_each_entry(lru, &list_lrus, &list_lru::list) {
		if (!lru->memcg_aware)
			continue;
		int i;
		for_each_node(i)
			memcg_drain_list_lru_node(lru, i, src_idx, dst_memcg);
	}
}
