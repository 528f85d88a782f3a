#pragma once
// The walk of a root domain's push chain over its overloaded CPUs. Callers
// hold the root domain's rto_lock; pull requests bump loop_next without it.
#include <korva/atomic.h>
#include <korva/cpumask.h>

// The next overloaded CPU after *rto_cpu, or -1 when the chain ends. At the
// end of a pass another pass starts only if a pull request came in since
// the last one began (loop_next moved away from *rto_loop), so a request
// made while the chain runs still reaches every overloaded CPU.
inline int rto_chain_next_cpu(const cpumask *rto_mask, int *rto_cpu, int *rto_loop, atomic_t *loop_next)
{
	for (;;) {
		unsigned int cpu = cpumask_next(*rto_cpu, rto_mask);
		if (cpu < nr_cpu_ids) {
			*rto_cpu = static_cast<int>(cpu);
			return *rto_cpu;
		}
		*rto_cpu = -1;
		int next = __atomic_load_n(&loop_next->counter, __ATOMIC_ACQUIRE);
		if (*rto_loop == next)
			return -1;
		*rto_loop = next;
	}
}

// Only one CPU at a time may start a chain.
inline bool rto_chain_start_trylock(atomic_t *start)
{
	int expected = 0;
	return __atomic_compare_exchange_n(&start->counter, &expected, 1, false, __ATOMIC_ACQUIRE,
					   __ATOMIC_RELAXED);
}

inline void rto_chain_start_unlock(atomic_t *start) { __atomic_store_n(&start->counter, 0, __ATOMIC_RELEASE); }
