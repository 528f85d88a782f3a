// Resizable hash tables in the running kernel: a resize that an insertion
// asks for runs by itself on the system work queue, and destroying a table
// leaves no resize queued or running behind it.
#include <korva/jiffies.h>
#include <korva/kthread.h>
#include <korva/ktest.h>
#include <korva/rhashtable.h>
#include <korva/sched.h>
#include <korva/sched_attr.h>
#include <korva/slab.h>
#include <korva/string.h>

namespace {

struct item {
	u32 key;
	rhash_head node;
};

// Set when a kernel worker thread hashed a key: only the resize moves
// objects from one table to another outside the test's own thread.
bool hashed_in_kworker;

u32 watched_hash(const void *data, u32 len, u32 seed)
{
	if (!strncmp(current->comm, "kworker/", 8))
		__atomic_store_n(&hashed_in_kworker, true, __ATOMIC_RELAXED);
	return jhash(data, len, seed);
}

rhashtable_params item_params()
{
	rhashtable_params p{};
	p.key_len = sizeof(u32);
	p.key_offset = offsetof(item, key);
	p.head_offset = offsetof(item, node);
	p.hashfn = watched_hash;
	return p;
}

unsigned int table_size(rhashtable *ht)
{
	rcu_read_lock();
	unsigned int size = rcu_dereference(ht->tbl)->size;
	rcu_read_unlock();
	return size;
}

} // namespace

KTEST(rhashtable_kworker, insertion_grows_the_table_without_help)
{
	static rhashtable ht;
	static item items[49];
	rhashtable_params p = item_params();
	KASSERT_EQ(rhashtable_init(&ht, &p), 0);
	hashed_in_kworker = false;
	for (u32 i = 0; i < 49; i++) { // the 49th is above 75% of 64 buckets
		items[i].key = i;
		KEXPECT_EQ(rhashtable_insert_fast(&ht, &items[i].node), 0);
	}
	unsigned long deadline = jiffies + 5 * HZ;
	while (table_size(&ht) != 128 && time_before(jiffies, deadline))
		schedule_timeout_uninterruptible(1);
	KEXPECT_EQ(table_size(&ht), 128u);
	KEXPECT_TRUE(__atomic_load_n(&hashed_in_kworker, __ATOMIC_RELAXED));
	for (u32 i = 0; i < 49; i++)
		KEXPECT_EQ(rhashtable_lookup_fast(&ht, &items[i].key), &items[i]);
	rhashtable_destroy(&ht);
}

// A table freed right after the insertion that queued its resize: destroy
// must take the work off the queue or wait for it, or a worker would run on
// freed memory. Running above the kworker's class keeps this CPU's worker
// from taking the item before destroy does.
KTEST(rhashtable_kworker, destroy_cancels_a_queued_resize)
{
	static item items[49];
	int left_busy = 0;
	sched_param fifo = {1};
	KASSERT_EQ(sched_setscheduler_nocheck(current, SCHED_FIFO, &fifo), 0);
	for (int round = 0; round < 20; round++) {
		auto *ht = static_cast<rhashtable *>(kzalloc(sizeof(rhashtable), GFP_KERNEL));
		KASSERT_TRUE(ht != nullptr);
		rhashtable_params p = item_params();
		KASSERT_EQ(rhashtable_init(ht, &p), 0);
		for (u32 i = 0; i < 49; i++) {
			items[i].key = i;
			rhashtable_insert_fast(ht, &items[i].node);
		}
		rhashtable_destroy(ht);
		left_busy += work_busy(&ht->run_work) != 0;
		kfree(ht);
	}
	sched_param normal = {0};
	sched_setscheduler_nocheck(current, SCHED_NORMAL, &normal);
	KEXPECT_EQ(left_busy, 0);
}
