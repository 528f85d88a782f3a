#pragma once
// Exception numbers, the oops path and the bits of thread state the
// handlers record.
#include <asm/ptrace.h>
#include <korva/types.h>

enum {
	X86_TRAP_DE = 0,
	X86_TRAP_DB,
	X86_TRAP_NMI,
	X86_TRAP_BP,
	X86_TRAP_OF,
	X86_TRAP_BR,
	X86_TRAP_UD,
	X86_TRAP_NM,
	X86_TRAP_DF,
	X86_TRAP_OLD_MF,
	X86_TRAP_TS,
	X86_TRAP_NP,
	X86_TRAP_SS,
	X86_TRAP_GP,
	X86_TRAP_PF,
	X86_TRAP_SPURIOUS,
	X86_TRAP_MF,
	X86_TRAP_AC,
	X86_TRAP_MC,
	X86_TRAP_XF,
};

constexpr int SIGILL = 4, SIGTRAP = 5, SIGBUS = 7, SIGFPE = 8, SIGKILL = 9, SIGSEGV = 11;
constexpr int SEGV_MAPERR = 1, SEGV_ACCERR = 2;
constexpr int SI_KERNEL = 0x80;
constexpr int FPE_INTDIV = 1, ILL_ILLOPN = 2, BUS_ADRALN = 1;
constexpr int TRAP_BRKPT = 1, TRAP_TRACE = 2, TRAP_HWBKPT = 4;
constexpr unsigned long DR_TRAP_BITS = 0xf, DR_STEP = 0x4000, DR6_RESERVED_MASK = 0xf00f;
constexpr unsigned long X86_CR0_TS = 0x8;
constexpr unsigned long PAGE_SIZE_ = 4096;
constexpr unsigned long THREAD_SIZE_ = 16384;

// INTERIM (docs/interim.md): `thread.trap_nr`, `thread.error_code` and
// `thread.debugreg6` of the one flow of control, until tasks have them.
struct thread_fault_info_interim {
	int trap_nr;
	long error_code;
	unsigned long debugreg6;
};
const thread_fault_info_interim *current_fault_info_interim(void);
// Where a user-mode exception's signal goes until tasks exist.
void force_sig_interim(int sig, int code, unsigned long addr, pt_regs *regs);

void die(const char *str, pt_regs *regs, long err);
unsigned long oops_begin(void);
int __die(const char *str, pt_regs *regs, long err);
void oops_end(unsigned long flags, pt_regs *regs, int signr);
void show_regs(pt_regs *regs);
void show_ip(pt_regs *regs, const char *loglvl);
void show_opcodes(pt_regs *regs, const char *loglvl);
void show_iret_regs(pt_regs *regs);
void show_stack(struct task_struct *task, unsigned long *sp);
void show_stack_regs(pt_regs *regs);
void handle_stack_overflow(const char *message, pt_regs *regs, unsigned long fault_address);
void ist_enter(pt_regs *regs);
void ist_exit(pt_regs *regs);
extern int show_unhandled_signals;
extern int panic_on_oops;
