// The x86 side of bug and warning traps: which addresses may be trap sites,
// and continuing after a warning's trap.
#include <asm/extable.h>
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <korva/bug.h>

namespace {
constexpr int X86_TRAP_UD = 6;
constexpr u16 INSN_UD2 = 0x0b0f; // 0f 0b, read little-endian
constexpr u16 INSN_UD0 = 0xff0f;
constexpr unsigned long LEN_UD2 = 2;

// A read of kernel memory that may fault: false when it did.
bool probe_kernel_u16(u16 &v, unsigned long addr)
{
	int err = 0;
	asm volatile("1:\tmovw (%2), %w1\n"
		     "2:\n"
		     ".pushsection .fixup,\"ax?\"\n"
		     "3:\tmovl $1, %0\n"
		     "\txorl %k1, %k1\n"
		     "\tjmp 2b\n"
		     ".popsection\n" _ASM_EXTABLE(1b, 3b)
		     : "+r"(err), "=&r"(v)
		     : "r"(addr)
		     : "memory");
	return !err;
}
} // namespace

int is_valid_bugaddr(unsigned long addr)
{
	if (addr < TASK_SIZE_MAX)
		return 0;
	u16 ud;
	if (!probe_kernel_u16(ud, addr))
		return 0;
	return ud == INSN_UD2 || ud == INSN_UD0;
}

int fixup_bug(pt_regs *regs, int trapnr)
{
	if (trapnr != X86_TRAP_UD)
		return 0;
	switch (report_bug(regs->ip, regs)) {
	case BUG_TRAP_TYPE_NONE:
	case BUG_TRAP_TYPE_BUG:
		break;
	case BUG_TRAP_TYPE_WARN:
		regs->ip += LEN_UD2;
		return 1;
	}
	return 0;
}
