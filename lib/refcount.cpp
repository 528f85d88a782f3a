// The out-of-line halves of the reference counts: the checked library
// operations, the lock-taking decrements, and the host stand-in for the
// saturation trap of the inline operations.
#include <asm/ptrace.h>
#include <korva/bug.h>
#include <korva/mutex.h>
#include <korva/refcount.h>
#include <korva/spinlock.h>

#ifdef KORVA_HOST
// Host test programs take no traps: the inline operations call these, which
// do what the trap handler does in the kernel.
noinline void refcount_saturate_trap(refcount_t *r, int result, bool overflow)
{
	atomic_set(&r->refs, REFCOUNT_SATURATED);
	pt_regs regs = {};
	regs.ip = reinterpret_cast<unsigned long>(__builtin_return_address(0));
	if (overflow)
		refcount_error_report(&regs, "overflow");
	else if (result == 0)
		refcount_error_report(&regs, "hit zero");
	else if (result > 0)
		refcount_error_report(&regs, "unexpected saturation");
	// A result already below zero was saturated before: stay quiet.
}

noinline void refcount_forced_trap(refcount_t *r, int old)
{
	atomic_set(&r->refs, REFCOUNT_SATURATED);
	if (old >= 0) {
		pt_regs regs = {};
		regs.ip = reinterpret_cast<unsigned long>(__builtin_return_address(0));
		refcount_error_report(&regs, "unexpected saturation");
	}
}
#endif

namespace {
unsigned int *raw(refcount_t *r) { return reinterpret_cast<unsigned int *>(&r->refs.counter); }
} // namespace

bool refcount_add_not_zero_checked(unsigned int i, refcount_t *r)
{
	unsigned int val = *raw(r), new_val;
	do {
		if (!val)
			return false;
		if (unlikely(val == REFCOUNT_CHECKED_SATURATED))
			return true;
		if (__builtin_add_overflow(val, i, &new_val))
			new_val = REFCOUNT_CHECKED_SATURATED;
	} while (!try_cmpxchg(raw(r), &val, new_val));
	WARN_ONCE(new_val == REFCOUNT_CHECKED_SATURATED, "refcount_t: saturated; leaking memory.\n");
	return true;
}

void refcount_add_checked(unsigned int i, refcount_t *r)
{
	WARN_ONCE(!refcount_add_not_zero_checked(i, r), "refcount_t: addition on 0; use-after-free.\n");
}

bool refcount_inc_not_zero_checked(refcount_t *r)
{
	unsigned int val = *raw(r), new_val;
	do {
		new_val = val + 1;
		if (!val)
			return false;
		if (unlikely(!new_val))
			return true;
	} while (!try_cmpxchg(raw(r), &val, new_val));
	WARN_ONCE(new_val == REFCOUNT_CHECKED_SATURATED, "refcount_t: saturated; leaking memory.\n");
	return true;
}

void refcount_inc_checked(refcount_t *r)
{
	WARN_ONCE(!refcount_inc_not_zero_checked(r), "refcount_t: increment on 0; use-after-free.\n");
}

bool refcount_sub_and_test_checked(unsigned int i, refcount_t *r)
{
	unsigned int val = *raw(r), new_val;
	do {
		if (unlikely(val == REFCOUNT_CHECKED_SATURATED))
			return false;
		if (i > val) {
			WARN_ONCE(1, "refcount_t: underflow; use-after-free.\n");
			return false;
		}
		new_val = val - i;
	} while (!try_cmpxchg(raw(r), &val, new_val));
	return !new_val;
}

bool refcount_dec_and_test_checked(refcount_t *r) { return refcount_sub_and_test_checked(1, r); }

void refcount_dec_checked(refcount_t *r)
{
	WARN_ONCE(refcount_dec_and_test_checked(r), "refcount_t: decrement hit 0; leaking memory.\n");
}

bool refcount_dec_if_one(refcount_t *r)
{
	int val = 1;
	return atomic_try_cmpxchg(&r->refs, &val, 0);
}

bool refcount_dec_not_one(refcount_t *r)
{
	unsigned int val = *raw(r), new_val;
	do {
		if (unlikely(val == REFCOUNT_CHECKED_SATURATED))
			return true;
		if (val == 1)
			return false;
		if (val == 0) {
			WARN_ONCE(1, "refcount_t: underflow; use-after-free.\n");
			return true;
		}
		new_val = val - 1;
	} while (!try_cmpxchg(raw(r), &val, new_val));
	return true;
}

// The common case (not the last reference) takes no lock; the lock is taken
// only when the count may reach zero, and a racing increment is seen by the
// second decrement.
bool refcount_dec_and_lock(refcount_t *r, spinlock_t *lock)
{
	if (refcount_dec_not_one(r))
		return false;
	spin_lock(lock);
	if (!refcount_dec_and_test(r)) {
		spin_unlock(lock);
		return false;
	}
	return true;
}

bool refcount_dec_and_lock_irqsave(refcount_t *r, spinlock_t *lock, unsigned long *flags)
{
	if (refcount_dec_not_one(r))
		return false;
	spin_lock_irqsave(lock, *flags);
	if (!refcount_dec_and_test(r)) {
		spin_unlock_irqrestore(lock, *flags);
		return false;
	}
	return true;
}

bool refcount_dec_and_mutex_lock(refcount_t *r, mutex *lock)
{
	if (refcount_dec_not_one(r))
		return false;
	mutex_lock(lock);
	if (!refcount_dec_and_test(r)) {
		mutex_unlock(lock);
		return false;
	}
	return true;
}
