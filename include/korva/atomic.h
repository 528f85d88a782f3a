#pragma once
// Atomic integers and compare-and-exchange. Every read-modify-write is a full
// barrier (x86 lock-prefixed instructions); plain reads and writes are
// single untorn accesses with no ordering beyond the compiler's.
#include <korva/compiler.h>
#include <korva/types.h>

struct atomic_t {
	int counter;
};
struct atomic64_t {
	s64 counter;
};
static_assert(sizeof(atomic_t) == 4 && sizeof(atomic64_t) == 8);

#define ATOMIC_INIT(i) {(i)}

// cmpxchg and friends on any naturally aligned scalar.
template <typename T> __always_inline T cmpxchg_impl(T *ptr, T old, T val)
{
	__atomic_compare_exchange_n(ptr, &old, val, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
	return old;
}
template <typename T> __always_inline bool try_cmpxchg_impl(T *ptr, T *old, T val)
{
	return __atomic_compare_exchange_n(ptr, old, val, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}
#define cmpxchg(ptr, old, val) cmpxchg_impl((ptr), static_cast<__typeof__(*(ptr))>(old),      \
					    static_cast<__typeof__(*(ptr))>(val))
#define try_cmpxchg(ptr, oldp, val)                                                              \
	try_cmpxchg_impl((ptr), (oldp), static_cast<__typeof__(*(ptr))>(val))
#define xchg(ptr, val) __atomic_exchange_n((ptr), (val), __ATOMIC_SEQ_CST)
#define smp_mb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define smp_rmb() barrier()
#define smp_wmb() barrier()
#define smp_mb__before_atomic() barrier()
#define smp_mb__after_atomic() barrier()

#define KORVA_ATOMIC_OPS(T, V, pfx)                                                             \
	__always_inline V pfx##_read(const T *v) { return __atomic_load_n(&v->counter, __ATOMIC_RELAXED); }           \
	__always_inline void pfx##_set(T *v, V i) { __atomic_store_n(&v->counter, i, __ATOMIC_RELAXED); } \
	__always_inline void pfx##_add(V i, T *v)                                                 \
	{                                                                                         \
		__atomic_fetch_add(&v->counter, i, __ATOMIC_SEQ_CST);                             \
	}                                                                                         \
	__always_inline void pfx##_sub(V i, T *v)                                                 \
	{                                                                                         \
		__atomic_fetch_sub(&v->counter, i, __ATOMIC_SEQ_CST);                             \
	}                                                                                         \
	__always_inline void pfx##_inc(T *v) { pfx##_add(1, v); }                                 \
	__always_inline void pfx##_dec(T *v) { pfx##_sub(1, v); }                                 \
	__always_inline V pfx##_add_return(V i, T *v)                                             \
	{                                                                                         \
		return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST);                      \
	}                                                                                         \
	__always_inline V pfx##_sub_return(V i, T *v)                                             \
	{                                                                                         \
		return __atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST);                      \
	}                                                                                         \
	__always_inline V pfx##_inc_return(T *v) { return pfx##_add_return(1, v); }               \
	__always_inline V pfx##_dec_return(T *v) { return pfx##_sub_return(1, v); }               \
	__always_inline V pfx##_fetch_add(V i, T *v)                                              \
	{                                                                                         \
		return __atomic_fetch_add(&v->counter, i, __ATOMIC_SEQ_CST);                      \
	}                                                                                         \
	__always_inline V pfx##_fetch_sub(V i, T *v)                                              \
	{                                                                                         \
		return __atomic_fetch_sub(&v->counter, i, __ATOMIC_SEQ_CST);                      \
	}                                                                                         \
	__always_inline V pfx##_fetch_or(V i, T *v)                                               \
	{                                                                                         \
		return __atomic_fetch_or(&v->counter, i, __ATOMIC_SEQ_CST);                       \
	}                                                                                         \
	__always_inline V pfx##_fetch_and(V i, T *v)                                              \
	{                                                                                         \
		return __atomic_fetch_and(&v->counter, i, __ATOMIC_SEQ_CST);                      \
	}                                                                                         \
	__always_inline void pfx##_or(V i, T *v) { pfx##_fetch_or(i, v); }                        \
	__always_inline void pfx##_and(V i, T *v) { pfx##_fetch_and(i, v); }                      \
	__always_inline bool pfx##_dec_and_test(T *v) { return pfx##_sub_return(1, v) == 0; }     \
	__always_inline bool pfx##_inc_and_test(T *v) { return pfx##_add_return(1, v) == 0; }     \
	__always_inline bool pfx##_sub_and_test(V i, T *v) { return pfx##_sub_return(i, v) == 0; } \
	__always_inline V pfx##_xchg(T *v, V i) { return xchg(&v->counter, i); }                  \
	__always_inline V pfx##_cmpxchg(T *v, V old, V i) { return cmpxchg(&v->counter, old, i); } \
	__always_inline bool pfx##_try_cmpxchg(T *v, V *old, V i)                                 \
	{                                                                                         \
		return try_cmpxchg(&v->counter, old, i);                                          \
	}                                                                                         \
	/* Adds a unless the value is u; returns the old value. */                               \
	__always_inline V pfx##_fetch_add_unless(T *v, V a, V u)                                  \
	{                                                                                         \
		V c = pfx##_read(v);                                                              \
		do {                                                                              \
			if (c == u)                                                               \
				break;                                                            \
		} while (!pfx##_try_cmpxchg(v, &c, c + a));                                       \
		return c;                                                                         \
	}                                                                                         \
	__always_inline bool pfx##_add_unless(T *v, V a, V u)                                     \
	{                                                                                         \
		return pfx##_fetch_add_unless(v, a, u) != u;                                      \
	}                                                                                         \
	__always_inline bool pfx##_inc_not_zero(T *v) { return pfx##_add_unless(v, 1, 0); }

KORVA_ATOMIC_OPS(atomic_t, int, atomic)
KORVA_ATOMIC_OPS(atomic64_t, s64, atomic64)
#undef KORVA_ATOMIC_OPS

// atomic_long_t is 64 bits wide here.
typedef atomic64_t atomic_long_t;
#define atomic_long_read atomic64_read
#define atomic_long_set atomic64_set
#define atomic_long_add atomic64_add
#define atomic_long_sub atomic64_sub
#define atomic_long_inc atomic64_inc
#define atomic_long_dec atomic64_dec
#define atomic_long_add_return atomic64_add_return
#define atomic_long_sub_return atomic64_sub_return
#define atomic_long_cmpxchg atomic64_cmpxchg
#define atomic_long_try_cmpxchg atomic64_try_cmpxchg
#define atomic_long_xchg atomic64_xchg
#define atomic_long_sub_and_test atomic64_sub_and_test
#define atomic_long_inc_not_zero atomic64_inc_not_zero
