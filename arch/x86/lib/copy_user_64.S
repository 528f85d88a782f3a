// Raw copies between kernel and user memory. Each returns in RAX the bytes
// it could not copy because of a fault. A fault leaves the current stage's
// count behind; copy_user_handle_tail then goes on byte by byte from the
// stage's start, so the count is exact even when the fault lies inside a
// word or a block that was only partly readable.
#include <asm/alternative_asm.h>
#include <asm/extable.h>

// The user-access window markers: no-ops of STAC/CLAC length that become
// the real instructions on processors with SMAP (feature 9 * 32 + 20).
#define STAC ALTERNATIVE ".byte 0x0f,0x1f,0x00", "stac", 308
#define CLAC ALTERNATIVE ".byte 0x0f,0x1f,0x00", "clac", 308

// Byte moves until the destination is 8-byte aligned; EDX (at least 8)
// loses them. A fault hands the alignment bytes not done plus the rest to
// the tail.
.macro ALIGN_DESTINATION
	movl	%edi, %ecx
	andl	$7, %ecx
	jz	102f
	subl	$8, %ecx
	negl	%ecx
	subl	%ecx, %edx
100:	movb	(%rsi), %al
101:	movb	%al, (%rdi)
	incq	%rsi
	incq	%rdi
	decl	%ecx
	jnz	100b
102:
	.section .fixup, "ax"
103:	addl	%ecx, %edx
	jmp	copy_user_handle_tail
	.previous
	_ASM_EXTABLE_UA(100b, 103b)
	_ASM_EXTABLE_UA(101b, 103b)
.endm

	.text
	// (to, from, 32-bit len): for processors without fast strings.
	.globl copy_user_generic_unrolled
	.p2align 4
copy_user_generic_unrolled:
	STAC
	cmpl	$8, %edx
	jb	20f
	ALIGN_DESTINATION
	movl	%edx, %ecx
	andl	$63, %edx
	shrl	$6, %ecx
	jz	.Lcopy_short_string
1:	movq	0*8(%rsi), %r8
2:	movq	1*8(%rsi), %r9
3:	movq	2*8(%rsi), %r10
4:	movq	3*8(%rsi), %r11
5:	movq	%r8, 0*8(%rdi)
6:	movq	%r9, 1*8(%rdi)
7:	movq	%r10, 2*8(%rdi)
8:	movq	%r11, 3*8(%rdi)
9:	movq	4*8(%rsi), %r8
10:	movq	5*8(%rsi), %r9
11:	movq	6*8(%rsi), %r10
12:	movq	7*8(%rsi), %r11
13:	movq	%r8, 4*8(%rdi)
14:	movq	%r9, 5*8(%rdi)
15:	movq	%r10, 6*8(%rdi)
16:	movq	%r11, 7*8(%rdi)
	leaq	64(%rsi), %rsi
	leaq	64(%rdi), %rdi
	decl	%ecx
	jnz	1b
	// Words, then bytes: also the short-copy path of the ERMS variant.
.Lcopy_short_string:
	movl	%edx, %ecx
	andl	$7, %edx
	shrl	$3, %ecx
	jz	20f
18:	movq	(%rsi), %r8
19:	movq	%r8, (%rdi)
	leaq	8(%rsi), %rsi
	leaq	8(%rdi), %rdi
	decl	%ecx
	jnz	18b
20:	andl	%edx, %edx
	jz	23f
	movl	%edx, %ecx
21:	movb	(%rsi), %al
22:	movb	%al, (%rdi)
	incq	%rsi
	incq	%rdi
	decl	%ecx
	jnz	21b
23:	xorl	%eax, %eax
	CLAC
	ret

	.section .fixup, "ax"
30:	shll	$6, %ecx	// blocks left, the interrupted one included
	addl	%ecx, %edx
	jmp	60f
40:	leal	(%rdx, %rcx, 8), %edx
	jmp	60f
