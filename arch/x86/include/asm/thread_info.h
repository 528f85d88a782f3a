#pragma once
// Per-thread flag word and the low-level thread record that heads every task.
#include <korva/types.h>

struct thread_info {
	unsigned long flags; // TIF_* bits, changed with atomic bit operations
	u32 status;
	int preempt_lazy_count; // blocks lazy preemption while above zero
};

constexpr unsigned TIF_NOTIFY_RESUME = 1;
constexpr unsigned TIF_SIGPENDING = 2;
constexpr unsigned TIF_SIGNAL_PENDING = TIF_SIGPENDING;
constexpr unsigned TIF_NEED_RESCHED = 3;
constexpr unsigned TIF_SINGLESTEP = 4;
constexpr unsigned TIF_SSB_DISABLE = 5;
constexpr unsigned TIF_SYSCALL_EMU = 6;
constexpr unsigned TIF_IBRANCH_PROTECT = 9;
constexpr unsigned TIF_SPEC_UPDATE = 10;
constexpr unsigned TIF_CPUID_FAULT = 15;
constexpr unsigned TIF_TSC_FAULT = 16;
constexpr unsigned TIF_IA32 = 17;
constexpr unsigned TIF_NEED_RESCHED_LAZY = 18;
constexpr unsigned TIF_POLLING_IDLE = 21;
constexpr unsigned TIF_IO_BITMAP = 22;
constexpr unsigned TIF_TRACER_TF = 24;
constexpr unsigned TIF_BLOCKSTEP = 25;
constexpr unsigned TIF_ADDR32 = 29;
constexpr unsigned TIF_X32 = 30;

// thread_info.status: the current call came through a 32-bit entry; a
// tracer rewrote its 32-bit registers. Both end at the return to user mode.
constexpr u32 TS_COMPAT_CALL = 0x2;
constexpr u32 TS_REGS_POKED = 0x4;
constexpr u32 TS_COMPAT_RESTART = 0x8;

// Flags whose presence on either side of a switch needs the extra work.
constexpr unsigned long _TIF_WORK_CTXSW = (1ul << TIF_SSB_DISABLE) | (1ul << TIF_IBRANCH_PROTECT) |
					  (1ul << TIF_SPEC_UPDATE) | (1ul << TIF_CPUID_FAULT) |
					  (1ul << TIF_TSC_FAULT) | (1ul << TIF_IO_BITMAP) |
					  (1ul << TIF_BLOCKSTEP);
