// Copy and checksum in one pass, with every load and store covered by the
// exception table so that a fault on user memory ends the copy with -EFAULT
// at the caller's error location instead of an oops.
//
// __wsum csum_partial_copy_generic(const void *src, void *dst, int len,
//				    __wsum sum, int *src_err_ptr,
//				    int *dst_err_ptr)
//
// The sum is kept in 64 bits with the carry chained across each 64-byte
// block and folded to 32 bits once before the 16-bit words. No alignment is
// done here; callers align user addresses first.
#include <asm/extable.h>

	.macro source
10:
	_ASM_EXTABLE_UA(10b, .Lsrc_fault)
	.endm

	.macro dest
20:
	_ASM_EXTABLE_UA(20b, .Ldst_fault)
	.endm

	.text
	.globl csum_partial_copy_generic
	.p2align 4
csum_partial_copy_generic:
	pushq	%rbx
	pushq	%r12
	pushq	%r13
	pushq	%r8			// 8(%rsp): source error location
	pushq	%r9			// 0(%rsp): destination error location
	movl	%ecx, %eax
	movl	%edx, %ecx		// bytes left (a negative length copies nothing)
	cmpl	$64, %ecx
	jl	.Lquads

	.p2align 4
.Lblock:
	prefetcht0 320(%rdi)		// a prefetch never faults
	source
	movq	0*8(%rdi), %rbx
	source
	movq	1*8(%rdi), %r8
	source
	movq	2*8(%rdi), %r9
	source
	movq	3*8(%rdi), %r10
	source
	movq	4*8(%rdi), %r11
	source
	movq	5*8(%rdi), %rdx
	source
	movq	6*8(%rdi), %r12
	source
	movq	7*8(%rdi), %r13

	addq	%rbx, %rax
	adcq	%r8, %rax
	adcq	%r9, %rax
	adcq	%r10, %rax
	adcq	%r11, %rax
	adcq	%rdx, %rax
	adcq	%r12, %rax
	adcq	%r13, %rax
	adcq	$0, %rax

	dest
	movq	%rbx, 0*8(%rsi)
	dest
	movq	%r8, 1*8(%rsi)
	dest
	movq	%r9, 2*8(%rsi)
	dest
	movq	%r10, 3*8(%rsi)
	dest
	movq	%r11, 4*8(%rsi)
	dest
	movq	%rdx, 5*8(%rsi)
	dest
	movq	%r12, 6*8(%rsi)
	dest
	movq	%r13, 7*8(%rsi)

	leaq	64(%rdi), %rdi
	leaq	64(%rsi), %rsi
	subl	$64, %ecx
	cmpl	$64, %ecx
	jge	.Lblock

.Lquads:
	cmpl	$8, %ecx
	jl	.Lfold
.Lquad:
	source
	movq	(%rdi), %rbx
	addq	%rbx, %rax
	adcq	$0, %rax
	dest
	movq	%rbx, (%rsi)
	addq	$8, %rdi
	addq	$8, %rsi
	subl	$8, %ecx
	cmpl	$8, %ecx
	jge	.Lquad

.Lfold:
	movq	%rax, %rbx
	shrq	$32, %rbx
	addl	%ebx, %eax
	adcl	$0, %eax

	cmpl	$2, %ecx
	jl	.Lbyte
.Lword:
	source
	movzwl	(%rdi), %ebx
	addl	%ebx, %eax
	adcl	$0, %eax
	dest
	movw	%bx, (%rsi)
	addq	$2, %rdi
	addq	$2, %rsi
	subl	$2, %ecx
	cmpl	$2, %ecx
	jge	.Lword

.Lbyte:
	cmpl	$1, %ecx
	jne	.Lout
	source
	movzbl	(%rdi), %ebx
	addl	%ebx, %eax
	adcl	$0, %eax
	dest
	movb	%bl, (%rsi)

.Lout:
	popq	%r9
	popq	%r8
	popq	%r13
	popq	%r12
	popq	%rbx
	ret

	// The fix-ups run with the registers of the faulting instruction.
.Lsrc_fault:
	movq	8(%rsp), %rdx
	jmp	.Lfault
.Ldst_fault:
	movq	0(%rsp), %rdx
.Lfault:
	testq	%rdx, %rdx
	jz	1f
	movl	$-14, (%rdx)		// -EFAULT
1:	movq	%rax, %rbx		// the sum so far, folded to 32 bits
	shrq	$32, %rbx
	addl	%ebx, %eax
	adcl	$0, %eax
	jmp	.Lout
