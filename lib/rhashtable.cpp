// Resizable hash tables: table allocation (flat or nested), insertion slow
// path, the resize worker and walks.
#include <asm/processor.h>
#include <korva/bitops.h>
#include <korva/bug.h>
#include <korva/cpumask.h>
#include <korva/interrupt.h>
#include <korva/random.h>
#include <korva/rhashtable.h>
#include <korva/sched.h>
#include <korva/mm_types.h>
#include <korva/slab.h>

namespace {

constexpr unsigned int HASH_DEFAULT_SIZE = 64;
constexpr unsigned int HASH_MIN_SIZE = 4;
constexpr unsigned int BUCKET_LOCKS_PER_CPU = 32;
// Pages of a nested table hold 512 pointers: 9 hash bits per level.
constexpr unsigned int NEST_SHIFT = 9;
constexpr unsigned int NEST_LEN = 1u << NEST_SHIFT;
static_assert(NEST_LEN * sizeof(void *) == PAGE_SIZE);

union nested_table {
	nested_table *table;
	rhash_head *bucket;
};

// What a missing nested page reads as: an empty bucket.
union {
	unsigned long word;
	rhash_head *head;
} rhnull = {1};

void lock_bucket(spinlock_t *lock)
{
	local_bh_disable();
	spin_lock(lock);
}
void unlock_bucket(spinlock_t *lock)
{
	spin_unlock(lock);
	local_bh_enable();
}

void nested_table_free(nested_table *ntbl, unsigned int size)
{
	if (!ntbl)
		return;
	if (size > NEST_LEN) {
		size >>= NEST_SHIFT;
		for (unsigned int i = 0; i < NEST_LEN; i++)
			nested_table_free(ntbl[i].table, size);
	}
	kfree(ntbl);
}

void nested_bucket_table_free(const bucket_table *tbl)
{
	unsigned int size = tbl->size >> tbl->nest;
	unsigned int len = 1u << tbl->nest;
	auto *ntbl = reinterpret_cast<nested_table *>(tbl->buckets[0]);
	for (unsigned int i = 0; i < len; i++)
		nested_table_free(ntbl[i].table, size);
	kfree(ntbl);
}

void bucket_table_free(const bucket_table *tbl)
{
	if (tbl->nest)
		nested_bucket_table_free(tbl);
	free_bucket_spinlocks(tbl->locks);
	kvfree(tbl);
}

// The page under *prev, made (zeroed; a last level filled with empty
// markers) and published when missing. Another CPU may win the race.
nested_table *nested_table_alloc(nested_table **prev, bool leaf)
{
	nested_table *ntbl = rcu_dereference(*prev);
	if (ntbl)
		return ntbl;
	ntbl = static_cast<nested_table *>(kzalloc(PAGE_SIZE, GFP_ATOMIC));
	if (ntbl && leaf)
		for (unsigned int i = 0; i < NEST_LEN; i++)
			ntbl[i].bucket = rht_nulls_marker();
	nested_table *expected = nullptr;
	if (ntbl && !__atomic_compare_exchange_n(prev, &expected, ntbl, false, __ATOMIC_RELEASE,
						 __ATOMIC_ACQUIRE)) {
		kfree(ntbl);
		return expected;
	}
	return ntbl;
}

bucket_table *nested_bucket_table_alloc(size_t nbuckets, gfp_t gfp)
{
	if (nbuckets < (1u << (NEST_SHIFT + 1)))
		return nullptr;
	auto *tbl = static_cast<bucket_table *>(kzalloc(sizeof(bucket_table) + sizeof(rhash_head *), gfp));
	if (!tbl)
		return nullptr;
	void *first = kzalloc(PAGE_SIZE, gfp);
	if (!first) {
		kfree(tbl);
		return nullptr;
	}
	tbl->buckets[0] = static_cast<rhash_head *>(first);
	tbl->nest = (ilog2(nbuckets) - 1) % NEST_SHIFT + 1;
	return tbl;
}

bucket_table *bucket_table_alloc(rhashtable *ht, size_t nbuckets, gfp_t gfp)
{
	size_t size = sizeof(bucket_table) + nbuckets * sizeof(rhash_head *);
	auto *tbl = static_cast<bucket_table *>(kvmalloc(size, gfp | __GFP_ZERO));
	if (!tbl && (gfp & ~__GFP_NOFAIL) != GFP_KERNEL)
		tbl = nested_bucket_table_alloc(nbuckets, gfp);
	if (!tbl)
		return nullptr;
	tbl->size = static_cast<unsigned int>(nbuckets);
	size_t max_locks = tbl->size >> 1;
	if (tbl->nest)
		max_locks = kstd::min(max_locks, static_cast<size_t>(1u << tbl->nest));
	if (__alloc_bucket_spinlocks(&tbl->locks, &tbl->locks_mask, max_locks, ht->p.locks_mul, gfp,
				     "rhashtable", nullptr) < 0) {
		bucket_table_free(tbl);
		return nullptr;
	}
	INIT_LIST_HEAD(&tbl->walkers);
	tbl->hash_rnd = get_random_u32();
	if (!tbl->nest)
		for (size_t i = 0; i < nbuckets; i++)
			tbl->buckets[i] = rht_nulls_marker();
	return tbl;
}

bucket_table *rhashtable_last_table(rhashtable *, bucket_table *tbl)
{
	bucket_table *new_tbl;
	do {
		new_tbl = tbl;
		tbl = rcu_dereference(tbl->future_tbl);
	} while (tbl);
	return new_tbl;
}

static void bucket_table_free_rcu(rcu_head *head) { bucket_table_free(container_of(head, bucket_table, rcu)); }

// Frees a table a resize has emptied once readers that may still walk it
// are gone.
void rht_retire_table(rhashtable *, bucket_table *tbl) { call_rcu(&tbl->rcu, bucket_table_free_rcu); }

// Moves the last object of the old bucket's chain to the head of its chain
// in the future table; -ENOENT once the chain is empty.
int rhashtable_rehash_one(rhashtable *ht, bucket_table *old_tbl, unsigned int old_hash)
{
	bucket_table *new_tbl = rhashtable_last_table(ht, rcu_dereference(old_tbl->future_tbl));
	if (new_tbl->nest)
		return -EAGAIN;
	rhash_head **pprev = rht_bucket_var(old_tbl, old_hash);
	rhash_head *entry = *pprev;
	if (rht_is_a_nulls(entry))
		return -ENOENT;
	rhash_head *next;
	for (;;) {
		next = entry->next;
		if (rht_is_a_nulls(next))
			break;
		pprev = &entry->next;
		entry = next;
	}
	unsigned int new_hash = rht_head_hashfn(ht, new_tbl, entry);
	spinlock_t *new_lock = rht_bucket_lock(new_tbl, new_hash);
	spin_lock(new_lock);
	__atomic_store_n(&entry->next, new_tbl->buckets[new_hash], __ATOMIC_RELAXED);
	rcu_assign_pointer(new_tbl->buckets[new_hash], entry);
	spin_unlock(new_lock);
	rcu_assign_pointer(*pprev, next);
	return 0;
}

int rhashtable_rehash_chain(rhashtable *ht, unsigned int old_hash)
{
	bucket_table *old_tbl = ht->tbl;
	spinlock_t *lock = rht_bucket_lock(old_tbl, old_hash);
	int err;
	lock_bucket(lock);
	while (!(err = rhashtable_rehash_one(ht, old_tbl, old_hash)))
		;
	if (err == -ENOENT) {
		__atomic_store_n(&old_tbl->rehash, old_tbl->rehash + 1, __ATOMIC_RELEASE);
		err = 0;
	}
	unlock_bucket(lock);
	return err;
}

int rhashtable_rehash_attach(rhashtable *, bucket_table *old_tbl, bucket_table *new_tbl)
{
	bucket_table *expected = nullptr;
	if (!__atomic_compare_exchange_n(&old_tbl->future_tbl, &expected, new_tbl, false,
					 __ATOMIC_RELEASE, __ATOMIC_ACQUIRE))
		return -EEXIST;
	return 0;
}

int rhashtable_rehash_table(rhashtable *ht)
{
	bucket_table *old_tbl = ht->tbl;
	bucket_table *new_tbl = rcu_dereference(old_tbl->future_tbl);
	if (!new_tbl)
		return 0;
	for (unsigned int old_hash = 0; old_hash < old_tbl->size; old_hash++) {
		int err = rhashtable_rehash_chain(ht, old_hash);
		if (err)
			return err;
	}
	rcu_assign_pointer(ht->tbl, new_tbl);
	spin_lock(&ht->lock);
	rhashtable_walker *walker;
	list_for_each_entry(walker, &old_tbl->walkers, &rhashtable_walker::list)
		walker->tbl = nullptr;
	spin_unlock(&ht->lock);
	rht_retire_table(ht, old_tbl);
	return rcu_dereference(new_tbl->future_tbl) ? -EAGAIN : 0;
}

int rhashtable_rehash_alloc(rhashtable *ht, bucket_table *old_tbl, unsigned int size)
{
	bucket_table *new_tbl = bucket_table_alloc(ht, size, GFP_KERNEL);
	if (!new_tbl)
		return -ENOMEM;
	int err = rhashtable_rehash_attach(ht, old_tbl, new_tbl);
	if (err)
		bucket_table_free(new_tbl);
	return err;
}

int rhashtable_shrink(rhashtable *ht)
{
	bucket_table *old_tbl = ht->tbl;
	unsigned int nelems = atomic_read(&ht->nelems);
	unsigned int size = nelems ? static_cast<unsigned int>(roundup_pow_of_two(nelems * 3 / 2)) : 0;
	if (size < ht->p.min_size)
		size = ht->p.min_size;
	if (old_tbl->size <= size)
		return 0;
	if (rcu_dereference(old_tbl->future_tbl))
		return -EEXIST;
	return rhashtable_rehash_alloc(ht, old_tbl, size);
}

// Resizes the last table from the insertion path; see the retry rules of
// rhashtable_insert_slow.
int rhashtable_insert_rehash(rhashtable *ht, bucket_table *tbl)
{
	unsigned int size = tbl->size;
	if (rht_grow_above_75(ht, tbl))
		size *= 2;
	else if (tbl != ht->tbl)
		return rcu_dereference(tbl->future_tbl) ? 0 : -EBUSY;
	bucket_table *new_tbl = bucket_table_alloc(ht, size, GFP_ATOMIC | __GFP_NOWARN);
	if (!new_tbl) {
		if (rcu_dereference(tbl->future_tbl))
			return 0;
		rht_schedule_work(ht);
		return -ENOMEM;
	}
	if (rhashtable_rehash_attach(ht, tbl, new_tbl) == -EEXIST) {
		bucket_table_free(new_tbl);
		return 0;
	}
	rht_schedule_work(ht);
	return 0;
}

// The chain entry holding key, or -ENOENT, or -EAGAIN after passing
// RHT_ELASTICITY entries. A list table links obj in front of a match and
// returns NULL.
void *rhashtable_lookup_one(rhashtable *ht, rhash_head **bkt, const void *key, rhash_head *obj)
{
	rhash_head **pprev = bkt;
	int elasticity = RHT_ELASTICITY;
	for (rhash_head *head = *bkt; !rht_is_a_nulls(head); head = head->next) {
		elasticity--;
		if (!key || rht_key_differs(ht, key, head)) {
			pprev = &head->next;
			continue;
		}
		if (!ht->rhlist)
			return rht_obj(ht, head);
		auto *list = container_of(obj, rhlist_head, rhead);
		list->next = container_of(head, rhlist_head, rhead);
		__atomic_store_n(&obj->next, head->next, __ATOMIC_RELAXED);
		rcu_assign_pointer(*pprev, obj);
		return nullptr;
	}
	if (elasticity <= 0)
		return ERR_PTR<void>(-EAGAIN);
	return ERR_PTR<void>(-ENOENT);
}

bucket_table *rhashtable_insert_one(rhashtable *ht, rhash_head **bkt, bucket_table *tbl,
				    unsigned int hash, rhash_head *obj, void *data)
{
	if (!IS_ERR_OR_NULL(data))
		return ERR_PTR<bucket_table>(-EEXIST);
	if (PTR_ERR(data) != -EAGAIN && PTR_ERR(data) != -ENOENT)
		return reinterpret_cast<bucket_table *>(data);
	bucket_table *new_tbl = rcu_dereference(tbl->future_tbl);
	if (new_tbl)
		return new_tbl;
	if (PTR_ERR(data) != -ENOENT)
		return reinterpret_cast<bucket_table *>(data);
	if (unlikely(rht_grow_above_max(ht, tbl)))
		return ERR_PTR<bucket_table>(-E2BIG);
	if (unlikely(rht_grow_above_100(ht, tbl)))
		return ERR_PTR<bucket_table>(-EAGAIN);
	rhash_head *head = *bkt;
	__atomic_store_n(&obj->next, head, __ATOMIC_RELAXED);
	if (ht->rhlist)
		container_of(obj, rhlist_head, rhead)->next = nullptr;
	rcu_assign_pointer(*bkt, obj);
	atomic_inc(&ht->nelems);
	if (rht_grow_above_75(ht, tbl))
		rht_schedule_work(ht);
	return nullptr;
}

void *rhashtable_try_insert(rhashtable *ht, const void *key, rhash_head *obj)
{
	bucket_table *tbl = rcu_dereference(ht->tbl);
	unsigned int hash;
	spinlock_t *lock;
	// Insertions go to the oldest table whose bucket is not yet moved, so
	// the worker never leaves an object behind.
	for (;;) {
		hash = rht_head_hashfn(ht, tbl, obj);
		lock = rht_bucket_lock(tbl, hash);
		lock_bucket(lock);
		if (__atomic_load_n(&tbl->rehash, __ATOMIC_ACQUIRE) <= hash)
			break;
		unlock_bucket(lock);
		tbl = rcu_dereference(tbl->future_tbl);
	}

	void *data;
	bucket_table *new_tbl;
	rhash_head **bkt = rht_bucket_insert(ht, tbl, hash);
	if (!bkt) {
		data = new_tbl = ERR_PTR<bucket_table>(-ENOMEM);
	} else {
		data = rhashtable_lookup_one(ht, bkt, key, obj);
		new_tbl = rhashtable_insert_one(ht, bkt, tbl, hash, obj, data);
		if (PTR_ERR(new_tbl) != -EEXIST)
			data = new_tbl;
	}
	// Continue in each future table, its bucket lock nested inside ours.
	while (!IS_ERR_OR_NULL(new_tbl)) {
		tbl = new_tbl;
		hash = rht_head_hashfn(ht, tbl, obj);
		spinlock_t *nested = rht_bucket_lock(tbl, hash);
		spin_lock(nested);
		bkt = rht_bucket_insert(ht, tbl, hash);
		if (!bkt) {
			data = new_tbl = ERR_PTR<bucket_table>(-ENOMEM);
		} else {
			data = rhashtable_lookup_one(ht, bkt, key, obj);
			new_tbl = rhashtable_insert_one(ht, bkt, tbl, hash, obj, data);
			if (PTR_ERR(new_tbl) != -EEXIST)
				data = new_tbl;
		}
		spin_unlock(nested);
	}
	unlock_bucket(lock);

	if (PTR_ERR(data) == -EAGAIN) {
		int err = rhashtable_insert_rehash(ht, tbl);
		data = ERR_PTR<void>(err ?: -EAGAIN);
	}
	return data;
}

} // namespace

