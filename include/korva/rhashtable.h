#pragma once
// Resizable hash tables: intrusive chains read lock-free under RCU, one
// bucket lock per writer, and a background worker that grows and shrinks
// the table by moving objects into a new bucket table while readers follow
// the chain of tables.
#include <korva/atomic.h>
#include <korva/compiler.h>
#include <korva/errno.h>
#include <korva/jhash.h>
#include <korva/kernel.h>
#include <korva/list.h>
#include <korva/mutex.h>
#include <korva/rcupdate.h>
#include <korva/spinlock.h>
#include <korva/string.h>
#include <korva/types.h>
#include <korva/workqueue.h>

struct rhash_head {
	rhash_head *next;
};

struct rhlist_head {
	rhash_head rhead;
	rhlist_head *next; // further objects with the same key
};

struct rhashtable;
struct rhashtable_compare_arg {
	rhashtable *ht;
	const void *key;
};

typedef u32 (*rht_hashfn_t)(const void *data, u32 len, u32 seed);
typedef u32 (*rht_obj_hashfn_t)(const void *data, u32 len, u32 seed);
typedef int (*rht_obj_cmpfn_t)(rhashtable_compare_arg *arg, const void *obj);

struct rhashtable_params {
	u16 nelem_hint;
	u16 key_len;
	u16 key_offset;
	u16 head_offset;
	unsigned int max_size;
	u16 min_size;
	bool automatic_shrinking;
	u8 locks_mul;
	rht_hashfn_t hashfn;
	rht_obj_hashfn_t obj_hashfn;
	rht_obj_cmpfn_t obj_cmpfn;
};

struct bucket_table {
	unsigned int size;
	unsigned int nest;
	unsigned int rehash;
	u32 hash_rnd;
	unsigned int locks_mask;
	spinlock_t *locks;
	list_head walkers;
	rcu_head rcu;
	bucket_table *future_tbl;
	alignas(64) rhash_head *buckets[];
};

struct rhashtable {
	bucket_table *tbl;
	unsigned int key_len;
	unsigned int max_elems;
	rhashtable_params p;
	bool rhlist;
	work_struct run_work; // resizes run on the system work queue
	::mutex mutex;
	spinlock_t lock; // walker lists
	atomic_t nelems;
};

struct rhltable {
	rhashtable ht;
};

struct rhashtable_walker {
	list_head list;
	bucket_table *tbl;
};

struct rhashtable_iter {
	rhashtable *ht;
	rhash_head *p;
	rhlist_head *list;
	rhashtable_walker walker;
	unsigned int slot;
	unsigned int skip;
	bool end_of_table;
};

constexpr unsigned int RHT_ELASTICITY = 16;

int rhashtable_init(rhashtable *ht, const rhashtable_params *params);
int rhltable_init(rhltable *hlt, const rhashtable_params *params);
void *rhashtable_insert_slow(rhashtable *ht, const void *key, rhash_head *obj);
void rhashtable_free_and_destroy(rhashtable *ht, void (*free_fn)(void *ptr, void *arg), void *arg);
void rhashtable_destroy(rhashtable *ht);
inline void rhltable_destroy(rhltable *hlt) { rhashtable_destroy(&hlt->ht); }

rhash_head **rht_bucket_nested(const bucket_table *tbl, unsigned int hash);
rhash_head **rht_bucket_nested_insert(rhashtable *ht, bucket_table *tbl, unsigned int hash);

void rhashtable_walk_enter(rhashtable *ht, rhashtable_iter *iter);
void rhashtable_walk_exit(rhashtable_iter *iter);
int rhashtable_walk_start_check(rhashtable_iter *iter);
void *rhashtable_walk_next(rhashtable_iter *iter);
void *rhashtable_walk_peek(rhashtable_iter *iter);
void rhashtable_walk_stop(rhashtable_iter *iter);

int __alloc_bucket_spinlocks(spinlock_t **locks, unsigned int *locks_mask, size_t max_size,
			     unsigned int cpu_mult, gfp_t gfp, const char *name, void *key);
void free_bucket_spinlocks(spinlock_t *locks);

// Queues the resize worker of ht on the system work queue.
inline void rht_schedule_work(rhashtable *ht) { schedule_work(&ht->run_work); }

// Inline paths shared by users and the library.

inline bool rht_is_a_nulls(const rhash_head *p) { return reinterpret_cast<unsigned long>(p) & 1; }
inline rhash_head *rht_nulls_marker() { return reinterpret_cast<rhash_head *>(1ul); }

inline void *rht_obj(const rhashtable *ht, const rhash_head *he)
{
	return reinterpret_cast<char *>(const_cast<rhash_head *>(he)) - ht->p.head_offset;
}

inline unsigned int rht_bucket_index(const bucket_table *tbl, u32 hash) { return hash & (tbl->size - 1); }

inline unsigned int rht_key_hashfn(const rhashtable *ht, const bucket_table *tbl, const void *key)
{
	return rht_bucket_index(tbl, ht->p.hashfn(key, ht->key_len, tbl->hash_rnd));
}

inline unsigned int rht_head_hashfn(const rhashtable *ht, const bucket_table *tbl, const rhash_head *he)
{
	const char *obj = static_cast<const char *>(rht_obj(ht, he));
	if (ht->p.obj_hashfn)
		return rht_bucket_index(tbl, ht->p.obj_hashfn(obj, ht->key_len, tbl->hash_rnd));
	return rht_key_hashfn(ht, tbl, obj + ht->p.key_offset);
}

