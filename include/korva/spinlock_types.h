#pragma once
// The lock word of the one lock that spins: a queued spinlock with the
// locked byte in bits 0-7, the pending byte in 8-15 and the queue tail
// ((cpu + 1) << 18 | node index << 16) in 16-31.
#include <korva/atomic.h>
#include <korva/types.h>

struct qspinlock {
	union {
		atomic_t val;
		struct {
			u8 locked;
			u8 pending;
		};
		struct {
			u16 locked_pending;
			u16 tail;
		};
	};
};
static_assert(sizeof(qspinlock) == 4);
typedef qspinlock arch_spinlock_t;
#define __ARCH_SPIN_LOCK_UNLOCKED {{ATOMIC_INIT(0)}}

struct raw_spinlock_t {
	arch_spinlock_t raw_lock;
};
#define __RAW_SPIN_LOCK_UNLOCKED(name) {__ARCH_SPIN_LOCK_UNLOCKED}
