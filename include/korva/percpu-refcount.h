#pragma once
// Reference counts for objects taken and dropped very often and killed once.
// While live, get and put touch only this CPU's slot; killing switches the
// count to one shared atomic after a grace period, from when on `release`
// runs as the count reaches zero.
#include <korva/atomic.h>
#include <korva/compiler.h>
#include <korva/gfp.h>
#include <korva/percpu.h>
#include <korva/rcupdate.h>
#include <korva/types.h>

struct percpu_ref;
using percpu_ref_func_t = void (*)(percpu_ref *);

// Low bits of percpu_count_ptr.
constexpr unsigned long __PERCPU_REF_ATOMIC = 1ul << 0;
constexpr unsigned long __PERCPU_REF_DEAD = 1ul << 1;
constexpr unsigned long __PERCPU_REF_ATOMIC_DEAD = __PERCPU_REF_ATOMIC | __PERCPU_REF_DEAD;
constexpr unsigned int __PERCPU_REF_FLAG_BITS = 2;

// percpu_ref_init flags.
constexpr unsigned int PERCPU_REF_INIT_ATOMIC = 1u << 0; // start (and stay) atomic
constexpr unsigned int PERCPU_REF_INIT_DEAD = 1u << 1;   // start killed, count 0

struct percpu_ref {
	atomic_long_t count;
	unsigned long percpu_count_ptr; // slots | flag bits
	percpu_ref_func_t release;
	percpu_ref_func_t confirm_switch; // non-null while switching to atomic
	bool force_atomic : 1;
	rcu_head rcu;
};

int percpu_ref_init(percpu_ref *ref, percpu_ref_func_t release, unsigned int flags, gfp_t gfp);
void percpu_ref_exit(percpu_ref *ref);
void percpu_ref_switch_to_atomic(percpu_ref *ref, percpu_ref_func_t confirm_switch);
void percpu_ref_switch_to_atomic_sync(percpu_ref *ref);
void percpu_ref_switch_to_percpu(percpu_ref *ref);
void percpu_ref_kill_and_confirm(percpu_ref *ref, percpu_ref_func_t confirm_kill);
void percpu_ref_reinit(percpu_ref *ref);

inline void percpu_ref_kill(percpu_ref *ref) { percpu_ref_kill_and_confirm(ref, nullptr); }

// The slots, unless the ref is atomic or dead. The pointer is read once:
// the switch to per-CPU mode zeroes the slots before it clears the bit.
__always_inline bool __ref_is_percpu(percpu_ref *ref, unsigned long **percpu_countp)
{
	unsigned long ptr = __atomic_load_n(&ref->percpu_count_ptr, __ATOMIC_ACQUIRE);
	if (unlikely(ptr & __PERCPU_REF_ATOMIC_DEAD))
		return false;
	*percpu_countp = reinterpret_cast<unsigned long *>(ptr);
	return true;
}

inline void percpu_ref_get_many(percpu_ref *ref, unsigned long nr)
{
	unsigned long *percpu_count;
	rcu_read_lock_sched();
	if (__ref_is_percpu(ref, &percpu_count))
		this_cpu_add(*percpu_count, nr);
	else
		atomic_long_add(static_cast<long>(nr), &ref->count);
	rcu_read_unlock_sched();
}
inline void percpu_ref_get(percpu_ref *ref) { percpu_ref_get_many(ref, 1); }

inline void percpu_ref_put_many(percpu_ref *ref, unsigned long nr)
{
	unsigned long *percpu_count;
	rcu_read_lock_sched();
	if (__ref_is_percpu(ref, &percpu_count))
		this_cpu_sub(*percpu_count, nr);
	else if (unlikely(atomic_long_sub_and_test(static_cast<long>(nr), &ref->count)))
		ref->release(ref);
	rcu_read_unlock_sched();
}
inline void percpu_ref_put(percpu_ref *ref) { percpu_ref_put_many(ref, 1); }

inline bool percpu_ref_tryget(percpu_ref *ref)
{
	unsigned long *percpu_count;
	bool ret;
	rcu_read_lock_sched();
	if (__ref_is_percpu(ref, &percpu_count)) {
		this_cpu_inc(*percpu_count);
		ret = true;
	} else {
		ret = atomic_long_inc_not_zero(&ref->count);
	}
	rcu_read_unlock_sched();
	return ret;
}

// Fails once the ref was killed, even while references remain.
inline bool percpu_ref_tryget_live(percpu_ref *ref)
{
	unsigned long *percpu_count;
	bool ret = false;
	rcu_read_lock_sched();
	if (__ref_is_percpu(ref, &percpu_count)) {
		this_cpu_inc(*percpu_count);
		ret = true;
	} else if (!(__atomic_load_n(&ref->percpu_count_ptr, __ATOMIC_RELAXED) & __PERCPU_REF_DEAD)) {
		ret = atomic_long_inc_not_zero(&ref->count);
	}
	rcu_read_unlock_sched();
	return ret;
}

inline bool percpu_ref_is_dying(percpu_ref *ref)
{
	return __atomic_load_n(&ref->percpu_count_ptr, __ATOMIC_RELAXED) & __PERCPU_REF_DEAD;
}

inline bool percpu_ref_is_zero(percpu_ref *ref)
{
	unsigned long *percpu_count;
	if (__ref_is_percpu(ref, &percpu_count))
		return false;
	return !atomic_long_read(&ref->count);
}
