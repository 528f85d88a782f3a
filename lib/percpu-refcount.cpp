// Per-CPU reference counts: the mode switches. Gets and puts are inline in
// the header; everything here runs under the one switch lock, which sleeps.
#include <korva/bug.h>
#include <korva/cpumask.h>
#include <korva/errno.h>
#include <korva/kernel.h>
#include <korva/percpu-refcount.h>
#include <korva/percpu_alloc.h>
#include <korva/spinlock.h>
#include <korva/wait.h>

namespace {
// Added to count in per-CPU mode so that it cannot reach zero while the
// slots still hold unsummed gets and puts.
constexpr unsigned long PERCPU_COUNT_BIAS = 1ul << 63;

DEFINE_SPINLOCK(percpu_ref_switch_lock);
DECLARE_WAIT_QUEUE_HEAD(percpu_ref_switch_waitq);

unsigned long *percpu_count_ptr(percpu_ref *ref)
{
	return reinterpret_cast<unsigned long *>(
		__atomic_load_n(&ref->percpu_count_ptr, __ATOMIC_RELAXED) & ~__PERCPU_REF_ATOMIC_DEAD);
}

unsigned long ref_flags(percpu_ref *ref)
{
	return __atomic_load_n(&ref->percpu_count_ptr, __ATOMIC_RELAXED) & __PERCPU_REF_ATOMIC_DEAD;
}

percpu_ref_func_t confirm_of(percpu_ref *ref)
{
	return __atomic_load_n(&ref->confirm_switch, __ATOMIC_ACQUIRE);
}

void set_confirm(percpu_ref *ref, percpu_ref_func_t f)
{
	__atomic_store_n(&ref->confirm_switch, f, __ATOMIC_RELEASE);
}

void percpu_ref_noop_confirm_switch(percpu_ref *) {}

// After the grace period no CPU can still be adding to a slot.
void percpu_ref_switch_to_atomic_rcu(rcu_head *rcu)
{
	percpu_ref *ref = container_of(rcu, percpu_ref, rcu);
	unsigned long *percpu_count = percpu_count_ptr(ref);
	unsigned long count = 0;
	unsigned int cpu;
	// Wrapping sum: one CPU may have seen more puts than gets.
	for_each_possible_cpu(cpu)
		count += *per_cpu_ptr(percpu_count, cpu);

	// One add moves the slots' sum in and takes the bias out.
	atomic_long_add(static_cast<long>(count - PERCPU_COUNT_BIAS), &ref->count);
	WARN_ONCE(atomic_long_read(&ref->count) <= 0,
		  "percpu ref (%pf) <= 0 (%ld) after switching to atomic",
		  reinterpret_cast<void *>(ref->release), static_cast<long>(atomic_long_read(&ref->count)));

	confirm_of(ref)(ref);
	set_confirm(ref, nullptr);
	wake_up_all(&percpu_ref_switch_waitq);
	// The reference that kept the ref alive across the switch.
	percpu_ref_put(ref);
}

void __percpu_ref_switch_to_atomic(percpu_ref *ref, percpu_ref_func_t confirm_switch)
{
	if (ref_flags(ref) & __PERCPU_REF_ATOMIC) {
		if (confirm_switch)
			confirm_switch(ref);
		return;
	}
	// From here on every CPU that sees the bit counts in count.
	__atomic_fetch_or(&ref->percpu_count_ptr, __PERCPU_REF_ATOMIC, __ATOMIC_RELEASE);
	set_confirm(ref, confirm_switch ? confirm_switch : percpu_ref_noop_confirm_switch);
	percpu_ref_get(ref);
	call_rcu_sched(&ref->rcu, percpu_ref_switch_to_atomic_rcu);
}

void __percpu_ref_switch_to_percpu(percpu_ref *ref)
{
	unsigned long *percpu_count = percpu_count_ptr(ref);
	BUG_ON(!percpu_count);
	if (!(ref_flags(ref) & __PERCPU_REF_ATOMIC))
		return;
	atomic_long_add(static_cast<long>(PERCPU_COUNT_BIAS), &ref->count);
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		__atomic_store_n(per_cpu_ptr(percpu_count, cpu), 0ul, __ATOMIC_RELAXED);
	// A CPU that sees the bit clear sees the zeroed slots too.
	__atomic_fetch_and(&ref->percpu_count_ptr, ~__PERCPU_REF_ATOMIC, __ATOMIC_RELEASE);
}

// Called and returns with the switch lock held.
void __percpu_ref_switch_mode(percpu_ref *ref, percpu_ref_func_t confirm_switch,
			      unsigned long *flags)
{
	// One switch of a ref at a time.
	while (confirm_of(ref)) {
		spin_unlock_irqrestore(&percpu_ref_switch_lock, *flags);
		wait_event(percpu_ref_switch_waitq, !confirm_of(ref));
		spin_lock_irqsave(&percpu_ref_switch_lock, *flags);
	}
	if (ref->force_atomic || (ref_flags(ref) & __PERCPU_REF_DEAD))
		__percpu_ref_switch_to_atomic(ref, confirm_switch);
	else
		__percpu_ref_switch_to_percpu(ref);
}
} // namespace

