// The legacy vsyscall page: mapped readable but not executable at the top
// of every 64-bit address space; a program's jump there faults, and the
// fault handler has the call emulated here.
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/setup.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <asm/vsyscall.h>
#include <korva/bug.h>
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/mmap.h>
#include <korva/printk.h>
#include <korva/ratelimit.h>
#include <korva/sched.h>
#include <korva/string.h>

vsyscall_mode_t vsyscall_mode = EMULATE;

// The three entries, each "mov $nr, %rax; syscall; ret" at a 1 KiB step;
// every other byte traps. Programs may read these bytes, never run them.
asm(R"(
	.pushsection .rodata
	.balign 4096
	.globl __vsyscall_page
__vsyscall_page:
	movq	$96, %rax
	syscall
	ret
	.fill 1024 - 10, 1, 0xcc
	movq	$201, %rax
	syscall
	ret
	.fill 1024 - 10, 1, 0xcc
	movq	$309, %rax
	syscall
	ret
	.fill 2048 - 10, 1, 0xcc
	.popsection
)");

extern "C" {
long __x64_sys_gettimeofday(const pt_regs *regs);
long __x64_sys_time(const pt_regs *regs);
long __x64_sys_getcpu(const pt_regs *regs);
}

static int __init vsyscall_setup(char *str)
{
	if (!str)
		return -EINVAL;
	if (!strcmp("emulate", str))
		vsyscall_mode = EMULATE;
	else if (!strcmp("none", str))
		vsyscall_mode = NONE;
	else
		return -EINVAL;
	return 0;
}
early_param("vsyscall", vsyscall_setup);

namespace {
ratelimit_state vsyscall_rs = RATELIMIT_STATE_INIT(5 * 250, 10);

void warn_bad_vsyscall(const char *level, pt_regs *regs, const char *message)
{
	if (!show_unhandled_signals || !__ratelimit(&vsyscall_rs))
		return;
	printk("%s%s[%d] %s ip:%lx cs:%lx sp:%lx ax:%lx si:%lx di:%lx\n", level, current->comm,
	       current->pid, message, regs->ip, regs->cs, regs->sp, regs->ax, regs->si, regs->di);
}

int addr_to_vsyscall_nr(unsigned long addr)
{
	if ((addr & ~0xC00ul) != VSYSCALL_ADDR)
		return -EINVAL;
	int nr = static_cast<int>((addr >> 10) & 3);
	if (nr >= 3)
		return -EINVAL;
	return nr;
}

// A null pointer passes: the call then writes nothing there.
bool write_ok_or_segv(unsigned long ptr, unsigned long size, pt_regs *regs)
{
	if (!access_ok_addr(ptr, size)) {
		thread_struct *t = &current->thread;
		t->error_code = 6; // user, write
		t->cr2 = ptr;
		t->trap_nr = X86_TRAP_PF;
		force_sig_interim(SIGSEGV, SEGV_MAPERR, ptr, regs);
		return false;
	}
	return true;
}
} // namespace

