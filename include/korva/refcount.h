#pragma once
// Saturating reference counts. A count that would overflow, or drop below
// zero, or be raised from zero, is pinned at a saturation value instead:
// the object then leaks rather than being freed while still in use.
#include <korva/atomic.h>
#include <korva/compiler.h>
#include <korva/kernel.h>

struct refcount_struct {
	atomic_t refs;
};
typedef refcount_struct refcount_t;
static_assert(sizeof(refcount_t) == 4);

#define REFCOUNT_INIT(n) {.refs = ATOMIC_INIT(n)}
// Where the inline operations pin a count: half of the most negative int, so
// that racing increments and decrements stay negative.
constexpr int REFCOUNT_SATURATED = INT_MIN / 2;
// Where the checked library operations pin it.
constexpr unsigned int REFCOUNT_CHECKED_SATURATED = 0xffffffffu;

inline void refcount_set(refcount_t *r, int n) { atomic_set(&r->refs, n); }
inline unsigned int refcount_read(const refcount_t *r) { return atomic_read(&r->refs); }

struct pt_regs;
// Reports a saturation event (kind: "hit zero", "overflow" or "unexpected
// saturation") at the code address in regs.
void refcount_error_report(pt_regs *regs, const char *kind);

#ifndef KORVA_HOST
#include <asm/extable.h>

// A bad result jumps to a stub out of line that names the counter in RCX and
// traps; ex_handler_refcount pins the counter at REFCOUNT_SATURATED, reports
// from the flags of the failed operation, and resumes after the check. The
// fast path is the locked operation and one conditional jump.
#define _REFCOUNT_EXCEPTION                                                                      \
	".pushsection .text..refcount,\"ax?\"\n"                                                   \
	"111:\tlea %[var], %%rcx\n"                                                               \
	"112:\tud2\n"                                                                             \
	".popsection\n"                                                                           \
	"113:\n" _ASM_EXTABLE_REFCOUNT(112b, 113b)

inline void refcount_add(int i, refcount_t *r)
{
	asm volatile("lock addl %[i], %[var]\n\t"
		     "js 111f\n" _REFCOUNT_EXCEPTION
		     : [var] "+m"(r->refs.counter)
		     : [i] "ir"(i)
		     : "cc", "cx", "memory");
}
inline void refcount_inc(refcount_t *r) { refcount_add(1, r); }

inline void refcount_dec(refcount_t *r)
{
	asm volatile("lock decl %[var]\n\t"
		     "jle 111f\n" _REFCOUNT_EXCEPTION
		     : [var] "+m"(r->refs.counter)
		     :
		     : "cc", "cx", "memory");
}

// After a trap the flags are those of the negative result: not zero.
[[nodiscard]] inline bool refcount_sub_and_test(int i, refcount_t *r)
{
	bool zero;
	asm volatile("lock subl %[i], %[var]\n\t"
		     "js 111f\n" _REFCOUNT_EXCEPTION
		     : [var] "+m"(r->refs.counter), "=@cce"(zero)
		     : [i] "ir"(i)
		     : "cx", "memory");
	return zero;
}

// The forced trap of the add-if-not-zero forms: the flags of a test of the
// old value tell the handler whether it was already saturated.
inline void refcount_forced_trap(refcount_t *r, int old)
{
	asm volatile("testl %[old], %[old]\n\t"
		     "lea %[var], %%rcx\n"
		     "1:\tud2\n"
		     "2:\n" _ASM_EXTABLE_REFCOUNT(1b, 2b)
		     : [var] "+m"(r->refs.counter)
		     : [old] "r"(old)
		     : "cc", "cx", "memory");
}
#undef _REFCOUNT_EXCEPTION

#else // KORVA_HOST: host test programs take no traps; these calls have the
      // trap handler's effect.

void refcount_saturate_trap(refcount_t *r, int result, bool overflow);
void refcount_forced_trap(refcount_t *r, int old);

inline void refcount_add(int i, refcount_t *r)
{
	int old = atomic_fetch_add(i, &r->refs), result;
	bool ovf = __builtin_add_overflow(old, i, &result);
	if (unlikely(result < 0))
		refcount_saturate_trap(r, result, ovf);
}
inline void refcount_inc(refcount_t *r) { refcount_add(1, r); }

inline void refcount_dec(refcount_t *r)
{
	int result = atomic_sub_return(1, &r->refs);
	if (unlikely(result <= 0))
		refcount_saturate_trap(r, result, false);
}

[[nodiscard]] inline bool refcount_sub_and_test(int i, refcount_t *r)
{
	int result = atomic_sub_return(i, &r->refs);
	if (unlikely(result < 0)) {
		refcount_saturate_trap(r, result, false);
		return false;
	}
	return result == 0;
}
#endif

[[nodiscard]] inline bool refcount_dec_and_test(refcount_t *r)
{
	return refcount_sub_and_test(1, r);
}

[[nodiscard]] inline bool refcount_add_not_zero(int i, refcount_t *r)
{
	int c = atomic_read(&r->refs), result;
	do {
		if (unlikely(c == 0))
			return false;
		if (unlikely(c < 0 || c == INT_MAX || __builtin_add_overflow(c, i, &result))) {
			refcount_forced_trap(r, c);
			return true;
		}
	} while (!atomic_try_cmpxchg(&r->refs, &c, result));
	return true;
}
[[nodiscard]] inline bool refcount_inc_not_zero(refcount_t *r)
{
	return refcount_add_not_zero(1, r);
}

// The checked library forms: they saturate at 0xffffffff and warn once per
// call site.
[[nodiscard]] bool refcount_add_not_zero_checked(unsigned int i, refcount_t *r);
void refcount_add_checked(unsigned int i, refcount_t *r);
[[nodiscard]] bool refcount_inc_not_zero_checked(refcount_t *r);
void refcount_inc_checked(refcount_t *r);
[[nodiscard]] bool refcount_sub_and_test_checked(unsigned int i, refcount_t *r);
[[nodiscard]] bool refcount_dec_and_test_checked(refcount_t *r);
void refcount_dec_checked(refcount_t *r);
[[nodiscard]] bool refcount_dec_if_one(refcount_t *r);
[[nodiscard]] bool refcount_dec_not_one(refcount_t *r);

// Drop a reference; only when it was the last one, return true with the lock
// taken (the spinlocks sleep in this system, so these may sleep).
struct spinlock_t;
struct mutex;
[[nodiscard]] bool refcount_dec_and_lock(refcount_t *r, spinlock_t *lock);
[[nodiscard]] bool refcount_dec_and_lock_irqsave(refcount_t *r, spinlock_t *lock,
						 unsigned long *flags);
[[nodiscard]] bool refcount_dec_and_mutex_lock(refcount_t *r, mutex *lock);