inline bool rht_grow_above_75(const rhashtable *ht, const bucket_table *tbl)
{
	return atomic_read(&ht->nelems) > static_cast<int>(tbl->size / 4 * 3) &&
	       (!ht->p.max_size || tbl->size < ht->p.max_size);
}
inline bool rht_shrink_below_30(const rhashtable *ht, const bucket_table *tbl)
{
	return atomic_read(&ht->nelems) < static_cast<int>(tbl->size * 3 / 10) &&
	       (!ht->p.min_size || tbl->size > ht->p.min_size);
}
inline bool rht_grow_above_100(const rhashtable *ht, const bucket_table *tbl)
{
	return atomic_read(&ht->nelems) > static_cast<int>(tbl->size) &&
	       (!ht->p.max_size || tbl->size < ht->p.max_size);
}
inline bool rht_grow_above_max(const rhashtable *ht, const bucket_table *)
{
	return static_cast<unsigned int>(atomic_read(&ht->nelems)) >= ht->max_elems;
}

inline spinlock_t *rht_bucket_lock(const bucket_table *tbl, unsigned int hash)
{
	return &tbl->locks[hash & tbl->locks_mask];
}

// The bucket head for readers; a missing page of a nested table reads as
// an empty bucket.
inline rhash_head **rht_bucket_var(bucket_table *tbl, unsigned int hash)
{
	if (unlikely(tbl->nest))
		return rht_bucket_nested(tbl, hash);
	return &tbl->buckets[hash];
}
// The bucket head for an insertion; NULL when a nested page cannot be made.
inline rhash_head **rht_bucket_insert(rhashtable *ht, bucket_table *tbl, unsigned int hash)
{
	if (unlikely(tbl->nest))
		return rht_bucket_nested_insert(ht, tbl, hash);
	return &tbl->buckets[hash];
}

inline int rhashtable_compare(rhashtable_compare_arg *arg, const void *obj)
{
	rhashtable *ht = arg->ht;
	return memcmp(static_cast<const char *>(obj) + ht->p.key_offset, arg->key, ht->p.key_len);
}

inline bool rht_key_differs(rhashtable *ht, const void *key, const rhash_head *he)
{
	rhashtable_compare_arg arg = {ht, key};
	const void *obj = rht_obj(ht, he);
	return ht->p.obj_cmpfn ? ht->p.obj_cmpfn(&arg, obj) != 0 : rhashtable_compare(&arg, obj) != 0;
}

// Lookup under rcu_read_lock held by the caller: the chain of tbl, then of
// every following future table.
inline rhash_head *__rhashtable_lookup(rhashtable *ht, const void *key)
{
	bucket_table *tbl = rcu_dereference(ht->tbl);
	do {
		unsigned int hash = rht_key_hashfn(ht, tbl, key);
		for (rhash_head *he = rcu_dereference(*rht_bucket_var(tbl, hash)); !rht_is_a_nulls(he);
		     he = rcu_dereference(he->next)) {
			if (!rht_key_differs(ht, key, he))
				return he;
		}
		// A resize may have moved the object on: look in the next table.
		__atomic_thread_fence(__ATOMIC_ACQUIRE);
		tbl = rcu_dereference(tbl->future_tbl);
	} while (tbl);
	return nullptr;
}

inline void *rhashtable_lookup(rhashtable *ht, const void *key)
{
	rhash_head *he = __rhashtable_lookup(ht, key);
	return he ? rht_obj(ht, he) : nullptr;
}

inline void *rhashtable_lookup_fast(rhashtable *ht, const void *key)
{
	rcu_read_lock();
	void *obj = rhashtable_lookup(ht, key);
	rcu_read_unlock();
	return obj;
}

inline rhlist_head *rhltable_lookup(rhltable *hlt, const void *key)
{
	rhash_head *he = __rhashtable_lookup(&hlt->ht, key);
	return he ? container_of(he, rhlist_head, rhead) : nullptr;
}

// NULL on success, the object already holding key (plain tables), or an
// error pointer (-E2BIG, -ENOMEM, -EBUSY). key NULL skips the duplicate
// check.
void *__rhashtable_insert_fast(rhashtable *ht, const void *key, rhash_head *obj);

inline int rhashtable_insert_fast(rhashtable *ht, rhash_head *obj)
{
	void *ret = __rhashtable_insert_fast(ht, nullptr, obj);
	return IS_ERR(ret) ? static_cast<int>(PTR_ERR(ret)) : 0;
}

// -EEXIST when an object with the same key is present.
inline int rhashtable_lookup_insert_fast(rhashtable *ht, rhash_head *obj)
{
	const char *key = static_cast<const char *>(rht_obj(ht, obj)) + ht->p.key_offset;
	void *ret = __rhashtable_insert_fast(ht, key, obj);
	if (IS_ERR(ret))
		return static_cast<int>(PTR_ERR(ret));
	return ret ? -EEXIST : 0;
}

inline int rhltable_insert_key(rhltable *hlt, const void *key, rhlist_head *list)
{
	void *ret = __rhashtable_insert_fast(&hlt->ht, key, &list->rhead);
	return IS_ERR(ret) ? static_cast<int>(PTR_ERR(ret)) : 0;
}
inline int rhltable_insert(rhltable *hlt, rhlist_head *list)
{
	const char *key = static_cast<const char *>(rht_obj(&hlt->ht, &list->rhead)) + hlt->ht.p.key_offset;
	return rhltable_insert_key(hlt, key, list);
}

// 0, or -ENOENT when the object is in no table.
int __rhashtable_remove_fast(rhashtable *ht, rhash_head *obj, bool rhlist);
inline int rhashtable_remove_fast(rhashtable *ht, rhash_head *obj)
{
	return __rhashtable_remove_fast(ht, obj, false);
}
inline int rhltable_remove(rhltable *hlt, rhlist_head *list)
{
	return __rhashtable_remove_fast(&hlt->ht, &list->rhead, true);
}

u32 rhashtable_jhash2(const void *key, u32 length, u32 seed);