bool emulate_vsyscall(pt_regs *regs, unsigned long address)
{
	WARN_ON_ONCE(address != regs->ip);

	if (vsyscall_mode == NONE) {
		warn_bad_vsyscall(KERN_INFO, regs, "vsyscall attempted with vsyscall=none");
		return false;
	}

	int vsyscall_nr = addr_to_vsyscall_nr(address);
	if (vsyscall_nr < 0) {
		warn_bad_vsyscall(KERN_WARNING, regs,
				  "misaligned vsyscall (exploit attempt or buggy program) -- look up the vsyscall kernel parameter if you need a workaround");
		force_sig_interim(SIGSEGV, SI_KERNEL, 0, regs);
		return true;
	}

	u64 caller;
	if (!access_ok_addr(regs->sp, sizeof(caller)) || __get_user_raw(caller, regs->sp)) {
		warn_bad_vsyscall(KERN_WARNING, regs, "vsyscall with bad stack (exploit attempt?)");
		force_sig_interim(SIGSEGV, SI_KERNEL, 0, regs);
		return true;
	}

	bool ok = true;
	switch (vsyscall_nr) {
	case 0:
		ok = write_ok_or_segv(regs->di, 16, regs) && write_ok_or_segv(regs->si, 8, regs);
		break;
	case 1:
		ok = write_ok_or_segv(regs->di, 8, regs);
		break;
	case 2:
		ok = write_ok_or_segv(regs->di, 4, regs) && write_ok_or_segv(regs->si, 4, regs);
		break;
	}

	long ret = -EFAULT;
	if (ok) {
		static constexpr long nrs[] = {96, 201, 309};
		// INTERIM (docs/interim.md): no seccomp filters yet, so the
		// emulated call is never skipped or redirected.
		regs->orig_ax = static_cast<unsigned long>(nrs[vsyscall_nr]);
		regs->ax = static_cast<unsigned long>(-ENOSYS);
		regs->orig_ax = static_cast<unsigned long>(-1);

		// A faulting user access in the handler raises a signal, as the
		// real instruction's would.
		thread_struct *t = &current->thread;
		unsigned int prev_sig_on_uaccess_err = t->sig_on_uaccess_err;
		t->sig_on_uaccess_err = 1;
		switch (vsyscall_nr) {
		case 0:
			ret = __x64_sys_gettimeofday(regs);
			break;
		case 1:
			ret = __x64_sys_time(regs);
			break;
		case 2: {
			unsigned long orig_dx = regs->dx;
			regs->dx = 0;
			ret = __x64_sys_getcpu(regs);
			regs->dx = orig_dx;
			break;
		}
		}
		t->sig_on_uaccess_err = prev_sig_on_uaccess_err;
	}

	if (ret == -EFAULT) {
		warn_bad_vsyscall(KERN_INFO, regs, "vsyscall fault (exploit attempt?)");
		// INTERIM (docs/interim.md): no pending-signal test without
		// signals; nothing can be pending here.
		WARN_ON_ONCE(true);
		force_sig_interim(SIGSEGV, SI_KERNEL, 0, regs);
		return true;
	}
	regs->ax = static_cast<unsigned long>(ret);

	// Emulate the RET.
	regs->ip = caller;
	regs->sp += 8;
	return true;
}

bool in_gate_area_no_mm(unsigned long addr)
{
	return vsyscall_mode != NONE && (addr & ~0xffful) == VSYSCALL_ADDR;
}

namespace {
const char *gate_vma_name(vm_area_struct *) { return "[vsyscall]"; }
const vm_operations_struct gate_vma_ops = {.name = gate_vma_name};
// Present, user, accessed, read-only: the page is read, never run.
constexpr pgprot_t PAGE_READONLY_EXEC = 0x25;
vm_area_struct gate_vma = {
	.vm_start = VSYSCALL_ADDR,
	.vm_end = VSYSCALL_ADDR + PAGE_SIZE,
	.vm_page_prot = PAGE_READONLY_EXEC,
	.vm_flags = VM_READ | VM_EXEC,
	.vm_ops = &gate_vma_ops,
};
} // namespace

// 32-bit address spaces have no vsyscall page.
vm_area_struct *get_gate_vma(mm_struct *mm)
{
	if (!mm || mm->context.ia32_compat)
		return nullptr;
	if (vsyscall_mode == NONE)
		return nullptr;
	return &gate_vma;
}

int in_gate_area(mm_struct *mm, unsigned long addr)
{
	vm_area_struct *vma = get_gate_vma(mm);
	if (!vma)
		return 0;
	return addr >= vma->vm_start && addr < vma->vm_end;
}

namespace {
// The page-table levels above the page carry the user bit, so that user
// mode may read the page.
void set_vsyscall_pgtable_user_bits(void)
{
	constexpr u64 USER = 0x4;
	u64 *pgd = static_cast<u64 *>(__va(__read_cr3() & PTE_ADDR_MASK));
	u64 *e = &pgd[(VSYSCALL_ADDR >> 39) & 511];
	*e |= USER;
	u64 *pud = static_cast<u64 *>(__va(*e & PTE_ADDR_MASK));
	e = &pud[(VSYSCALL_ADDR >> 30) & 511];
	*e |= USER;
	u64 *pmd = static_cast<u64 *>(__va(*e & PTE_ADDR_MASK));
	pmd[(VSYSCALL_ADDR >> 21) & 511] |= USER;
}
} // namespace

void __init map_vsyscall(void)
{
	if (vsyscall_mode == NONE)
		return;
	// Present, user, accessed, dirty, global; never executable.
	constexpr u64 PAGE_KERNEL_VVAR = 0x1 | 0x4 | 0x20 | 0x40 | 0x100;
	__set_fixmap(VSYSCALL_PAGE, __pa_symbol(__vsyscall_page), PAGE_KERNEL_VVAR | pte_nx_mask());
	set_vsyscall_pgtable_user_bits();
}
