// The 64-bit entry code: system calls, exceptions, device and system
// interrupts and NMIs enter here, build a pt_regs frame and leave through
// one of the two common exits.
#include <asm/alternative_asm.h>
#include <asm/boot_layout.h>
#include <asm/entry_layout.h>
#include <asm/extable.h>

#define PER_CPU_VAR(var) %gs:var

	// From user mode the processor's frame is on a stack of this CPU's entry area,
	// \src's word 0 the register saved there: switch to the task stack and
	// push the frame's words there again, highest first.
	.macro MOVE_FRAME_TO_TASK_STACK src:req, words:vararg
	movq	%rsp, \src
	movq	PER_CPU_VAR(cpu_tss_rw + TSS_sp1), %rsp
	.irp w, \words
	pushq	\w*8(\src)
	.endr
	.endm

	// Page-table isolation's CR3 switches: jumped over until the
	// alternatives turn them on. Only entry code and the entry area are
	// mapped while the user half is loaded.
	.macro SWITCH_TO_KERNEL_CR3 scratch_reg:req
	ALTERNATIVE "jmp .Lend_\@", "", X86_FEATURE_PTI_NR
	movq	%cr3, \scratch_reg
	andq	$(~PTI_USER_PGTABLE_AND_PCID_MASK), \scratch_reg
	movq	\scratch_reg, %cr3
.Lend_\@:
	.endm

	.macro SWITCH_TO_USER_CR3 scratch_reg:req
	ALTERNATIVE "jmp .Lend_\@", "", X86_FEATURE_PTI_NR
	movq	%cr3, \scratch_reg
	orq	$(1 << PTI_USER_PGTABLE_BIT), \scratch_reg
	movq	\scratch_reg, %cr3
.Lend_\@:
	.endm

	// Paranoid entries may interrupt code running on either half: the
	// value found is kept in save_reg and written back on the way out.
	.macro SAVE_AND_SWITCH_TO_KERNEL_CR3 scratch_reg:req save_reg:req
	ALTERNATIVE "jmp .Ldone_\@", "", X86_FEATURE_PTI_NR
	movq	%cr3, \scratch_reg
	movq	\scratch_reg, \save_reg
	btq	$PTI_USER_PGTABLE_BIT, \scratch_reg
	jnc	.Ldone_\@
	andq	$(~PTI_USER_PGTABLE_AND_PCID_MASK), \scratch_reg
	movq	\scratch_reg, %cr3
.Ldone_\@:
	.endm

	.macro RESTORE_CR3 save_reg:req
	ALTERNATIVE "jmp .Lend_\@", "", X86_FEATURE_PTI_NR
	movq	\save_reg, %cr3
.Lend_\@:
	.endm

	.macro PUSH_AND_CLEAR_REGS rdx=%rdx rax=%rax
	pushq	%rdi
	pushq	%rsi
	pushq	\rdx
	pushq	%rcx
	pushq	\rax
	pushq	%r8
	pushq	%r9
	pushq	%r10
	pushq	%r11
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	// Nothing of the interrupted context stays in a register the
	// handler could leak.
	xorl	%edx, %edx
	xorl	%ecx, %ecx
	xorl	%r8d, %r8d
	xorl	%r9d, %r9d
	xorl	%r10d, %r10d
	xorl	%r11d, %r11d
	xorl	%ebx, %ebx
	xorl	%ebp, %ebp
	xorl	%r12d, %r12d
	xorl	%r13d, %r13d
	xorl	%r14d, %r14d
	xorl	%r15d, %r15d
	.endm

	// The 32-bit entries push their frame word by word; afterwards no
	// user value stays in a register.
	.macro CLEAR_REGS_COMPAT
	xorl	%eax, %eax
	xorl	%ebx, %ebx
	xorl	%ecx, %ecx
	xorl	%edx, %edx
	xorl	%esi, %esi
	xorl	%edi, %edi
	xorl	%ebp, %ebp
	xorl	%r8d, %r8d
	xorl	%r9d, %r9d
	xorl	%r10d, %r10d
	xorl	%r11d, %r11d
	xorl	%r12d, %r12d
	xorl	%r13d, %r13d
	xorl	%r14d, %r14d
	xorl	%r15d, %r15d
	.endm

	.macro POP_REGS pop_rdi=1 skip_r11rcx=0
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbp
	popq	%rbx
	.if \skip_r11rcx
	popq	%rsi
	.else
	popq	%r11
	.endif
	popq	%r10
	popq	%r9
	popq	%r8
	popq	%rax
	.if \skip_r11rcx
	popq	%rsi
	.else
	popq	%rcx
	.endif
	popq	%rdx
	popq	%rsi
	.if \pop_rdi
	popq	%rdi
	.endif
	.endm

	// The unwinder reads an odd frame pointer as a pt_regs frame.
	.macro ENCODE_FRAME_POINTER ptregs_offset=0
	leaq	1+\ptregs_offset(%rsp), %rbp
	.endm

	// Called with the return address on top and orig_ax and the hardware
	// frame above it: turns that into a pt_regs with the return address
	// below it again.
	.macro PUSH_REGS_BELOW_RETURN
	pushq	%rsi
	movq	8(%rsp), %rsi
	movq	%rdi, 8(%rsp)
	pushq	%rdx
	pushq	%rcx
	pushq	%rax
	pushq	%r8
	pushq	%r9
	pushq	%r10
	pushq	%r11
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	pushq	%rsi
	xorl	%esi, %esi
	xorl	%edx, %edx
	xorl	%ecx, %ecx
	xorl	%r8d, %r8d
	xorl	%r9d, %r9d
	xorl	%r10d, %r10d
	xorl	%r11d, %r11d
	xorl	%ebx, %ebx
	xorl	%r12d, %r12d
	xorl	%r13d, %r13d
	xorl	%r14d, %r14d
	xorl	%r15d, %r15d
	ENCODE_FRAME_POINTER 8
	.endm

	.section .entry.text, "ax"

