// Block copy and fill. Leaf routines: no frame, caller-saved registers only.
	.text
	.globl memcpy, __memcpy
	.p2align 4
memcpy:
__memcpy:
	movq	%rdi, %rax
	movq	%rdx, %rcx
	shrq	$3, %rcx
	andl	$7, %edx
	rep movsq
	movl	%edx, %ecx
	rep movsb
	ret

	.globl memset, __memset
	.p2align 4
memset:
__memset:
	movq	%rdi, %r9
	movzbl	%sil, %eax
	movabsq	$0x0101010101010101, %rsi
	imulq	%rsi, %rax
	movq	%rdx, %rcx
	shrq	$3, %rcx
	andl	$7, %edx
	rep stosq
	movl	%edx, %ecx
	rep stosb
	movq	%r9, %rax
	ret

	.globl memmove, __memmove
	.p2align 4
memmove:
__memmove:
	movq	%rdi, %rax
	cmpq	%rsi, %rdi
	jbe	__memcpy
	leaq	(%rsi, %rdx), %rcx
	cmpq	%rcx, %rdi
	jae	__memcpy
	// Overlap with the destination above the source: copy backwards.
	leaq	-1(%rdi, %rdx), %rdi
	leaq	-1(%rsi, %rdx), %rsi
	movq	%rdx, %rcx
	std
	rep movsb
	cld
	ret
