// Exception fix-up: the handlers an exception-table entry may name, and the
// lookup that runs one for a kernel-mode fault.
#include <asm/extable.h>
#include <asm/ptrace.h>
#include <korva/bug.h>
#include <korva/extable.h>
#include <korva/kernel.h>
#include <korva/printk.h>
#include <korva/task_interim.h>

void show_regs(pt_regs *regs);
void refcount_error_report(pt_regs *regs, const char *kind);

namespace {
constexpr unsigned long X86_EFLAGS_ZF = 1ul << 6;
constexpr unsigned long X86_EFLAGS_SF = 1ul << 7;
constexpr unsigned long X86_EFLAGS_OF = 1ul << 11;

ex_handler_t ex_fixup_handler(const exception_table_entry *x)
{
	return reinterpret_cast<ex_handler_t>(reinterpret_cast<unsigned long>(&x->handler) +
					      x->handler);
}
} // namespace

bool ex_handler_default(const exception_table_entry *fixup, pt_regs *regs, int)
{
	regs->ip = ex_fixup_addr(fixup);
	return true;
}

// The fix-up code learns which exception it was from RAX.
bool ex_handler_fault(const exception_table_entry *fixup, pt_regs *regs, int trapnr)
{
	regs->ip = ex_fixup_addr(fixup);
	regs->ax = static_cast<unsigned long>(trapnr);
	return true;
}

// Accessors that batch several user accesses check the flag once at the end.
bool ex_handler_ext(const exception_table_entry *fixup, pt_regs *regs, int)
{
	boot_task.uaccess_err = 1;
	regs->ip = ex_fixup_addr(fixup);
	return true;
}

// The inline reference-count operations trap here with the counter's
// address in RCX and the flags of the failed operation.
bool ex_handler_refcount(const exception_table_entry *fixup, pt_regs *regs, int)
{
	// Saturate first, so the object can never be freed by this count.
	*reinterpret_cast<int *>(regs->cx) = INT_MIN / 2;
	regs->ip = ex_fixup_addr(fixup);

	const char *kind = nullptr;
	if (regs->flags & X86_EFLAGS_ZF)
		kind = "hit zero";
	else if (regs->flags & X86_EFLAGS_OF)
		kind = "overflow";
	else if (!(regs->flags & X86_EFLAGS_SF))
		kind = "unexpected saturation";
	if (kind)
		refcount_error_report(regs, kind);
	return true;
}

bool ex_handler_rdmsr_unsafe(const exception_table_entry *fixup, pt_regs *regs, int)
{
	if (WARN_ONCE(1, "unchecked MSR access error: RDMSR from 0x%x at rIP: 0x%lx (%pS)\n",
		      static_cast<unsigned>(regs->cx), regs->ip, reinterpret_cast<void *>(regs->ip)))
		show_regs(regs);
	regs->ip = ex_fixup_addr(fixup);
	regs->ax = 0;
	regs->dx = 0;
	return true;
}

bool ex_handler_wrmsr_unsafe(const exception_table_entry *fixup, pt_regs *regs, int)
{
	if (WARN_ONCE(1,
		      "unchecked MSR access error: WRMSR to 0x%x (tried to write 0x%08x%08x) at "
		      "rIP: 0x%lx (%pS)\n",
		      static_cast<unsigned>(regs->cx), static_cast<unsigned>(regs->dx),
		      static_cast<unsigned>(regs->ax), regs->ip, reinterpret_cast<void *>(regs->ip)))
		show_regs(regs);
	regs->ip = ex_fixup_addr(fixup);
	return true;
}

// A bad FS selector on return to user mode: load the null selector instead.
bool ex_handler_clear_fs(const exception_table_entry *fixup, pt_regs *regs, int trapnr)
{
	asm volatile("mov %0, %%fs" ::"r"(0u));
	return ex_handler_default(fixup, regs, trapnr);
}

// A faulting FPU-state restore: the task gets clean registers instead.
// INTERIM (docs/interim.md): the FPU context code will restore its initial
// image here; until it exists the x87 unit is reinitialised.
bool ex_handler_fprestore(const exception_table_entry *fixup, pt_regs *regs, int)
{
	regs->ip = ex_fixup_addr(fixup);
	WARN_ONCE(1, "Bad FPU state detected at %pB, reinitializing FPU registers.",
		  reinterpret_cast<void *>(regs->ip));
	asm volatile("fninit");
	return true;
}

int fixup_exception(pt_regs *regs, int trapnr)
{
	const exception_table_entry *e = search_exception_tables(regs->ip);
	if (!e)
		return 0;
	return ex_fixup_handler(e)(e, regs, trapnr);
}
