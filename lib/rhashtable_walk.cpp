// Walks over a resizable hash table. A walk may pause (leaving its RCU
// section) and resume; a resize meanwhile restarts it in the new table, so
// objects may be seen twice or missed, and the walker is told (-EAGAIN).
#include <korva/rhashtable.h>

void rhashtable_walk_enter(rhashtable *ht, rhashtable_iter *iter)
{
	iter->ht = ht;
	iter->p = nullptr;
	iter->list = nullptr;
	iter->slot = 0;
	iter->skip = 0;
	iter->end_of_table = false;
	spin_lock(&ht->lock);
	iter->walker.tbl = rcu_dereference_protected(ht->tbl, true);
	list_add(&iter->walker.list, &iter->walker.tbl->walkers);
	spin_unlock(&ht->lock);
}

void rhashtable_walk_exit(rhashtable_iter *iter)
{
	spin_lock(&iter->ht->lock);
	if (iter->walker.tbl)
		list_del(&iter->walker.list);
	spin_unlock(&iter->ht->lock);
}

int rhashtable_walk_start_check(rhashtable_iter *iter)
{
	rhashtable *ht = iter->ht;
	bool rhlist = ht->rhlist;
	rcu_read_lock();
	spin_lock(&ht->lock);
	if (iter->walker.tbl)
		list_del(&iter->walker.list);
	spin_unlock(&ht->lock);

	if (iter->end_of_table)
		return 0;
	if (!iter->walker.tbl) {
		iter->walker.tbl = rcu_dereference(ht->tbl);
		iter->slot = 0;
		iter->skip = 0;
		// The object we stopped on belongs to the old table's order: a
		// walk that followed it from bucket 0 of the new table would skip
		// that bucket.
		iter->p = nullptr;
		iter->list = nullptr;
		return -EAGAIN;
	}
	if (iter->p && !rhlist) {
		// Find the current object again; its position is the new skip.
		int skip = 0;
		rhash_head *p;
		for (p = rcu_dereference(*rht_bucket_var(iter->walker.tbl, iter->slot)); !rht_is_a_nulls(p);
		     p = rcu_dereference(p->next)) {
			skip++;
			if (p == iter->p) {
				iter->skip = skip;
				goto found;
			}
		}
		iter->p = nullptr;
	} else if (iter->p && rhlist) {
		int skip = 0;
		for (rhash_head *p = rcu_dereference(*rht_bucket_var(iter->walker.tbl, iter->slot));
		     !rht_is_a_nulls(p); p = rcu_dereference(p->next)) {
			for (rhlist_head *list = container_of(p, rhlist_head, rhead); list;
			     list = rcu_dereference(list->next)) {
				skip++;
				if (list == iter->list) {
					iter->p = p;
					iter->skip = skip;
					goto found;
				}
			}
		}
		iter->p = nullptr;
	}
found:
	return 0;
}

// Searches from the current bucket for the object after skip others.
static void *__rhashtable_walk_find_next(rhashtable_iter *iter)
{
	bucket_table *tbl = iter->walker.tbl;
	rhlist_head *list = iter->list;
	rhashtable *ht = iter->ht;
	rhash_head *p = iter->p;
	bool rhlist = ht->rhlist;
	if (!tbl)
		return nullptr;
	for (; iter->slot < tbl->size; iter->slot++) {
		unsigned int skip = iter->skip;
		for (p = rcu_dereference(*rht_bucket_var(tbl, iter->slot)); !rht_is_a_nulls(p);
		     p = rcu_dereference(p->next)) {
			if (rhlist) {
				list = container_of(p, rhlist_head, rhead);
				do {
					if (!skip)
						goto next;
					skip--;
					list = rcu_dereference(list->next);
				} while (list);
				continue;
			}
			if (!skip)
				break;
			skip--;
		}
	next:
		if (!rht_is_a_nulls(p)) {
			iter->skip++;
			iter->p = p;
			iter->list = list;
			return rht_obj(ht, rhlist ? &list->rhead : p);
		}
		iter->skip = 0;
	}
	iter->p = nullptr;
	// Ensure we see any new tables.
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	iter->walker.tbl = rcu_dereference(tbl->future_tbl);
	if (iter->walker.tbl) {
		iter->slot = 0;
		iter->skip = 0;
		return ERR_PTR<void>(-EAGAIN);
	}
	iter->end_of_table = true;
	return nullptr;
}

void *rhashtable_walk_next(rhashtable_iter *iter)
{
	rhlist_head *list = iter->list;
	rhashtable *ht = iter->ht;
	rhash_head *p = iter->p;
	bool rhlist = ht->rhlist;
	if (p) {
		if (!rhlist || !(list = rcu_dereference(list->next))) {
			p = rcu_dereference(p->next);
			list = container_of(p, rhlist_head, rhead);
		}
		if (!rht_is_a_nulls(p)) {
			iter->skip++;
			iter->p = p;
			iter->list = list;
			return rht_obj(ht, rhlist ? &list->rhead : p);
		}
		// At the end of this bucket: move to the next one.
		iter->skip = 0;
		iter->slot++;
	}
	return __rhashtable_walk_find_next(iter);
}

void *rhashtable_walk_peek(rhashtable_iter *iter)
{
	rhlist_head *list = iter->list;
	rhashtable *ht = iter->ht;
	rhash_head *p = iter->p;
	if (p)
		return rht_obj(ht, ht->rhlist ? &list->rhead : p);
	// No current object: find the next without moving past it.
	if (iter->skip) {
		// The search counts the current object again; stay on it.
		iter->skip--;
	}
	return __rhashtable_walk_find_next(iter);
}

void rhashtable_walk_stop(rhashtable_iter *iter)
{
	bucket_table *tbl = iter->walker.tbl;
	if (tbl) {
		rhashtable *ht = iter->ht;
		spin_lock(&ht->lock);
		if (__atomic_load_n(&tbl->rehash, __ATOMIC_ACQUIRE) < tbl->size)
			list_add(&iter->walker.list, &tbl->walkers);
		else
			iter->walker.tbl = nullptr;
		spin_unlock(&ht->lock);
	}
	rcu_read_unlock();
}
