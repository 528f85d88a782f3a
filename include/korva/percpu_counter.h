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
// Folds count (this CPU's delta plus amount) into the shared count and
// takes the delta it contained back off the slot. Preemption is disabled.
void __percpu_counter_fold(percpu_counter *fbc, s64 count, s64 amount);

// The common add is a read and one add on this CPU's delta; the shared lock
// is taken once the delta reaches the batch. Preemption stays disabled
// throughout, so the delta folded is the one that reached the batch: with
// a migration in between, the old CPU's delta would stay at or past it and
// the rough count could drift beyond batch per CPU.
inline void percpu_counter_add_batch(percpu_counter *fbc, s64 amount, s32 batch)
{
	preempt_disable();
	s64 count = __this_cpu_read(*fbc->counters) + amount;
	if (count >= batch || count <= -batch)
		__percpu_counter_fold(fbc, count, amount);
	else
		this_cpu_add(*fbc->counters, static_cast<s32>(amount));
	preempt_enable();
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