int percpu_ref_init(percpu_ref *ref, percpu_ref_func_t release, unsigned int flags, gfp_t gfp)
{
	size_t align = alignof(unsigned long) > (1u << __PERCPU_REF_FLAG_BITS)
			       ? alignof(unsigned long)
			       : (1u << __PERCPU_REF_FLAG_BITS);
	void *slots = __alloc_percpu_gfp(sizeof(unsigned long), align, gfp);
	if (!slots)
		return -ENOMEM;
	unsigned long ptr = reinterpret_cast<unsigned long>(slots);
	ref->force_atomic = flags & PERCPU_REF_INIT_ATOMIC;

	unsigned long start_count = 0;
	if (flags & (PERCPU_REF_INIT_ATOMIC | PERCPU_REF_INIT_DEAD))
		ptr |= __PERCPU_REF_ATOMIC;
	else
		start_count += PERCPU_COUNT_BIAS;
	if (flags & PERCPU_REF_INIT_DEAD)
		ptr |= __PERCPU_REF_DEAD;
	else
		start_count++;
	ref->percpu_count_ptr = ptr;
	atomic_long_set(&ref->count, static_cast<long>(start_count));
	ref->release = release;
	ref->confirm_switch = nullptr;
	return 0;
}

void percpu_ref_exit(percpu_ref *ref)
{
	unsigned long *percpu_count = percpu_count_ptr(ref);
	if (!percpu_count)
		return;
	WARN_ON_ONCE(confirm_of(ref));
	free_percpu(percpu_count);
	ref->percpu_count_ptr = __PERCPU_REF_ATOMIC_DEAD;
}

void percpu_ref_switch_to_atomic(percpu_ref *ref, percpu_ref_func_t confirm_switch)
{
	unsigned long flags;
	spin_lock_irqsave(&percpu_ref_switch_lock, flags);
	ref->force_atomic = true;
	__percpu_ref_switch_mode(ref, confirm_switch, &flags);
	spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

void percpu_ref_switch_to_atomic_sync(percpu_ref *ref)
{
	percpu_ref_switch_to_atomic(ref, nullptr);
	wait_event(percpu_ref_switch_waitq, !confirm_of(ref));
}

void percpu_ref_switch_to_percpu(percpu_ref *ref)
{
	unsigned long flags;
	spin_lock_irqsave(&percpu_ref_switch_lock, flags);
	ref->force_atomic = false;
	__percpu_ref_switch_mode(ref, nullptr, &flags);
	spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

void percpu_ref_kill_and_confirm(percpu_ref *ref, percpu_ref_func_t confirm_kill)
{
	unsigned long flags;
	spin_lock_irqsave(&percpu_ref_switch_lock, flags);
	WARN_ONCE(ref_flags(ref) & __PERCPU_REF_DEAD, "%s called more than once on %pf!",
		  __func__, reinterpret_cast<void *>(ref->release));
	__atomic_fetch_or(&ref->percpu_count_ptr, __PERCPU_REF_DEAD, __ATOMIC_RELEASE);
	__percpu_ref_switch_mode(ref, confirm_kill, &flags);
	// The initial reference.
	percpu_ref_put(ref);
	spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

void percpu_ref_reinit(percpu_ref *ref)
{
	unsigned long flags;
	spin_lock_irqsave(&percpu_ref_switch_lock, flags);
	WARN_ON_ONCE(!percpu_ref_is_zero(ref));
	__atomic_fetch_and(&ref->percpu_count_ptr, ~__PERCPU_REF_DEAD, __ATOMIC_RELEASE);
	percpu_ref_get(ref);
	__percpu_ref_switch_mode(ref, nullptr, &flags);
	spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}