u32 rhashtable_jhash2(const void *key, u32 length, u32 seed)
{
	return jhash2(static_cast<const u32 *>(key), length, seed);
}

static u32 rhashtable_jhash(const void *key, u32 length, u32 seed) { return jhash(key, length, seed); }

int __alloc_bucket_spinlocks(spinlock_t **locks, unsigned int *locks_mask, size_t max_size,
			     unsigned int cpu_mult, gfp_t gfp, const char *, void *)
{
	size_t size;
	if (cpu_mult) {
		unsigned int nr_pcpus = kstd::min(cpumask_weight(cpu_possible_mask), 64u);
		size = kstd::min(static_cast<size_t>(cpu_mult) * nr_pcpus, max_size);
	} else {
		size = max_size;
	}
	if (size) {
		auto *tlocks = static_cast<spinlock_t *>(kvmalloc(size * sizeof(spinlock_t), gfp));
		if (!tlocks)
			return -ENOMEM;
		for (size_t i = 0; i < size; i++)
			spin_lock_init(&tlocks[i]);
		*locks = tlocks;
	} else {
		*locks = nullptr;
	}
	*locks_mask = static_cast<unsigned int>(size - 1);
	return 0;
}

void free_bucket_spinlocks(spinlock_t *locks) { kvfree(locks); }