// SYSCALL from 64-bit user code. Interrupts are off: the flag mask clears IF.
// With page-table isolation SYSCALL enters at this processor's copy of
// entry_SYSCALL_64_trampoline, which has pushed the hardware-style frame and
// RDI on the task stack.
	.globl entry_SYSCALL_64_stage2
	.p2align 4
entry_SYSCALL_64_stage2:
	popq	%rdi
	jmp	entry_SYSCALL_64_after_hwframe

	.globl entry_SYSCALL_64
	.p2align 4
entry_SYSCALL_64:
	swapgs
	movq	%rsp, PER_CPU_VAR(rsp_scratch)
	movq	PER_CPU_VAR(cpu_tss_rw + TSS_sp1), %rsp
	pushq	$__USER_DS
	pushq	PER_CPU_VAR(rsp_scratch)
	pushq	%r11
	pushq	$__USER_CS
	pushq	%rcx
	.globl entry_SYSCALL_64_after_hwframe
entry_SYSCALL_64_after_hwframe:
	pushq	%rax
	PUSH_AND_CLEAR_REGS rax=$-ENOSYS_
	movq	%rax, %rdi
	movq	%rsp, %rsi
	call	do_syscall_64

	// SYSRET only when it restores exactly what IRET would.
	movq	RCX(%rsp), %rcx
	movq	RIP(%rsp), %r11
	cmpq	%rcx, %r11
	jne	swapgs_restore_regs_and_return_to_usermode
	// A non-canonical return address would make SYSRET fault in the
	// kernel with the user's stack.
	shlq	$16, %rcx
	sarq	$16, %rcx
	cmpq	%rcx, %r11
	jne	swapgs_restore_regs_and_return_to_usermode
	cmpq	$__USER_CS, CS(%rsp)
	jne	swapgs_restore_regs_and_return_to_usermode
	movq	R11(%rsp), %r11
	cmpq	%r11, EFLAGS(%rsp)
	jne	swapgs_restore_regs_and_return_to_usermode
	testq	$(X86_EFLAGS_RF | X86_EFLAGS_TF), %r11
	jnz	swapgs_restore_regs_and_return_to_usermode
	cmpq	$__USER_DS, SS(%rsp)
	jne	swapgs_restore_regs_and_return_to_usermode

	.globl syscall_return_via_sysret
syscall_return_via_sysret:
	// RCX and R11 keep the values checked above.
	POP_REGS pop_rdi=0 skip_r11rcx=1
	// The last steps run on the entry stack, which the user half maps.
	movq	%rsp, %rdi
	movq	PER_CPU_VAR(cpu_tss_rw + TSS_sp0), %rsp
	pushq	RSP-RDI(%rdi)		// user RSP
	pushq	(%rdi)			// user RDI
	SWITCH_TO_USER_CR3 scratch_reg=%rdi
	popq	%rdi
	popq	%rsp
	swapgs
	sysretq

