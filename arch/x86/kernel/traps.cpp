// Exception handlers: a user-mode exception becomes a signal, a kernel-mode
// one is fixed up through the exception table or becomes an oops.
#include <asm/alternative.h>
#include <asm/boot_layout.h>
#include <asm/entry.h>
#include <asm/extable.h>
#include <asm/fpu/internal.h>
#include <asm/processor.h>
#include <asm/traps.h>
#include <asm/umip.h>
#include <asm/cpufeature.h>
#include <korva/bug.h>
#include <korva/irqflags.h>
#include <korva/preempt.h>
#include <korva/printk.h>
#include <korva/sched.h>

constexpr unsigned long X86_EFLAGS_TF = 0x100;

int show_unhandled_signals = 1;
DEFINE_PER_CPU(int, debug_stack_usage);

// INTERIM (docs/interim.md): there is no task to signal yet; a user-mode
// exception is reported and the machine stops. Tasks replace this.
__weak void force_sig_interim(int sig, int code, unsigned long addr, pt_regs *regs)
{
	pr_emerg("traps: signal %d (code %d, address %lx) for user mode at ip:%lx with no task\n",
		 sig, code, addr, regs->ip);
	panic("user-mode exception with no task to signal");
}

namespace {
thread_fault_info_interim fault_info;

inline bool user_mode(const pt_regs *regs) { return regs->cs & 3; }

inline void cond_local_irq_enable(pt_regs *regs)
{
	if (regs->flags & X86_EFLAGS_IF)
		local_irq_enable();
}
inline void cond_local_irq_disable(pt_regs *regs)
{
	if (regs->flags & X86_EFLAGS_IF)
		local_irq_disable();
}

void record_fault(long error_code, int trapnr)
{
	fault_info.error_code = error_code;
	fault_info.trap_nr = trapnr;
}

void do_trap(int trapnr, int signr, const char *str, pt_regs *regs, long error_code, int code,
	     unsigned long addr)
{
	if (!user_mode(regs)) {
		if (fixup_exception(regs, trapnr))
			return;
		record_fault(error_code, trapnr);
		die(str, regs, error_code);
	}
	record_fault(error_code, trapnr);
	if (show_unhandled_signals)
		pr_info("traps: %s[%d] trap %s ip:%lx sp:%lx error:%lx\n", current->comm, current->pid,
			str, regs->ip, regs->sp, error_code);
	force_sig_interim(signr, code, addr, regs);
}

void do_error_trap(pt_regs *regs, long error_code, const char *str, int trapnr, int signr,
		   int code = SI_KERNEL, bool with_addr = false)
{
	if (!user_mode(regs) && trapnr == X86_TRAP_UD && fixup_bug(regs, trapnr))
		return;
	cond_local_irq_enable(regs);
	do_trap(trapnr, signr, str, regs, error_code, code, with_addr ? regs->ip : 0);
}
} // namespace

const thread_fault_info_interim *current_fault_info_interim(void) { return &fault_info; }