rhash_head **rht_bucket_nested(const bucket_table *tbl, unsigned int hash)
{
	unsigned int index = hash & ((1u << tbl->nest) - 1);
	unsigned int size = tbl->size >> tbl->nest;
	unsigned int subhash = hash >> tbl->nest;
	auto *ntbl = reinterpret_cast<nested_table *>(rcu_dereference(const_cast<bucket_table *>(tbl)->buckets[0]));
	ntbl = rcu_dereference(ntbl[index].table);
	while (ntbl && size > NEST_LEN) {
		index = subhash & (NEST_LEN - 1);
		ntbl = rcu_dereference(ntbl[index].table);
		size >>= NEST_SHIFT;
		subhash >>= NEST_SHIFT;
	}
	if (!ntbl)
		return &rhnull.head;
	return &ntbl[subhash].bucket;
}

rhash_head **rht_bucket_nested_insert(rhashtable *, bucket_table *tbl, unsigned int hash)
{
	unsigned int index = hash & ((1u << tbl->nest) - 1);
	unsigned int size = tbl->size >> tbl->nest;
	auto *ntbl = reinterpret_cast<nested_table *>(rcu_dereference(tbl->buckets[0]));
	hash >>= tbl->nest;
	ntbl = nested_table_alloc(&ntbl[index].table, size <= NEST_LEN);
	while (ntbl && size > NEST_LEN) {
		index = hash & (NEST_LEN - 1);
		size >>= NEST_SHIFT;
		hash >>= NEST_SHIFT;
		ntbl = nested_table_alloc(&ntbl[index].table, size <= NEST_LEN);
	}
	if (!ntbl)
		return nullptr;
	return &ntbl[hash].bucket;
}