// INT 0x80 from 32-bit code (an interrupt gate: interrupts are off). The
// gate has no interrupt stack, so the processor's frame is already on the
// task stack.
	.globl entry_INT80_compat
	.p2align 4
entry_INT80_compat:
	swapgs
	// The processor's frame is on the entry stack: move it to the task
	// stack.
	pushq	%rdi
	SWITCH_TO_KERNEL_CR3 scratch_reg=%rdi
	MOVE_FRAME_TO_TASK_STACK %rdi, 5, 4, 3, 2, 1	// SS, RSP, RFLAGS, CS, RIP
	movq	(%rdi), %rdi
	movl	%eax, %eax		// only the low 32 bits are the number
	pushq	%rax
	PUSH_AND_CLEAR_REGS rax=$-ENOSYS_
	xorl	%esi, %esi
	cld
	movq	%rsp, %rdi
	call	do_int80_syscall_32
	jmp	swapgs_restore_regs_and_return_to_usermode

// SYSENTER from 32-bit code: interrupts are off, the stack pointer is the
// entry stack and nothing is pushed. The vDSO passes the user stack pointer
// in EBP and keeps the sixth argument at the top of that stack.
	.globl entry_SYSENTER_compat
	.p2align 4
entry_SYSENTER_compat:
	swapgs
	pushq	%rax
	SWITCH_TO_KERNEL_CR3 scratch_reg=%rax
	popq	%rax
	movq	PER_CPU_VAR(cpu_tss_rw + TSS_sp1), %rsp
	movl	%eax, %eax
	pushq	$__USER_DS
	movl	%ebp, %ebp
	pushq	%rbp
	pushfq
	orl	$X86_EFLAGS_IF, (%rsp)
	pushq	$__USER32_CS
	pushq	$0			// ip: the landing pad, set by the dispatcher
	pushq	%rax			// orig_ax
	pushq	%rdi
	pushq	%rsi
	pushq	%rdx
	pushq	%rcx
	pushq	$-ENOSYS_
	pushq	$0			// r8 to r11
	pushq	$0
	pushq	$0
	pushq	$0
	pushq	%rbx
	pushq	%rbp			// replaced by the sixth argument
	pushq	$0			// r12 to r15
	pushq	$0
	pushq	$0
	pushq	$0
	CLEAR_REGS_COMPAT
	cld
	// SYSENTER leaves NT, AC and TF as user mode had them; the kernel
	// must not run with them (the frame keeps the user's value).
	testl	$(X86_EFLAGS_NT | X86_EFLAGS_AC | X86_EFLAGS_TF), EFLAGS(%rsp)
	jz	1f
	pushq	$X86_EFLAGS_FIXED
	popfq
1:
	movq	%rsp, %rdi
	// A single-step trap up to here comes from the user's TF, which
	// SYSENTER keeps: the debug handler ignores it.
	.globl __end_entry_SYSENTER_compat
__end_entry_SYSENTER_compat:
	call	do_fast_syscall_32
	testl	%eax, %eax
	jz	swapgs_restore_regs_and_return_to_usermode
	jmp	sysret32_from_system_call

// SYSCALL from 32-bit code. The vDSO passes the user's ECX in EBP (SYSCALL
// overwrites ECX) and keeps the sixth argument at the user stack pointer.
	.globl entry_SYSCALL_compat
	.p2align 4
entry_SYSCALL_compat:
	swapgs
	movl	%esp, %r8d
	SWITCH_TO_KERNEL_CR3 scratch_reg=%rsp
	movq	PER_CPU_VAR(cpu_tss_rw + TSS_sp1), %rsp
	pushq	$__USER_DS
	pushq	%r8
	pushq	%r11
	pushq	$__USER32_CS
	pushq	%rcx
	.globl entry_SYSCALL_compat_after_hwframe
entry_SYSCALL_compat_after_hwframe:
	movl	%eax, %eax
	pushq	%rax
	pushq	%rdi
	pushq	%rsi
	pushq	%rdx
	pushq	%rbp			// the user's ECX
	pushq	$-ENOSYS_
	pushq	$0
	pushq	$0
	pushq	$0
	pushq	$0
	pushq	%rbx
	pushq	%rbp			// replaced by the sixth argument
	pushq	$0
	pushq	$0
	pushq	$0
	pushq	$0
	CLEAR_REGS_COMPAT
	movq	%rsp, %rdi
	call	do_fast_syscall_32
	testl	%eax, %eax
	jz	swapgs_restore_regs_and_return_to_usermode

