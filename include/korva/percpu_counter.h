#pragma once
// Approximate 64-bit counters: each CPU adds into its own 32-bit delta and
// folds it into the shared count once it reaches the batch; an exact sum
// walks the deltas.
#include <korva/gfp.h>
#include <korva/list.h>
#include <korva/percpu.h>
#include <korva/preempt.h>
#include <korva/spinlock.h>
#include <korva/types.h>

struct percpu_counter {
	raw_spinlock_t lock;
	s64 count;
	list_head list; // on percpu_counters, for CPU removal
	s32 *counters;  // per-CPU deltas
};

extern int percpu_counter_batch;

int __percpu_counter_init(percpu_counter *fbc, s64 amount, gfp_t gfp, void *key);
inline int percpu_counter_init(percpu_counter *fbc, s64 amount, gfp_t gfp)
{
	return __percpu_counter_init(fbc, amount, gfp, nullptr);
}
void percpu_counter_destroy(percpu_counter *fbc);
void percpu_counter_set(percpu_counter *fbc, s64 amount);
// Folds this CPU's delta plus amount into the shared count.
void __percpu_counter_fold(percpu_counter *fbc, s64 amount);

// -batch < v < batch, as one unsigned compare.
inline bool percpu_counter_in_batch(s32 v, s32 batch)
{
	return static_cast<u32>(v) + static_cast<u32>(batch) - 1 < 2 * static_cast<u32>(batch) - 1;
}

// The common add is one preemption-safe add to this CPU's delta and a
// compare; the shared lock is taken once the delta reaches the batch. An
// amount too large for the 32-bit delta is folded at once.
inline void percpu_counter_add_batch(percpu_counter *fbc, s64 amount, s32 batch)
{
	if (likely(static_cast<u64>(amount + (1l << 30)) < (1ul << 31))) {
		s32 count = this_cpu_add_return(*fbc->counters, static_cast<s32>(amount));
		if (likely(percpu_counter_in_batch(count, batch)))
			return;
		amount = 0;
	}
	__percpu_counter_fold(fbc, amount);
}
s64 __percpu_counter_sum(percpu_counter *fbc);
int __percpu_counter_compare(percpu_counter *fbc, s64 rhs, s32 batch);
// Folds a removed CPU's deltas into every counter and recomputes the batch.
int percpu_counter_cpu_dead(unsigned int cpu);
int percpu_counter_startup();

inline void percpu_counter_add(percpu_counter *fbc, s64 amount)
{
	percpu_counter_add_batch(fbc, amount, percpu_counter_batch);
}
inline void percpu_counter_inc(percpu_counter *fbc) { percpu_counter_add(fbc, 1); }
inline void percpu_counter_dec(percpu_counter *fbc) { percpu_counter_add(fbc, -1); }
inline void percpu_counter_sub(percpu_counter *fbc, s64 amount) { percpu_counter_add(fbc, -amount); }
inline s64 percpu_counter_read(const percpu_counter *fbc) { return READ_ONCE(fbc->count); }
// The rough value, never negative.
inline s64 percpu_counter_read_positive(const percpu_counter *fbc)
{
	s64 ret = READ_ONCE(fbc->count);
	return ret >= 0 ? ret : 0;
}
inline s64 percpu_counter_sum(percpu_counter *fbc) { return __percpu_counter_sum(fbc); }
inline s64 percpu_counter_sum_positive(percpu_counter *fbc)
{
	s64 ret = __percpu_counter_sum(fbc);
	return ret < 0 ? 0 : ret;
}
inline int percpu_counter_compare(percpu_counter *fbc, s64 rhs)
{
	return __percpu_counter_compare(fbc, rhs, percpu_counter_batch);
}
inline bool percpu_counter_initialized(const percpu_counter *fbc) { return fbc->counters != nullptr; }