void *rhashtable_insert_slow(rhashtable *ht, const void *key, rhash_head *obj)
{
	void *data;
	do {
		rcu_read_lock();
		data = rhashtable_try_insert(ht, key, obj);
		rcu_read_unlock();
	} while (PTR_ERR(data) == -EAGAIN);
	return data;
}

void *__rhashtable_insert_fast(rhashtable *ht, const void *key, rhash_head *obj)
{
	rcu_read_lock();
	bucket_table *tbl = rcu_dereference(ht->tbl);
	unsigned int hash = rht_head_hashfn(ht, tbl, obj);
	spinlock_t *lock = rht_bucket_lock(tbl, hash);
	rhash_head **pprev = rht_bucket_insert(ht, tbl, hash);
	void *data;
	if (!pprev)
		goto slow_path;
	lock_bucket(lock);
	if (unlikely(rcu_dereference(tbl->future_tbl))) {
		unlock_bucket(lock);
		goto slow_path;
	}
	{
		unsigned int elasticity = RHT_ELASTICITY;
		rhash_head *head;
		for (head = *pprev; !rht_is_a_nulls(head); head = head->next) {
			if (!elasticity--) {
				unlock_bucket(lock);
				goto slow_path;
			}
			if (!key || rht_key_differs(ht, key, head)) {
				pprev = &head->next;
				continue;
			}
			data = rht_obj(ht, head);
			if (ht->rhlist) {
				auto *list = container_of(obj, rhlist_head, rhead);
				list->next = container_of(head, rhlist_head, rhead);
				__atomic_store_n(&obj->next, head->next, __ATOMIC_RELAXED);
				rcu_assign_pointer(*pprev, obj);
				data = nullptr;
			}
			unlock_bucket(lock);
			rcu_read_unlock();
			return data;
		}
		if (unlikely(rht_grow_above_max(ht, tbl))) {
			unlock_bucket(lock);
			rcu_read_unlock();
			return ERR_PTR<void>(-E2BIG);
		}
		if (unlikely(rht_grow_above_100(ht, tbl))) {
			unlock_bucket(lock);
			goto slow_path;
		}
		__atomic_store_n(&obj->next, head, __ATOMIC_RELAXED);
		if (ht->rhlist)
			container_of(obj, rhlist_head, rhead)->next = nullptr;
		rcu_assign_pointer(*pprev, obj);
		atomic_inc(&ht->nelems);
		if (rht_grow_above_75(ht, tbl))
			rht_schedule_work(ht);
		unlock_bucket(lock);
		rcu_read_unlock();
		return nullptr;
	}
slow_path:
	rcu_read_unlock();
	return rhashtable_insert_slow(ht, key, obj);
}