// SYSRET to 32-bit code: EIP from ECX, EFLAGS from R11. ECX does not come
// back to the program; the vDSO's landing pad restores what it saved.
	.globl sysret32_from_system_call
sysret32_from_system_call:
	movq	RBX(%rsp), %rbx
	movq	RBP(%rsp), %rbp
	movq	EFLAGS(%rsp), %r11
	movq	RIP(%rsp), %rcx
	addq	$RAX, %rsp
	popq	%rax
	popq	%rdx			// the cx slot, overwritten next
	popq	%rdx
	popq	%rsi
	popq	%rdi
	movq	RSP-ORIG_RAX(%rsp), %rsp
	SWITCH_TO_USER_CR3 scratch_reg=%r8
	// R12 to R15 still hold the zeros of the entry; 32-bit code cannot
	// see them anyway.
	xorl	%r8d, %r8d
	xorl	%r9d, %r9d
	xorl	%r10d, %r10d
	swapgs
	sysretl

// The two common exits.
	.globl swapgs_restore_regs_and_return_to_usermode
swapgs_restore_regs_and_return_to_usermode:
	POP_REGS pop_rdi=0
	// The IRET runs from the entry stack, which the user half maps.
	movq	%rsp, %rdi
	movq	PER_CPU_VAR(cpu_tss_rw + TSS_sp0), %rsp
	pushq	6*8(%rdi)		// SS
	pushq	5*8(%rdi)		// RSP
	pushq	4*8(%rdi)		// RFLAGS
	pushq	3*8(%rdi)		// CS
	pushq	2*8(%rdi)		// RIP
	pushq	(%rdi)			// user RDI
	SWITCH_TO_USER_CR3 scratch_reg=%rdi
	popq	%rdi
	swapgs
	jmp	native_iret

	.globl restore_regs_and_return_to_kernel
restore_regs_and_return_to_kernel:
	POP_REGS
	addq	$8, %rsp
	// Fall through.
	.globl native_iret
native_iret:
	// A stack segment from the local descriptor table may be 16-bit:
	// return through this processor's espfix stack.
	testb	$4, SS-RIP(%rsp)
	jnz	native_irq_return_ldt
	.globl native_irq_return_iret
native_irq_return_iret:
	// A fault here is turned into one of the user program at the
	// return address (error_entry recognises this instruction).
	iretq

// Only a return to user mode gets here, so the user's GS base is live.
native_irq_return_ldt:
	pushq	%rdi
	swapgs
	SWITCH_TO_KERNEL_CR3 scratch_reg=%rdi
	movq	PER_CPU_VAR(espfix_waddr), %rdi
	movq	%rax, (0*8)(%rdi)	// user RAX
	movq	(1*8)(%rsp), %rax	// RIP
	movq	%rax, (1*8)(%rdi)
	movq	(2*8)(%rsp), %rax	// CS
	movq	%rax, (2*8)(%rdi)
	movq	(3*8)(%rsp), %rax	// RFLAGS
	movq	%rax, (3*8)(%rdi)
	movq	(5*8)(%rsp), %rax	// SS
	movq	%rax, (5*8)(%rdi)
	movq	(4*8)(%rsp), %rax	// RSP
	movq	%rax, (4*8)(%rdi)
	// Bits 16 to 31 of the new stack pointer are the user's own; the
	// espfix mapping shows the same bytes there.
	andl	$0xffff0000, %eax
	orq	PER_CPU_VAR(espfix_stack), %rax
	SWITCH_TO_USER_CR3 scratch_reg=%rdi
	swapgs
	popq	%rdi
	movq	%rax, %rsp
	popq	%rax
	jmp	native_irq_return_iret

