// A memory-pool request that may sleep: with the reserve empty and the
// allocator failing it waits, and the element a free hands back is its.
#include <korva/completion.h>
#include <korva/kernel.h>
#include <korva/kthread.h>
#include <korva/ktest.h>
#include <korva/mempool.h>
#include <korva/sched.h>
#include "../../kernel/tests/ktest_kthread.h"

namespace {
int alloc_calls;
void *always_fail(gfp_t, void *)
{
	__atomic_add_fetch(&alloc_calls, 1, __ATOMIC_RELAXED);
	return nullptr;
}
void never_called(void *, void *) {}

struct waiter {
	mempool_t *pool;
	completion started, done;
	void *got;
};

int waiter_fn(void *arg)
{
	auto *w = static_cast<waiter *>(arg);
	complete(&w->started);
	w->got = mempool_alloc(w->pool, GFP_KERNEL);
	complete(&w->done);
	return ktest_sleep_until_stopped();
}
} // namespace

KTEST(mempool, sleeping_request_gets_the_freed_element)
{
	static char element[16];
	static void *slot;
	static mempool_t pool;
	pool = {};
	// A reserve of one, filled by hand and then taken.
	alloc_calls = 0;
	KASSERT_EQ(mempool_init(&pool, 1, [](gfp_t, void *) -> void * { return element; }, never_called, nullptr), 0);
	pool.alloc = always_fail;
	slot = mempool_alloc(&pool, GFP_ATOMIC);
	KASSERT_TRUE(slot == element);
	KEXPECT_EQ(pool.curr_nr, 0);

	static waiter w;
	w.pool = &pool;
	w.got = nullptr;
	init_completion(&w.started);
	init_completion(&w.done);
	task_struct *t = kthread_run(waiter_fn, &w, "mempool_waiter");
	KASSERT_FALSE(IS_ERR(t));
	wait_for_completion(&w.started);
	// It sleeps on the pool once both attempts failed.
	for (int i = 0; i < 1000 && !wq_has_sleeper(&pool.wait); i++)
		schedule_timeout_uninterruptible(1);
	KEXPECT_TRUE(wq_has_sleeper(&pool.wait));
	KEXPECT_FALSE(completion_done(&w.done));
	KEXPECT_GE(__atomic_load_n(&alloc_calls, __ATOMIC_RELAXED), 2);
	mempool_free(slot, &pool);
	wait_for_completion(&w.done);
	KEXPECT_TRUE(w.got == element);
	kthread_stop(t);
	// Back into the reserve, which mempool_exit empties without the
	// allocator's free ever having run for it twice.
	mempool_free(w.got, &pool);
	mempool_exit(&pool);
}