static int rhashtable_remove_one(rhashtable *ht, bucket_table *tbl, rhash_head *obj, bool rhlist)
{
	unsigned int hash = rht_head_hashfn(ht, tbl, obj);
	spinlock_t *lock = rht_bucket_lock(tbl, hash);
	int err = -ENOENT;
	lock_bucket(lock);
	rhash_head **pprev = rht_bucket_var(tbl, hash);
	for (rhash_head *he = *pprev; !rht_is_a_nulls(he); he = he->next) {
		rhlist_head *list = container_of(he, rhlist_head, rhead);
		if (he != obj) {
			pprev = &he->next;
			if (!rhlist)
				continue;
			rhlist_head **lpprev;
			do {
				lpprev = &list->next;
				list = list->next;
			} while (list && obj != &list->rhead);
			if (!list)
				continue;
			rcu_assign_pointer(*lpprev, list->next);
			err = 0;
			break;
		}
		rhash_head *next = obj->next;
		err = 1;
		if (rhlist && list->next) {
			// The next object of the key list takes the chain slot.
			list = list->next;
			__atomic_store_n(&list->rhead.next, next, __ATOMIC_RELAXED);
			next = &list->rhead;
			err = 0;
		}
		rcu_assign_pointer(*pprev, next);
		break;
	}
	unlock_bucket(lock);
	if (err > 0) {
		atomic_dec(&ht->nelems);
		if (unlikely(ht->p.automatic_shrinking && rht_shrink_below_30(ht, tbl)))
			rht_schedule_work(ht);
		err = 0;
	}
	return err;
}