50:	movl	%ecx, %edx
60:	jmp	copy_user_handle_tail
	.previous
	_ASM_EXTABLE_UA(1b, 30b)
	_ASM_EXTABLE_UA(2b, 30b)
	_ASM_EXTABLE_UA(3b, 30b)
	_ASM_EXTABLE_UA(4b, 30b)
	_ASM_EXTABLE_UA(5b, 30b)
	_ASM_EXTABLE_UA(6b, 30b)
	_ASM_EXTABLE_UA(7b, 30b)
	_ASM_EXTABLE_UA(8b, 30b)
	_ASM_EXTABLE_UA(9b, 30b)
	_ASM_EXTABLE_UA(10b, 30b)
	_ASM_EXTABLE_UA(11b, 30b)
	_ASM_EXTABLE_UA(12b, 30b)
	_ASM_EXTABLE_UA(13b, 30b)
	_ASM_EXTABLE_UA(14b, 30b)
	_ASM_EXTABLE_UA(15b, 30b)
	_ASM_EXTABLE_UA(16b, 30b)
	_ASM_EXTABLE_UA(18b, 40b)
	_ASM_EXTABLE_UA(19b, 40b)
	_ASM_EXTABLE_UA(21b, 50b)
	_ASM_EXTABLE_UA(22b, 50b)

	// (to, from, 32-bit len): for processors with fast rep movsq.
	.globl copy_user_generic_string
	.p2align 4
copy_user_generic_string:
	STAC
	cmpl	$8, %edx
	jb	2f
	ALIGN_DESTINATION
	movl	%edx, %ecx
	shrl	$3, %ecx
	andl	$7, %edx
1:	rep movsq
2:	movl	%edx, %ecx
3:	rep movsb
	xorl	%eax, %eax
	CLAC
	ret
	.section .fixup, "ax"
11:	leal	(%rdx, %rcx, 8), %ecx
12:	movl	%ecx, %edx
	jmp	copy_user_handle_tail
	.previous
	_ASM_EXTABLE_UA(1b, 11b)
	_ASM_EXTABLE_UA(3b, 12b)

	// (to, from, 32-bit len): for processors with enhanced rep movsb,
	// whose start-up cost pays off only from 64 bytes on.
	.globl copy_user_enhanced_fast_string
	.p2align 4
copy_user_enhanced_fast_string:
	STAC
	cmpl	$64, %edx
	jb	.Lcopy_short_string
	movl	%edx, %ecx
1:	rep movsb
	xorl	%eax, %eax
	CLAC
	ret
	.section .fixup, "ax"
12:	movl	%ecx, %edx
	jmp	copy_user_handle_tail
	.previous
	_ASM_EXTABLE_UA(1b, 12b)

	// (to, from, 32-bit len), entered from the fix-ups with user access
	// open at the positions where the failed stage began: one byte at a
	// time up to the first fault; closes user access and returns the bytes
	// left.
	.globl copy_user_handle_tail
	.p2align 4
copy_user_handle_tail:
	movl	%edx, %ecx
	testl	%ecx, %ecx
	jz	3f
1:	movb	(%rsi), %al
2:	movb	%al, (%rdi)
	incq	%rsi
	incq	%rdi
	decl	%ecx
	jnz	1b
3:	movl	%ecx, %eax
	CLAC
	ret
	_ASM_EXTABLE_UA(1b, 3b)
	_ASM_EXTABLE_UA(2b, 3b)

	// (dst, src, 32-bit size): a copy from user memory meant to bypass
	// the caches; plain string stores for now, with the same result.
	.globl __copy_user_nocache
	.p2align 4
__copy_user_nocache:
	jmp	copy_user_enhanced_fast_string

	// (addr, size)
	.globl __clear_user
	.p2align 4
__clear_user:
	STAC
	movq	%rsi, %rcx
	xorl	%eax, %eax
1:	rep stosb
2:	movq	%rcx, %rax
	CLAC
	ret
	_ASM_EXTABLE_UA(1b, 2b)
