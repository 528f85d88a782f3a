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
static_assert(__builtin_offsetof(qspinlock, pending) == 1);
static_assert(__builtin_offsetof(qspinlock, tail) == 2);
typedef qspinlock arch_spinlock_t;
#define __ARCH_SPIN_LOCK_UNLOCKED {{ATOMIC_INIT(0)}}

constexpr u32 _Q_LOCKED_VAL = 1;
constexpr u32 _Q_LOCKED_MASK = 0xff;
constexpr u32 _Q_PENDING_VAL = 0x100;
constexpr u32 _Q_PENDING_MASK = 0xff00;
constexpr u32 _Q_LOCKED_PENDING_MASK = _Q_LOCKED_MASK | _Q_PENDING_MASK;
constexpr int _Q_TAIL_IDX_OFFSET = 16;
constexpr u32 _Q_TAIL_IDX_MASK = 0x3u << _Q_TAIL_IDX_OFFSET;
constexpr int _Q_TAIL_CPU_OFFSET = 18;
constexpr u32 _Q_TAIL_CPU_MASK = 0x3fffu << _Q_TAIL_CPU_OFFSET;
constexpr u32 _Q_TAIL_MASK = _Q_TAIL_IDX_MASK | _Q_TAIL_CPU_MASK;

struct raw_spinlock_t {
	arch_spinlock_t raw_lock;
};
#define __RAW_SPIN_LOCK_UNLOCKED(name) {__ARCH_SPIN_LOCK_UNLOCKED}

// The raw reader-writer lock: writer byte 0xff in bits 0-7, writer-waiting
// flag 0x100, readers counted from bit 9; wait_lock orders the contenders.
struct qrwlock {
	union {
		atomic_t cnts;
		struct {
			u8 wlocked;
			u8 __lstate[3];
		};
	};
	arch_spinlock_t wait_lock;
};
static_assert(sizeof(qrwlock) == 8);
typedef qrwlock arch_rwlock_t;
#define __ARCH_RW_LOCK_UNLOCKED {{ATOMIC_INIT(0)}, __ARCH_SPIN_LOCK_UNLOCKED}

constexpr u32 _QW_LOCKED = 0xff;
constexpr u32 _QW_WAITING = 0x100;
constexpr u32 _QW_WMASK = 0x1ff;
constexpr u32 _QR_BIAS = 0x200;
