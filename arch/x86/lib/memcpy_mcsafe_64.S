// A copy that survives an unreadable source: every load has an exception
// table entry, and a failed load returns the bytes not yet copied. Failures
// are reported at the granularity of the unit being copied.
#include <asm/extable.h>

	.text
	.globl __memcpy_mcsafe
	.p2align 4
__memcpy_mcsafe:
	cmpl	$8, %edx
	jb	.L_no_whole_words

	// Bytes up to the source's next 8-byte boundary.
	testl	$7, %esi
	jz	.L_8byte_aligned
	movl	%esi, %ecx
	andl	$7, %ecx
	subl	$8, %ecx
	negl	%ecx
	subl	%ecx, %edx
.L_read_leading_bytes:
	movb	(%rsi), %al
.L_write_leading_bytes:
	movb	%al, (%rdi)
	incq	%rsi
	incq	%rdi
	decl	%ecx
	jnz	.L_read_leading_bytes

.L_8byte_aligned:
	movl	%edx, %ecx
	andl	$7, %edx
	shrl	$3, %ecx
	jz	.L_no_whole_words
.L_read_words:
	movq	(%rsi), %r8
.L_write_words:
	movq	%r8, (%rdi)
	addq	$8, %rsi
	addq	$8, %rdi
	decl	%ecx
	jnz	.L_read_words

.L_no_whole_words:
	andl	%edx, %edx
	jz	.L_done
	movl	%edx, %ecx
.L_read_trailing_bytes:
	movb	(%rsi), %al
.L_write_trailing_bytes:
	movb	%al, (%rdi)
	incq	%rsi
	incq	%rdi
	decl	%ecx
	jnz	.L_read_trailing_bytes
.L_done:
	xorl	%eax, %eax
	ret

	// ECX holds the units left in the current phase, EDX the bytes of the
	// phases after it.
.E_read_words:
	shll	$3, %ecx
.E_leading_bytes:
	addl	%edx, %ecx
.E_trailing_bytes:
	movl	%ecx, %eax
	ret
	// A store that faults: retry the rest byte by byte.
.E_write_words:
	shll	$3, %ecx
	addl	%edx, %ecx
	movl	%ecx, %edx
	jmp	mcsafe_handle_tail

	_ASM_EXTABLE_FAULT(.L_read_leading_bytes, .E_leading_bytes)
	_ASM_EXTABLE_FAULT(.L_read_words, .E_read_words)
	_ASM_EXTABLE_FAULT(.L_read_trailing_bytes, .E_trailing_bytes)
	_ASM_EXTABLE(.L_write_leading_bytes, .E_leading_bytes)
	_ASM_EXTABLE(.L_write_words, .E_write_words)
	_ASM_EXTABLE(.L_write_trailing_bytes, .E_trailing_bytes)