// Exceptions.
	.macro idtentry_part do_sym has_error_code:req paranoid:req shift_ist=-1
	.if \paranoid
	call	paranoid_entry
	.else
	call	error_entry
	.endif
	movq	%rsp, %rdi
	.if \has_error_code
	movq	ORIG_RAX(%rsp), %rsi
	movq	$-1, ORIG_RAX(%rsp)
	.else
	xorl	%esi, %esi
	.endif
	.if \shift_ist != -1
	subq	$EXCEPTION_STKSZ, PER_CPU_VAR(cpu_tss_rw + TSS_ist + \shift_ist * 8)
	.endif
	call	\do_sym
	.if \shift_ist != -1
	addq	$EXCEPTION_STKSZ, PER_CPU_VAR(cpu_tss_rw + TSS_ist + \shift_ist * 8)
	.endif
	.if \paranoid
	jmp	paranoid_exit
	.else
	jmp	error_exit
	.endif
	.endm

	// paranoid: 0 error_entry; 1 paranoid_entry from kernel mode and
	// error_entry from user mode; 2 paranoid_entry always.
	.macro idtentry sym do_sym has_error_code:req paranoid=0 shift_ist=-1 create_gap=0
	.globl \sym
	.p2align 4
\sym:
	.if \has_error_code == 0
	pushq	$-1
	.endif
	.if \paranoid == 1
	testb	$3, CS-ORIG_RAX(%rsp)
	jnz	.Lfrom_usermode_\@
	.endif
	.if \create_gap == 1
	// From kernel mode the six words move six words down, leaving room
	// under the interrupted stack to emulate a call.
	testb	$3, CS-ORIG_RAX(%rsp)
	jnz	.Lfrom_usermode_no_gap_\@
	.rept 6
	pushq	5*8(%rsp)
	.endr
.Lfrom_usermode_no_gap_\@:
	.endif
	idtentry_part \do_sym, \has_error_code, \paranoid, \shift_ist
	.if \paranoid == 1
.Lfrom_usermode_\@:
	idtentry_part \do_sym, \has_error_code, 0
	.endif
	.endm

idtentry divide_error do_divide_error has_error_code=0
idtentry overflow do_overflow has_error_code=0
idtentry bounds do_bounds has_error_code=0
idtentry invalid_op do_invalid_op has_error_code=0
idtentry device_not_available do_device_not_available has_error_code=0
idtentry double_fault do_double_fault has_error_code=1 paranoid=2
idtentry coprocessor_segment_overrun do_coprocessor_segment_overrun has_error_code=0
idtentry invalid_TSS do_invalid_TSS has_error_code=1
idtentry segment_not_present do_segment_not_present has_error_code=1
idtentry spurious_interrupt_bug do_spurious_interrupt_bug has_error_code=0
idtentry coprocessor_error do_coprocessor_error has_error_code=0
idtentry alignment_check do_alignment_check has_error_code=1
idtentry simd_coprocessor_error do_simd_coprocessor_error has_error_code=0
idtentry debug do_debug has_error_code=0 paranoid=1 shift_ist=DEBUG_STACK
idtentry int3 do_int3 has_error_code=0 create_gap=1
idtentry stack_segment do_stack_segment has_error_code=1
idtentry general_protection do_general_protection has_error_code=1
idtentry page_fault do_page_fault has_error_code=1
idtentry machine_check do_mce has_error_code=0 paranoid=1

// Builds pt_regs for an exception; from user mode switches GS and moves
// the frame to the task stack.
error_entry:
	cld
	PUSH_REGS_BELOW_RETURN
	testb	$3, CS+8(%rsp)
	jz	.Lerror_kernelspace
	swapgs
	SWITCH_TO_KERNEL_CR3 scratch_reg=%rax
.Lerror_entry_from_usermode_after_swapgs:
	popq	%r12
	movq	%rsp, %rdi
	call	sync_regs
	movq	%rax, %rsp
	ENCODE_FRAME_POINTER
	call	enter_from_user_mode
	pushq	%r12
	ret

.Lerror_kernelspace:
	leaq	native_irq_return_iret(%rip), %rcx
	cmpq	%rcx, RIP+8(%rsp)
	je	.Lerror_bad_iret
	movl	%ecx, %eax		// the address truncated to 32 bits
	cmpq	%rax, RIP+8(%rsp)
	je	.Lbstep_iret
	// A GS selector load faulted while the user's GS base was live.
	cmpq	$.Lgs_change, RIP+8(%rsp)
	jne	1f
	swapgs
	SWITCH_TO_KERNEL_CR3 scratch_reg=%rax
1:	ret

.Lbstep_iret:
	movq	%rcx, RIP+8(%rsp)
	// Fall through.