int __rhashtable_remove_fast(rhashtable *ht, rhash_head *obj, bool rhlist)
{
	rcu_read_lock();
	bucket_table *tbl = rcu_dereference(ht->tbl);
	int err;
	// The object may have been moved on by a resize: try each table.
	while ((err = rhashtable_remove_one(ht, tbl, obj, rhlist)) &&
	       (tbl = rcu_dereference(tbl->future_tbl)))
		;
	rcu_read_unlock();
	return err;
}

static void rht_deferred_worker(work_struct *work)
{
	rhashtable *ht = container_of(work, rhashtable, run_work);
	int err = 0;
	mutex_lock(&ht->mutex);
	bucket_table *tbl = rhashtable_last_table(ht, ht->tbl);
	if (rht_grow_above_75(ht, tbl))
		err = rhashtable_rehash_alloc(ht, tbl, tbl->size * 2);
	else if (ht->p.automatic_shrinking && rht_shrink_below_30(ht, tbl))
		err = rhashtable_shrink(ht);
	else if (tbl->nest)
		err = rhashtable_rehash_alloc(ht, tbl, tbl->size);
	if (!err || err == -EEXIST) {
		int nerr = rhashtable_rehash_table(ht);
		err = err ?: nerr;
	}
	mutex_unlock(&ht->mutex);
	if (err)
		rht_schedule_work(ht);
}

