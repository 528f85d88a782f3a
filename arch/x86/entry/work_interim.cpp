// INTERIM (docs/interim.md): see asm/thread_flags.h. Every routine
// here is weak so that the subsystem that owns it replaces it.
#include <asm/ptrace.h>
#include <asm/thread_flags.h>
#include <korva/compiler.h>
#include <korva/preempt.h>

__weak void do_signal(pt_regs *) {}
__weak void tracehook_notify_resume(pt_regs *) {}
__weak unsigned long syscall_trace_enter(pt_regs *regs) { return regs->orig_ax; }
__weak void preempt_schedule_notrace(void) {}
