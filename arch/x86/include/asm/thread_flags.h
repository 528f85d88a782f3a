#pragma once
// Thread flags the entry code tests on every return to user mode.
//
// The flags word and the lazy count are the running task's. INTERIM
// (docs/interim.md): the work the flags call for (signals, resume work,
// tracing) comes from the task and tracing subsystems; until then those
// routines are weak no-ops.
#include <asm/thread_info.h>
#include <korva/types.h>

struct pt_regs;

constexpr unsigned TIF_SYSCALL_TRACE = 0;
constexpr unsigned TIF_SYSCALL_AUDIT = 7;
constexpr unsigned TIF_SECCOMP = 8;
constexpr unsigned TIF_UPROBE = 12;
constexpr unsigned TIF_NOHZ = 19;
constexpr unsigned TIF_SYSCALL_TRACEPOINT = 28;
constexpr unsigned TIF_ADDR_LIMIT_CHECK = 31;

constexpr unsigned long _TIF_NOTIFY_RESUME = 1ul << TIF_NOTIFY_RESUME;
constexpr unsigned long _TIF_SIGNAL_PENDING = 1ul << TIF_SIGNAL_PENDING;
constexpr unsigned long _TIF_NEED_RESCHED = 1ul << TIF_NEED_RESCHED;
constexpr unsigned long _TIF_UPROBE = 1ul << TIF_UPROBE;
constexpr unsigned long _TIF_NEED_RESCHED_LAZY = 1ul << TIF_NEED_RESCHED_LAZY;

constexpr unsigned long SYSCALL_ENTER_WORK_FLAGS = 0x100801c1;
constexpr unsigned long SYSCALL_EXIT_WORK_FLAGS = 0x10000091;
constexpr unsigned long EXIT_TO_USERMODE_LOOP_FLAGS =
	_TIF_NOTIFY_RESUME | _TIF_SIGNAL_PENDING | _TIF_NEED_RESCHED | _TIF_UPROBE |
	_TIF_NEED_RESCHED_LAZY;

unsigned long current_thread_flags(void);
void clear_current_thread_flag(unsigned bit);
int current_preempt_lazy_count(void);
void schedule(void);
void preempt_schedule_irq(void);
void do_signal(pt_regs *regs);
void tracehook_notify_resume(pt_regs *regs);
unsigned long syscall_trace_enter(pt_regs *regs);