int rhashtable_init(rhashtable *ht, const rhashtable_params *params)
{
	if ((!params->key_len && !params->obj_hashfn) || (params->obj_hashfn && !params->obj_cmpfn))
		return -EINVAL;
	memset(ht, 0, sizeof(*ht));
	mutex_init(&ht->mutex);
	spin_lock_init(&ht->lock);
	ht->p = *params;
	if (params->min_size)
		ht->p.min_size = static_cast<u16>(roundup_pow_of_two(params->min_size));
	ht->max_elems = 1u << 31;
	if (params->max_size) {
		ht->p.max_size = static_cast<unsigned int>(rounddown_pow_of_two(params->max_size));
		if (ht->p.max_size < ht->max_elems / 2)
			ht->max_elems = ht->p.max_size * 2;
	}
	ht->p.min_size = kstd::max<u16>(ht->p.min_size, HASH_MIN_SIZE);
	size_t size;
	if (params->nelem_hint)
		size = kstd::max<size_t>(ht->p.min_size, roundup_pow_of_two(params->nelem_hint * 4 / 3));
	else
		size = kstd::max<size_t>(HASH_DEFAULT_SIZE, ht->p.min_size);
	if (params->locks_mul)
		ht->p.locks_mul = static_cast<u8>(roundup_pow_of_two(params->locks_mul));
	else
		ht->p.locks_mul = BUCKET_LOCKS_PER_CPU;
	ht->key_len = ht->p.key_len;
	if (!params->hashfn) {
		ht->p.hashfn = rhashtable_jhash;
		if (!(ht->key_len & (sizeof(u32) - 1))) {
			ht->key_len /= sizeof(u32);
			ht->p.hashfn = rhashtable_jhash2;
		}
	}
	bucket_table *tbl = bucket_table_alloc(ht, size, GFP_KERNEL);
	if (unlikely(!tbl)) {
		size = kstd::max<size_t>(ht->p.min_size, HASH_MIN_SIZE);
		tbl = bucket_table_alloc(ht, size, GFP_KERNEL | __GFP_NOFAIL);
		BUG_ON(!tbl);
	}
	atomic_set(&ht->nelems, 0);
	rcu_assign_pointer(ht->tbl, tbl);
	INIT_WORK(&ht->run_work, rht_deferred_worker);
	return 0;
}

int rhltable_init(rhltable *hlt, const rhashtable_params *params)
{
	int err = rhashtable_init(&hlt->ht, params);
	hlt->ht.rhlist = true;
	return err;
}

static void rhashtable_free_one(rhashtable *ht, rhash_head *obj, void (*free_fn)(void *ptr, void *arg),
				void *arg)
{
	if (!ht->rhlist) {
		free_fn(rht_obj(ht, obj), arg);
		return;
	}
	auto *list = container_of(obj, rhlist_head, rhead);
	do {
		obj = &list->rhead;
		list = list->next;
		free_fn(rht_obj(ht, obj), arg);
	} while (list);
}

void rhashtable_free_and_destroy(rhashtable *ht, void (*free_fn)(void *ptr, void *arg), void *arg)
{
	cancel_work_sync(&ht->run_work);
	mutex_lock(&ht->mutex);
	bucket_table *tbl = ht->tbl;
	while (tbl) {
		if (free_fn) {
			for (unsigned int i = 0; i < tbl->size; i++) {
				rhash_head *pos = *rht_bucket_var(tbl, i);
				while (!rht_is_a_nulls(pos)) {
					rhash_head *next = pos->next;
					rhashtable_free_one(ht, pos, free_fn, arg);
					pos = next;
				}
			}
		}
		bucket_table *next_tbl = tbl->future_tbl;
		bucket_table_free(tbl);
		tbl = next_tbl;
	}
	ht->tbl = nullptr;
	mutex_unlock(&ht->mutex);
}

void rhashtable_destroy(rhashtable *ht) { rhashtable_free_and_destroy(ht, nullptr, nullptr); }
