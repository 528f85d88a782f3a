#pragma once
// The record a system call interrupted by a signal leaves for its restart.
#include <korva/hrtimer_types.h>
#include <korva/time64.h>
#include <korva/types.h>
#include <korva/user_ptr.h>

enum timespec_type { TT_NONE = 0, TT_NATIVE = 1, TT_COMPAT = 2 };

// The user layouts of a time: native and 32-bit.
struct __kernel_timespec {
	s64 tv_sec;
	long tv_nsec;
};
static_assert(sizeof(__kernel_timespec) == 16);

struct old_timespec32 {
	s32 tv_sec;
	s32 tv_nsec;
};
static_assert(sizeof(old_timespec32) == 8);

// A user pointer kept in a record that must stay trivially constructible
// (task records are zero-initialised statics).
template <typename T> struct user_ptr_slot {
	unsigned long addr;
	user_ptr<T> get() const { return user_ptr<T>::from_addr(addr); }
	void set(user_ptr<T> p) { addr = p.addr(); }
};

struct restart_block {
	long (*fn)(restart_block *);
	struct {
		clockid_t clockid;
		timespec_type type;
		user_ptr_slot<__kernel_timespec> rmtp;
		user_ptr_slot<old_timespec32> compat_rmtp;
		u64 expires;
	} nanosleep;
};
