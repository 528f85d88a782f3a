#pragma once
// INTERIM (docs/interim.md): read-copy-update for one CPU with no
// preemption. No reader can be inside a read-side section when a writer
// queues a callback, so call_rcu runs it at once; the RCU subsystem replaces
// this with real grace periods.
#include <korva/compiler.h>

struct rcu_head {
	rcu_head *next;
	void (*func)(rcu_head *head);
};

inline void call_rcu(rcu_head *head, void (*func)(rcu_head *head))
{
	head->func = func;
	func(head);
}
inline void synchronize_rcu() { barrier(); }
inline void rcu_read_lock() { barrier(); }
inline void rcu_read_unlock() { barrier(); }

#define rcu_assign_pointer(p, v) __atomic_store_n(&(p), (v), __ATOMIC_RELEASE)
#define rcu_dereference_raw(p) __atomic_load_n(&(p), __ATOMIC_CONSUME)
#define rcu_dereference(p) rcu_dereference_raw(p)
#define rcu_dereference_protected(p, c) (p)
