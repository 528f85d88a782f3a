// The ring-3 harness of the user-mode suites: entry to ring 3 by IRET,
// and the way back when the user code takes a signal.
#include "user_mode.h"
#include <asm/entry.h>
#include <asm/traps.h>
#include <korva/context_tracking.h>
#include <korva/irqflags.h>
#include <korva/preempt.h>
#include <korva/printk.h>
#include <korva/sched.h>

namespace {
struct user_ctx {
	unsigned long rsp;
	int preempt;
	bool armed;
};
user_ctx ctx;
alignas(THREAD_SIZE_) u8 kstack[THREAD_SIZE_];
} // namespace

user_mode::trap_record user_mode::last_trap;

extern "C" long user_enter_test(user_ctx *c, unsigned long ip, unsigned long sp, unsigned long arg,
				unsigned long cs, unsigned long flags);
extern "C" __noreturn void user_return_test(user_ctx *c, long value);
extern "C" long user_catch_test(user_ctx *c, void (*fn)(void *), void *arg);

asm(R"(
	.pushsection .text
	.globl user_enter_test
user_enter_test:
	pushq	%rbp
	pushq	%rbx
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	movq	%rsp, (%rdi)
	# A pt_regs for the common exit to user mode, which also switches to
	# the user page tables when they are isolated.
	pushq	$0x2b
	pushq	%rdx
	pushq	%r9
	pushq	%r8
	pushq	%rsi
	pushq	$-1			# orig_ax
	pushq	%rcx			# rdi
	.rept 14
	pushq	$0
	.endr
	jmp	swapgs_restore_regs_and_return_to_usermode

	.globl user_catch_test
user_catch_test:
	pushq	%rbp
	pushq	%rbx
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	movq	%rsp, (%rdi)
	movq	%rdx, %rdi
	call	*%rsi
	xorl	%eax, %eax
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbx
	popq	%rbp
	ret

	.globl user_return_test
user_return_test:
	movq	(%rdi), %rsp
	movq	%rsi, %rax
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbx
	popq	%rbp
	ret
	.popsection
)");

// The test image takes user-mode signals: it ends the user run and returns
// to the harness with what happened.
void force_sig_interim(int sig, int code, unsigned long addr, pt_regs *regs)
{
	if (!ctx.armed) {
		pr_emerg("traps: signal %d for user mode with no task\n", sig);
		panic("user-mode exception with no task to signal");
	}
	user_mode::last_trap = {sig, code, addr, regs->ip};
	ctx.armed = false;
	preempt_count_set(ctx.preempt);
	user_return_test(&ctx, sig);
}

long user_mode::run(unsigned long ip, unsigned long sp, unsigned long rdi, unsigned long cs,
		    unsigned long user_flags)
{
	// The way back from user mode arrives with interrupts off.
	unsigned long flags;
	local_irq_save(flags);
	// The private stack stands in as the task's stack for the run, so that
	// a task switch during a system call brings it back as the task stack.
	void *saved_stack = current->stack;
	current->stack = kstack;
	update_task_stack_top(reinterpret_cast<unsigned long>(kstack + sizeof(kstack)));
	ctx.preempt = preempt_count();
	ctx.armed = true;
	last_trap = {};
	// The harness leaves for user mode past the kernel's own exit work, so
	// it tells a tracked CPU itself, as that work would.
	if (context_tracking_is_enabled())
		__context_tracking_enter(CONTEXT_USER);
	long sig = user_enter_test(&ctx, ip, sp, rdi, cs, user_flags);
	current->stack = saved_stack;
	update_task_stack_top(reinterpret_cast<unsigned long>(saved_stack) + THREAD_SIZE_);
	local_irq_restore(flags);
	return sig;
}

long user_mode::catch_signal(void (*fn)(void *), void *arg)
{
	ctx.preempt = preempt_count();
	ctx.armed = true;
	last_trap = {};
	long sig = user_catch_test(&ctx, fn, arg);
	ctx.armed = false;
	return sig;
}
