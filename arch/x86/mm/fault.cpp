// The page-fault handler reached from vector 14.
//
// INTERIM (docs/interim.md): there are no user address spaces to fault pages
// into yet, so a fault is never resolved by mapping memory. A kernel-mode
// fault is fixed up through the exception table or is an oops; a user-mode
// fault is either a call into the vsyscall page, which is emulated, or the
// program's SIGSEGV.
#include <asm/entry.h>
#include <asm/extable.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <asm/vsyscall.h>
#include <korva/irqflags.h>
#include <korva/printk.h>
#include <korva/sched.h>

namespace {
// Error-code bits the processor pushes.
constexpr unsigned long X86_PF_PROT = 1 << 0, X86_PF_WRITE = 1 << 1, X86_PF_USER = 1 << 2,
			X86_PF_RSVD = 1 << 3, X86_PF_INSTR = 1 << 4, X86_PF_PK = 1 << 5;

void record_page_fault(unsigned long address, unsigned long error_code)
{
	thread_struct *t = &current->thread;
	t->cr2 = address;
	t->trap_nr = X86_TRAP_PF;
	t->error_code = error_code;
}

__noreturn void kernel_oops(pt_regs *regs, unsigned long error_code, unsigned long address)
{
	unsigned long flags = oops_begin();
	if (address < PAGE_SIZE_)
		pr_alert("BUG: unable to handle kernel NULL pointer dereference at %016lx\n", address);
	else
		pr_alert("BUG: unable to handle kernel paging request at %016lx\n", address);
	pr_alert("#PF error: %s %s access in %s mode%s%s\n",
		 (error_code & X86_PF_INSTR) ? "instruction" : "data",
		 (error_code & X86_PF_WRITE) ? "write" : "read",
		 (error_code & X86_PF_USER) ? "user" : "kernel",
		 (error_code & X86_PF_PROT) ? ", protection violation" : ", page not present",
		 (error_code & X86_PF_RSVD) ? ", reserved bit set" : "");
	record_page_fault(address, error_code);
	int sig = SIGKILL;
	if (__die("Oops", regs, static_cast<long>(error_code)))
		sig = 0;
	oops_end(flags, regs, sig);
	// Only a notifier that claimed the oops returns here; the fault
	// cannot be resumed, so the machine stops.
	panic("Fatal exception");
}
} // namespace

extern "C" void do_page_fault(pt_regs *regs, unsigned long error_code)
{
	// First, before anything that could fault again and overwrite it.
	unsigned long address = read_cr2();

	if (!(regs->cs & 3)) {
		if (fixup_exception(regs, X86_TRAP_PF))
			return;
		kernel_oops(regs, error_code, address);
	}

	if (regs->flags & X86_EFLAGS_IF)
		local_irq_enable();
	if ((error_code & X86_PF_INSTR) && (address & ~(PAGE_SIZE_ - 1)) == VSYSCALL_ADDR &&
	    emulate_vsyscall(regs, address))
		return;

	record_page_fault(address, error_code | X86_PF_USER);
	if (show_unhandled_signals)
		pr_info("%s[%d]: segfault at %lx ip %016lx sp %016lx error %lx\n", current->comm,
			current->pid, address, regs->ip, regs->sp, error_code);
	const int code = (error_code & (X86_PF_PROT | X86_PF_PK)) ? SEGV_ACCERR : SEGV_MAPERR;
	force_sig_interim(SIGSEGV, code, address, regs);
}