.Lerror_bad_iret:
	// The IRET to user mode faulted: the user's GS and page tables are
	// live again.
	swapgs
	SWITCH_TO_KERNEL_CR3 scratch_reg=%rax
	movq	%rsp, %rdi
	call	fixup_bad_iret
	movq	%rax, %rsp
	jmp	.Lerror_entry_from_usermode_after_swapgs

error_exit:
	cli
	testb	$3, CS(%rsp)
	jz	retint_kernel
	jmp	retint_user

// GS is judged from the GS-base MSR, not the saved CS: an NMI or machine
// check can hit between SWAPGS and the first kernel instruction. Returns
// EBX = 1 when no SWAPGS is needed on the way out.
paranoid_entry:
	cld
	PUSH_REGS_BELOW_RETURN
	movl	$1, %ebx
	movl	$MSR_GS_BASE, %ecx
	rdmsr
	testl	%edx, %edx
	js	1f			// negative: the kernel's GS base
	swapgs
	xorl	%ebx, %ebx
1:	SAVE_AND_SWITCH_TO_KERNEL_CR3 scratch_reg=%rax save_reg=%r14
	ret

paranoid_exit:
	cli
	RESTORE_CR3 save_reg=%r14
	testl	%ebx, %ebx
	jnz	restore_regs_and_return_to_kernel
	swapgs
	jmp	restore_regs_and_return_to_kernel

// Device and system interrupts.
	.globl interrupt_entry
interrupt_entry:
	cld
	testb	$3, CS-ORIG_RAX+8(%rsp)
	jz	1f
	// From user mode the processor's frame is on the entry stack: move
	// it, the vector and our return address to the task stack.
	swapgs
	pushq	%rdi
	SWITCH_TO_KERNEL_CR3 scratch_reg=%rdi
	MOVE_FRAME_TO_TASK_STACK %rdi, 7, 6, 5, 4, 3, 2, 1	// ... RIP, orig_ax, return address
	movq	(%rdi), %rdi
1:
	PUSH_REGS_BELOW_RETURN
	testb	$3, CS+8(%rsp)
	jz	3f
	call	enter_from_user_mode
3:
	// Onto the interrupt stack unless already there; the old stack
	// pointer is pushed for ret_from_intr.
	popq	%rax
	movq	%rsp, %rdi
	incl	PER_CPU_VAR(irq_nest_count)
	jnz	2f
	movq	%rdi, PER_CPU_VAR(irq_stack_union + IRQ_STACK_SIZE - 8)
	movq	PER_CPU_VAR(irq_stack_ptr), %rsp
2:	pushq	%rdi
	pushq	%rax
	ret

	.globl ret_from_intr
ret_from_intr:
	cli
	decl	PER_CPU_VAR(irq_nest_count)
	popq	%rsp
	testb	$3, CS(%rsp)
	jz	retint_kernel
retint_user:
	movq	%rsp, %rdi
	call	prepare_exit_to_usermode
	jmp	swapgs_restore_regs_and_return_to_usermode

retint_kernel:
	btl	$9, EFLAGS(%rsp)	// interrupts were off: no preemption
	jnc	restore_regs_and_return_to_kernel
	call	retint_kernel_preempt
	jmp	restore_regs_and_return_to_kernel

	// 8-byte stubs: push (0x5f - k) as a sign-extended byte, jump to the
	// shared tail, which adds -128 to make the vector's complement.
	.p2align 3
	.globl irq_entries_start
irq_entries_start:
	vector = FIRST_EXTERNAL_VECTOR
	.rept FIRST_SYSTEM_VECTOR - FIRST_EXTERNAL_VECTOR
	pushq	$(~vector + 0x80)
	jmp	common_interrupt
	.p2align 3
	vector = vector + 1
	.endr

	.p2align 3
	.globl spurious_entries_start
spurious_entries_start:
	vector = FIRST_SYSTEM_VECTOR
	.rept NR_VECTORS - FIRST_SYSTEM_VECTOR
	pushq	$(~vector + 0x80)
	jmp	common_spurious
	.p2align 3
	vector = vector + 1
	.endr

	.p2align 4
common_interrupt:
	addq	$-0x80, (%rsp)
	call	interrupt_entry
	call	do_IRQ
	jmp	ret_from_intr

common_spurious:
	addq	$-0x80, (%rsp)
	call	interrupt_entry
	call	smp_spurious_interrupt
	jmp	ret_from_intr

	.macro apicinterrupt num sym do_sym
	.globl \sym
	.p2align 4
