// Instructions per read-side section (lock and unlock, outermost), per
// call_rcu with the callback's later invocation and the barrier's share,
// and per grace period waited for with synchronize_rcu (guest
// instructions of all CPUs while the caller waits).
#include <korva/kbench.h>
#include <korva/rcupdate.h>
#include <korva/slab.h>

KBENCH_GOAL(rcu_read_lock_unlock, 20)
{
	for (unsigned long i = 0; i < ops; i++) {
		rcu_read_lock();
		rcu_read_unlock();
	}
}

static void kbench_noop_cb(rcu_head *) {}

KBENCH_GOAL(call_rcu, 60)
{
	auto *heads = static_cast<rcu_head *>(kmalloc(sizeof(rcu_head) * ops, GFP_KERNEL));
	if (!heads)
		return;
	for (unsigned long i = 0; i < ops; i++)
		call_rcu(&heads[i], kbench_noop_cb);
	rcu_barrier();
	kfree(heads);
}

KBENCH_GOAL(rcu_grace_period, 13000)
{
	for (unsigned long i = 0; i < ops; i++)
		synchronize_rcu();
}
