// The PID allocator on a namespace of the test's own: numbers from 1, the
// wrap to 300 after pid_max - 1, exhaustion as -EAGAIN, reuse after a free,
// and the numbers a pid shows in other namespaces.
#include <korva/errno.h>
#include <korva/kernel.h>
#include <korva/ktest.h>
#include <korva/pid.h>
#include <korva/rcupdate.h>
#include <korva/slab.h>
#include <korva/vmalloc.h>

namespace {
struct test_ns {
	pid_namespace ns = {};
	test_ns()
	{
		atomic_set(&ns.count, 1);
		idr_init(&ns.idr);
		ns.pid_allocated = PIDNS_ADDING;
		ns.pid_cachep = kmem_cache_create("pid_test", sizeof(pid), 0, 0, nullptr);
	}
	~test_ns()
	{
		idr_destroy(&ns.idr);
		rcu_barrier();
		kmem_cache_destroy(ns.pid_cachep);
	}
};

// Frees a pid as release_task would, and lets its record go.
void drop(pid *p)
{
	free_pid(p);
	rcu_barrier();
}
} // namespace

KTEST(pid_alloc, first_numbers_lookup_and_reuse)
{
	test_ns t;
	pid *a = alloc_pid(&t.ns);
	KASSERT_FALSE(IS_ERR(a));
	pid *b = alloc_pid(&t.ns);
	KASSERT_FALSE(IS_ERR(b));
	KEXPECT_EQ(pid_nr(a), 1);
	KEXPECT_EQ(pid_nr(b), 2);
	KEXPECT_EQ(find_pid_ns(2, &t.ns), b);
	KEXPECT_TRUE(find_pid_ns(3, &t.ns) == nullptr);
	KEXPECT_EQ(pid_nr_ns(b, &t.ns), 2);
	KEXPECT_EQ(pid_nr_ns(b, &init_pid_ns), 0); // not made in that namespace
	KEXPECT_EQ(t.ns.pid_allocated, PIDNS_ADDING + 2);
	drop(a);
	KEXPECT_TRUE(find_pid_ns(1, &t.ns) == nullptr);
	KEXPECT_EQ(t.ns.pid_allocated, PIDNS_ADDING + 1);
	drop(b);
	// A namespace that no longer accepts tasks.
	disable_pid_allocation(&t.ns);
	pid *c = alloc_pid(&t.ns);
	KEXPECT_TRUE(IS_ERR(c));
	KEXPECT_EQ(PTR_ERR(c), -ENOMEM);
}

KTEST(pid_alloc, wraps_to_300_then_runs_out)
{
	test_ns t;
	pid *first = alloc_pid(&t.ns);
	KASSERT_FALSE(IS_ERR(first));
	// Past the reserved range the cursor wraps to 300, not to 1.
	idr_set_cursor(&t.ns.idr, static_cast<unsigned>(pid_max - 1));
	pid *last = alloc_pid(&t.ns);
	pid *wrapped = alloc_pid(&t.ns);
	KASSERT_FALSE(IS_ERR(last) || IS_ERR(wrapped));
	KEXPECT_EQ(pid_nr(last), pid_max - 1);
	KEXPECT_EQ(pid_nr(wrapped), RESERVED_PIDS);

	// Every number in use: -EAGAIN, not -ENOSPC.
	int n = pid_max;
	auto **all = static_cast<pid **>(vzalloc(static_cast<unsigned long>(n) * sizeof(pid *)));
	KASSERT_TRUE(all != nullptr);
	int got = 0;
	for (;;) {
		pid *p = alloc_pid(&t.ns);
		if (IS_ERR(p)) {
			KEXPECT_EQ(PTR_ERR(p), -EAGAIN);
			break;
		}
		all[got++] = p;
		if (got > n) {
			KEXPECT_LT(got, n);
			break;
		}
	}
	// Past the reserved range only 300 and up come back: 301 to
	// pid_max - 2 were still free.
	KEXPECT_EQ(got, pid_max - 302);
	// A freed number is handed out again.
	int reused = pid_nr(all[got / 2]);
	free_pid(all[got / 2]);
	pid *again = alloc_pid(&t.ns);
	KASSERT_FALSE(IS_ERR(again));
	KEXPECT_EQ(pid_nr(again), reused);
	all[got / 2] = again;
	for (int i = 0; i < got; i++)
		free_pid(all[i]);
	free_pid(first);
	free_pid(last);
	free_pid(wrapped);
	rcu_barrier();
	vfree(all);
}