\sym:
	pushq	$~(\num)
	call	interrupt_entry
	call	\do_sym
	jmp	ret_from_intr
	.endm

apicinterrupt 0x20 irq_move_cleanup_interrupt smp_irq_move_cleanup_interrupt
apicinterrupt 0xec apic_timer_interrupt smp_apic_timer_interrupt
apicinterrupt 0xed hv_stimer0_callback_vector hv_stimer0_vector_handler
apicinterrupt 0xee hyperv_reenlightenment_vector hyperv_reenlightenment_intr
apicinterrupt 0xf0 kvm_posted_intr_nested_ipi smp_kvm_posted_intr_nested_ipi
apicinterrupt 0xf1 kvm_posted_intr_wakeup_ipi smp_kvm_posted_intr_wakeup_ipi
apicinterrupt 0xf2 kvm_posted_intr_ipi smp_kvm_posted_intr_ipi
apicinterrupt 0xf3 hyperv_callback_vector hyperv_vector_handler
apicinterrupt 0xf4 deferred_error_interrupt smp_deferred_error_interrupt
apicinterrupt 0xf6 irq_work_interrupt smp_irq_work_interrupt
apicinterrupt 0xf7 x86_platform_ipi smp_x86_platform_ipi
apicinterrupt 0xf8 reboot_interrupt smp_reboot_interrupt
apicinterrupt 0xf9 threshold_interrupt smp_threshold_interrupt
apicinterrupt 0xfa thermal_interrupt smp_thermal_interrupt
apicinterrupt 0xfb call_function_single_interrupt smp_call_function_single_interrupt
apicinterrupt 0xfc call_function_interrupt smp_call_function_interrupt
apicinterrupt 0xfd reschedule_interrupt smp_reschedule_interrupt
apicinterrupt 0xfe error_interrupt smp_error_interrupt
apicinterrupt 0xff spurious_interrupt smp_spurious_interrupt

// NMIs. The NMI stack holds, from its top down: the hardware frame, the
// saved RDX, the "NMI executing" word, the iret frame, the outermost frame
// and pt_regs. A nested NMI rewrites the first one's hardware frame, which
// is why the first NMI works from its copies.
	.globl nmi
	.p2align 4
nmi:
	pushq	%rdx
	testb	$3, CS-RIP+8(%rsp)
	jz	.Lnmi_from_kernel

	// From user mode: the task stack is ours alone, no nesting logic.
	swapgs
	cld
	SWITCH_TO_KERNEL_CR3 scratch_reg=%rdx
	MOVE_FRAME_TO_TASK_STACK %rdx, 5, 4, 3, 2, 1
	pushq	$-1
	PUSH_AND_CLEAR_REGS rdx=(%rdx)
	ENCODE_FRAME_POINTER
	movq	%rsp, %rdi
	movq	$-1, %rsi
	call	do_nmi
	jmp	swapgs_restore_regs_and_return_to_usermode

.Lnmi_from_kernel:
	// Inside [repeat_nmi, end_repeat_nmi) the first NMI is about to run
	// its handler again anyway.
	movq	$repeat_nmi, %rdx
	cmpq	8(%rsp), %rdx
	ja	1f
	movq	$end_repeat_nmi, %rdx
	cmpq	8(%rsp), %rdx
	ja	nested_nmi_out
1:
	cmpl	$1, -8(%rsp)
	je	nested_nmi

	// The first NMI cleared its executing word but has not yet left
	// through IRET: its stack pointer is on the NMI stack and its exit
	// path set DF.
	lea	6*8(%rsp), %rdx
	cmpq	%rdx, 4*8(%rsp)
	ja	first_nmi
	subq	$EXCEPTION_STKSZ, %rdx
	cmpq	%rdx, 4*8(%rsp)
	jb	first_nmi
	testb	$(X86_EFLAGS_DF >> 8), (3*8 + 1)(%rsp)
	jz	first_nmi

nested_nmi:
	// Point the first NMI's iret frame at repeat_nmi and leave.
	subq	$8, %rsp
	leaq	-10*8(%rsp), %rdx
	pushq	$__KERNEL_DS
	pushq	%rdx
	pushfq
	pushq	$__KERNEL_CS
	pushq	$repeat_nmi
	addq	$(6*8), %rsp
