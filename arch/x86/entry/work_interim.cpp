// INTERIM (docs/interim.md): see asm/thread_flags_interim.h. Every routine
// here is weak so that the subsystem that owns it replaces it.
#include <asm/ptrace.h>
#include <asm/thread_flags_interim.h>
#include <korva/compiler.h>
#include <korva/preempt.h>

__weak unsigned long current_thread_flags_interim(void) { return 0; }
__weak void clear_thread_flag_interim(unsigned) {}
__weak int preempt_lazy_count_interim(void) { return 0; }
__weak void do_signal(pt_regs *) {}
__weak void tracehook_notify_resume(pt_regs *) {}
__weak unsigned long syscall_trace_enter(pt_regs *regs) { return regs->orig_ax; }
// Without a scheduler nothing runs instead: drop the request so the exit
// path does not ask again.
__weak void preempt_schedule_irq(void) { clear_preempt_need_resched(); }
__weak void preempt_schedule_notrace(void) {}