extern "C" {
void do_divide_error(pt_regs *regs, long error_code)
{
	do_error_trap(regs, error_code, "divide error", X86_TRAP_DE, SIGFPE, FPE_INTDIV, true);
}
void do_overflow(pt_regs *regs, long error_code)
{
	do_error_trap(regs, error_code, "overflow", X86_TRAP_OF, SIGSEGV);
}
void do_invalid_op(pt_regs *regs, long error_code)
{
	do_error_trap(regs, error_code, "invalid opcode", X86_TRAP_UD, SIGILL, ILL_ILLOPN, true);
}
void do_coprocessor_segment_overrun(pt_regs *regs, long error_code)
{
	do_error_trap(regs, error_code, "coprocessor segment overrun", X86_TRAP_OLD_MF, SIGFPE);
}
void do_invalid_TSS(pt_regs *regs, long error_code)
{
	do_error_trap(regs, error_code, "invalid TSS", X86_TRAP_TS, SIGSEGV);
}
void do_segment_not_present(pt_regs *regs, long error_code)
{
	do_error_trap(regs, error_code, "segment not present", X86_TRAP_NP, SIGBUS);
}
void do_stack_segment(pt_regs *regs, long error_code)
{
	do_error_trap(regs, error_code, "stack segment", X86_TRAP_SS, SIGBUS);
}
void do_alignment_check(pt_regs *regs, long error_code)
{
	do_error_trap(regs, error_code, "alignment check", X86_TRAP_AC, SIGBUS, BUS_ADRALN, false);
}

void do_bounds(pt_regs *regs, long error_code)
{
	cond_local_irq_enable(regs);
	if (!user_mode(regs))
		die("bounds", regs, error_code);
	do_trap(X86_TRAP_BR, SIGSEGV, "bounds", regs, error_code, SI_KERNEL, 0);
}

void do_general_protection(pt_regs *regs, long error_code)
{
	cond_local_irq_enable(regs);
	if (!user_mode(regs)) {
		if (fixup_exception(regs, X86_TRAP_GP))
			return;
		record_fault(error_code, X86_TRAP_GP);
		die("general protection fault", regs, error_code);
		return;
	}
	if (static_cpu_has(X86_FEATURE_UMIP) && fixup_umip_exception(regs))
		return;
	record_fault(error_code, X86_TRAP_GP);
	if (show_unhandled_signals)
		pr_info("traps: %s[%d] general protection ip:%lx sp:%lx error:%lx\n", current->comm,
			current->pid, regs->ip, regs->sp, error_code);
	force_sig_interim(SIGSEGV, SI_KERNEL, 0, regs);
}

void do_int3(pt_regs *regs, long error_code)
{
	if (poke_int3_handler(regs))
		return;
	ist_enter(regs);
	cond_local_irq_enable(regs);
	do_trap(X86_TRAP_BP, SIGTRAP, "int3", regs, error_code, SI_KERNEL, 0);
	cond_local_irq_disable(regs);
	ist_exit(regs);
}

static bool is_sysenter_singlestep(const pt_regs *regs)
{
	unsigned long start = reinterpret_cast<unsigned long>(entry_SYSENTER_compat);
	return regs->ip - start < reinterpret_cast<unsigned long>(__end_entry_SYSENTER_compat) - start;
}

void do_debug(pt_regs *regs, long error_code)
{
	ist_enter(regs);
	unsigned long dr6;
	asm volatile("mov %%db6, %0" : "=r"(dr6));
	asm volatile("mov %0, %%db6" ::"r"(0ul));
	dr6 &= DR6_RESERVED_MASK;
	bool user_icebp = user_mode(regs) && !dr6;
	fault_info.debugreg6 = dr6;
	this_cpu_write(debug_stack_usage, this_cpu_read(debug_stack_usage) + 1);
	cond_local_irq_enable(regs);
	// Stepping into the SYSENTER entry is not a real trap: TF stays until
	// the entry clears it, and the saved flags keep it for the user.
	if ((dr6 & DR_STEP) && !user_mode(regs) && is_sysenter_singlestep(regs)) {
		dr6 &= ~DR_STEP;
		fault_info.debugreg6 = dr6;
	}
	if ((dr6 & DR_STEP) && !user_mode(regs)) {
		// A single-step trap in the kernel: the user's TF was carried
		// in. Resume stepping on the way back to user mode.
		WARN_ON_ONCE(1);
		fault_info.debugreg6 &= ~DR_STEP;
		regs->flags &= ~X86_EFLAGS_TF;
	}
	int si_code = (fault_info.debugreg6 & DR_STEP) ? TRAP_TRACE
		      : (fault_info.debugreg6 & DR_TRAP_BITS) ? TRAP_HWBKPT
							       : TRAP_BRKPT;
	if ((fault_info.debugreg6 & (DR_STEP | DR_TRAP_BITS)) || user_icebp) {
		if (user_mode(regs)) {
			record_fault(error_code, X86_TRAP_DB);
			force_sig_interim(SIGTRAP, si_code, regs->ip, regs);
		}
	}
	cond_local_irq_disable(regs);
	this_cpu_write(debug_stack_usage, this_cpu_read(debug_stack_usage) - 1);
	ist_exit(regs);
}

void do_device_not_available(pt_regs *regs, long error_code)
{
	unsigned long cr0;
	asm volatile("mov %%cr0, %0" : "=r"(cr0));
	if (cr0 & X86_CR0_TS) {
		WARN(1, "CR0.TS was set");
		cr0 &= ~X86_CR0_TS;
		asm volatile("mov %0, %%cr0" ::"r"(cr0));
		return;
	}
	die("unexpected #NM exception", regs, error_code);
}

void do_spurious_interrupt_bug(pt_regs *regs, long)
{
	cond_local_irq_enable(regs);
}

static void math_error(pt_regs *regs, long error_code, int trapnr)
{
	const char *str = trapnr == X86_TRAP_MF ? "fpu exception" : "simd exception";
	cond_local_irq_enable(regs);
	if (!user_mode(regs)) {
		if (fixup_exception(regs, trapnr))
			return;
		record_fault(error_code, trapnr);
		die(str, regs, error_code);
		return;
	}
	// INTERIM (docs/interim.md): the task's saved FPU state comes with
	// `thread.fpu`; the live registers are classified instead.
	fpu tmp;
	tmp.initialized = 1;
	copy_fpregs_to_fpstate(&tmp);
	record_fault(error_code, trapnr);
	int code = fpu__exception_code(&tmp, trapnr);
	if (!code)
		return;
	force_sig_interim(SIGFPE, code, regs->ip, regs);
}

void do_coprocessor_error(pt_regs *regs, long error_code)
{
	math_error(regs, error_code, X86_TRAP_MF);
}
void do_simd_coprocessor_error(pt_regs *regs, long error_code)
{
	math_error(regs, error_code, X86_TRAP_XF);
}

void do_double_fault(pt_regs *regs, long error_code)
{
	// The IRET of the espfix return faulted and could not push its frame
	// on the read-only espfix stack: turn it into the general-protection
	// fault of the user program it was returning to.
	if ((static_cast<long>(regs->sp) >> 39) == -2 && regs->cs == __KERNEL_CS &&
	    regs->ip == reinterpret_cast<unsigned long>(native_irq_return_iret)) {
		pt_regs *gpregs = reinterpret_cast<pt_regs *>(this_cpu_ptr(&cpu_tss_rw)->x86_tss.sp0) - 1;
		memmove(&gpregs->ip, reinterpret_cast<void *>(regs->sp), 5 * 8);
		gpregs->orig_ax = 0;
		regs->ip = reinterpret_cast<unsigned long>(general_protection);
		regs->sp = reinterpret_cast<unsigned long>(&gpregs->orig_ax);
		return;
	}
	ist_enter(regs);
	record_fault(error_code, X86_TRAP_DF);
	unsigned long cr2 = read_cr2();
	unsigned long stack = reinterpret_cast<unsigned long>(current->stack);
	if (stack - 1 - cr2 < PAGE_SIZE_)
		handle_stack_overflow("kernel stack overflow (double-fault)", regs, cr2);
	pr_emerg("PANIC: double fault, error_code: 0x%lx\n", error_code);
	show_regs(regs);
	panic("Machine halted.");
}
} // extern "C"

void handle_stack_overflow(const char *message, pt_regs *regs, unsigned long fault_address)
{
	unsigned long stack = reinterpret_cast<unsigned long>(current->stack);
	printk(KERN_EMERG "BUG: stack guard page was hit at %p (stack is %p..%p)\n",
	       reinterpret_cast<void *>(fault_address), reinterpret_cast<void *>(stack),
	       reinterpret_cast<void *>(stack + THREAD_SIZE_ - 1));
	die(message, regs, 0);
	panic("%s", message);
}

void ist_enter(pt_regs *)
{
	preempt_count_set(preempt_count() + 1);
}

void ist_exit(pt_regs *)
{
	preempt_count_set(preempt_count() - 1);
}