nested_nmi_out:
	popq	%rdx
	iretq

first_nmi:
	movq	(%rsp), %rdx
	pushq	$0			// "NMI executing"
	subq	$(5*8), %rsp		// the iret frame
	.rept 5
	pushq	11*8(%rsp)		// the outermost frame
	.endr

	.globl repeat_nmi
repeat_nmi:
	movq	$1, 10*8(%rsp)
	addq	$(10*8), %rsp
	.rept 5
	pushq	-6*8(%rsp)
	.endr
	subq	$(5*8), %rsp
	.globl end_repeat_nmi
end_repeat_nmi:
	pushq	$-1
	call	paranoid_entry
	movq	%rsp, %rdi
	movq	$-1, %rsi
	call	do_nmi
	RESTORE_CR3 save_reg=%r14
	testl	%ebx, %ebx
	jnz	nmi_restore
nmi_swapgs:
	swapgs
nmi_restore:
	POP_REGS
	addq	$6*8, %rsp		// orig_ax and the outermost frame
	// DF marks the window between clearing the executing word and the
	// IRET, for a nested NMI to see.
	std
	movq	$0, 5*8(%rsp)
	iretq

// Loads a user GS selector: the load must overwrite the user's GS base, not
// the kernel's. A bad selector leaves GS loaded with 0.
	.globl native_load_gs_index
native_load_gs_index:
	pushfq
	cli
	swapgs
.Lgs_change:
	movl	%edi, %gs
2:	swapgs
	popfq
	ret

	.pushsection .fixup, "ax"
bad_gs:
	swapgs
	xorl	%eax, %eax
	movl	%eax, %gs
	jmp	2b
	.popsection
	_ASM_EXTABLE(.Lgs_change, bad_gs)

// An oops that kills the current task: start over at the top of its stack.
	.globl rewind_stack_do_exit
rewind_stack_do_exit:
	xorl	%ebp, %ebp
	movq	PER_CPU_VAR(cpu_tss_rw + TSS_sp1), %rax
	leaq	-SIZEOF_PTREGS_(%rax), %rsp
	call	_Z7do_exitl		// do_exit(long)

// Preemption points reached from code that keeps every register: save the
// ones a call may clobber.
	.macro preempt_thunk name func
	.globl \name
\name:
	pushq	%rdi
	pushq	%rsi
	pushq	%rdx
	pushq	%rcx
	pushq	%rax
	pushq	%r8
	pushq	%r9
	pushq	%r10
	pushq	%r11
	call	\func
	popq	%r11
	popq	%r10
	popq	%r9
	popq	%r8
	popq	%rax
	popq	%rcx
	popq	%rdx
	popq	%rsi
	popq	%rdi
	ret
	.endm

// The C++ names of preempt_schedule() and preempt_schedule_notrace().
preempt_thunk ___preempt_schedule _Z16preempt_schedulev
preempt_thunk ___preempt_schedule_notrace _Z24preempt_schedule_notracev

// The SYSCALL entry with page-table isolation. Each processor maps this page
// in its entry area; it runs on the user half until the CR3 switch, so it
// finds its entry stack and TSS relative to its own address.
#define CPU_ENTRY_AREA _entry_trampoline - CPU_ENTRY_AREA_entry_trampoline(%rip)
#define RSP_SCRATCH CPU_ENTRY_AREA_entry_stack + SIZEOF_entry_stack - 8 + CPU_ENTRY_AREA
	.pushsection .entry_trampoline, "ax"
	.globl _entry_trampoline
	.p2align 12
_entry_trampoline:
	.globl entry_SYSCALL_64_trampoline
entry_SYSCALL_64_trampoline:
	swapgs
	movq	%rsp, RSP_SCRATCH
	SWITCH_TO_KERNEL_CR3 scratch_reg=%rsp
	movq	CPU_ENTRY_AREA_tss + TSS_sp1 + CPU_ENTRY_AREA, %rsp
	pushq	$__USER_DS
	pushq	RSP_SCRATCH
	pushq	%r11
	pushq	$__USER_CS
	pushq	%rcx
	pushq	%rdi
	// An absolute jump: the kernel text is elsewhere than this copy.
	movabsq	$entry_SYSCALL_64_stage2, %rdi
	jmp	*%rdi
	.globl entry_SYSCALL_64_trampoline_end
entry_SYSCALL_64_trampoline_end:
	.popsection
