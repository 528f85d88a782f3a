/*
 * INTERIM (docs/interim.md): interrupt entry stubs for vectors 0x20-0xff
 * until the entry code builds the real ones. Each stub stores the
 * complemented vector in the orig_ax slot and joins the common path, which
 * saves a pt_regs frame on the current stack (kernel mode only; no stack
 * switch) and calls interim_irq_dispatch.
 */
	.text
	.p2align 4
	.globl interim_irq_stubs
interim_irq_stubs:
	vector = 0x20
	.rept 256 - 0x20
	.p2align 4
	pushq	$(~vector)
	jmp	interim_irq_common
	vector = vector + 1
	.endr

	.p2align 4
interim_irq_common:
	cld
	pushq	%rdi
	pushq	%rsi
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
	movq	%rsp, %rdi
	call	interim_irq_dispatch
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbp
	popq	%rbx
	popq	%r11
	popq	%r10
	popq	%r9
	popq	%r8
	popq	%rax
	popq	%rcx
	popq	%rdx
	popq	%rsi
	popq	%rdi
	addq	$8, %rsp
	iretq
