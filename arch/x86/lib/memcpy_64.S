// Block copy and fill. Leaf routines: no frame, caller-saved registers only,
// so the compiler may call them from anywhere.
//
// memcpy and memset begin with a 5-byte site that the alternative patcher
// rewrites once at boot: a jump to the "erms" form on processors with
// enhanced rep movsb/stosb, no-operations that fall into the rep-string form
// on processors with fast strings, else the default jump to the "orig" form.
// memmove's forward path runs one rep movsb in its site on ERMS processors.
#include <asm/alternative_asm.h>

// Feature bits (word * 32 + bit), asserted against cpufeatures.h in
// string_variants_ktest.cpp.
#define FEATURE_REP_GOOD 112
#define FEATURE_ERMS 297

// The default jump, always in its 5-byte form so that the site is 5 bytes.
.macro JMP32 target
	.byte	0xe9
	.long	\target - . - 4
.endm

// The 32-byte block loops and the overlapping-move tail shared by memcpy and
// memmove. RDX is the length (at least 32 for the block loops); each block
// loop leaves the remainder below 32 in EDX and RSI/RDI at its start.
.macro COPY_BLOCKS_FORWARD
	subq	$0x20, %rdx
.Lfwd_loop\@:
	subq	$0x20, %rdx
	movq	0*8(%rsi), %r8
	movq	1*8(%rsi), %r9
	movq	2*8(%rsi), %r10
	movq	3*8(%rsi), %r11
	leaq	4*8(%rsi), %rsi
	movq	%r8, 0*8(%rdi)
	movq	%r9, 1*8(%rdi)
	movq	%r10, 2*8(%rdi)
	movq	%r11, 3*8(%rdi)
	leaq	4*8(%rdi), %rdi
	jae	.Lfwd_loop\@
	addl	$0x20, %edx		// zero-extends: the remainder below 32
.endm

.macro COPY_BLOCKS_BACKWARD
	addq	%rdx, %rsi
	addq	%rdx, %rdi
	subq	$0x20, %rdx
.Lbwd_loop\@:
	subq	$0x20, %rdx
	movq	-1*8(%rsi), %r8
	movq	-2*8(%rsi), %r9
	movq	-3*8(%rsi), %r10
	movq	-4*8(%rsi), %r11
	leaq	-4*8(%rsi), %rsi
	movq	%r8, -1*8(%rdi)
	movq	%r9, -2*8(%rdi)
	movq	%r10, -3*8(%rdi)
	movq	%r11, -4*8(%rdi)
	leaq	-4*8(%rdi), %rdi
	jae	.Lbwd_loop\@
	addl	$0x20, %edx
	subq	%rdx, %rsi
	subq	%rdx, %rdi
.endm

// Below 32 bytes: two overlapping moves per size class, all loads before the
// stores, so overlap in either direction is harmless. Lengths below 4 go to
// \less4.
.macro COPY_TAIL_DOWN_TO_4 less4
	cmpl	$16, %edx
	jb	.Lless16\@
	movq	0*8(%rsi), %r8
	movq	1*8(%rsi), %r9
	movq	-2*8(%rsi, %rdx), %r10
	movq	-1*8(%rsi, %rdx), %r11
	movq	%r8, 0*8(%rdi)
	movq	%r9, 1*8(%rdi)
	movq	%r10, -2*8(%rdi, %rdx)
	movq	%r11, -1*8(%rdi, %rdx)
	ret
.Lless16\@:
	cmpl	$8, %edx
	jb	.Lless8\@
	movq	0*8(%rsi), %r8
	movq	-1*8(%rsi, %rdx), %r9
	movq	%r8, 0*8(%rdi)
	movq	%r9, -1*8(%rdi, %rdx)
	ret
.Lless8\@:
	cmpl	$4, %edx
	jb	\less4
	movl	(%rsi), %r8d
	movl	-4(%rsi, %rdx), %r9d
	movl	%r8d, (%rdi)
	movl	%r9d, -4(%rdi, %rdx)
	ret
.endm

	.text
	.globl memcpy, __memcpy, memcpy_erms, memcpy_orig, memcpy_patch_site
	.p2align 4
memcpy:
__memcpy:
memcpy_patch_site:
	ALTERNATIVE_2 "JMP32 memcpy_orig", "", FEATURE_REP_GOOD, \
		      "jmp memcpy_erms", FEATURE_ERMS
	movq	%rdi, %rax
	movq	%rdx, %rcx
	shrq	$3, %rcx
	andl	$7, %edx
	rep movsq
	movl	%edx, %ecx
	rep movsb
	ret

	.p2align 4
memcpy_erms:
	movq	%rdi, %rax
	movq	%rdx, %rcx
	rep movsb
	ret

	.p2align 4
memcpy_orig:
	movq	%rdi, %rax
	cmpq	$0x20, %rdx
	jb	.Lhandle_tail

	// Copy backwards when the destination's low address byte is above the
	// source's, which avoids a false store-to-load dependence.
	cmp	%dil, %sil
	jl	.Lcopy_backward

	COPY_BLOCKS_FORWARD
	jmp	.Lhandle_tail

.Lcopy_backward:
	COPY_BLOCKS_BACKWARD

.Lhandle_tail:
	COPY_TAIL_DOWN_TO_4 .Lless_3bytes
.Lless_3bytes:
	subl	$1, %edx
	jb	.Lend
	movzbl	(%rsi), %ecx
	jz	.Lstore_1byte
	movzbq	1(%rsi), %r8
	movzbq	(%rsi, %rdx), %r9
	movb	%r8b, 1(%rdi)
	movb	%r9b, (%rdi, %rdx)
.Lstore_1byte:
	movb	%cl, (%rdi)
.Lend:
	ret

	.globl memset, __memset, memset_erms, memset_orig, memset_patch_site
	.p2align 4
memset:
__memset:
memset_patch_site:
	ALTERNATIVE_2 "JMP32 memset_orig", "", FEATURE_REP_GOOD, \
		      "jmp memset_erms", FEATURE_ERMS
	movq	%rdi, %r9
	movq	%rdx, %rcx
	andl	$7, %edx
	shrq	$3, %rcx
	movzbl	%sil, %esi
	movabs	$0x0101010101010101, %rax
	imulq	%rsi, %rax
	rep stosq
	movl	%edx, %ecx
	rep stosb
	movq	%r9, %rax
	ret

	.p2align 4
memset_erms:
	movq	%rdi, %r9
	movb	%sil, %al
	movq	%rdx, %rcx
	rep stosb
	movq	%r9, %rax
	ret

	.p2align 4
memset_orig:
	movq	%rdi, %r10
	movzbl	%sil, %ecx
	movabs	$0x0101010101010101, %rax
	imulq	%rcx, %rax
	movl	%edi, %r9d
	andl	$7, %r9d
	jnz	.Lbad_alignment
.Lafter_bad_alignment:
	movq	%rdx, %rcx
	shrq	$6, %rcx
	jz	.Lset_tail
.Lloop_64:
	decq	%rcx
	movq	%rax, (%rdi)
	movq	%rax, 8(%rdi)
	movq	%rax, 16(%rdi)
	movq	%rax, 24(%rdi)
	movq	%rax, 32(%rdi)
	movq	%rax, 40(%rdi)
	movq	%rax, 48(%rdi)
	movq	%rax, 56(%rdi)
	leaq	64(%rdi), %rdi
	jnz	.Lloop_64
.Lset_tail:
	movl	%edx, %ecx
	andl	$63 & (~7), %ecx
	jz	.Lhandle_7
	shrl	$3, %ecx
.Lloop_8:
	decl	%ecx
	movq	%rax, (%rdi)
	leaq	8(%rdi), %rdi
	jnz	.Lloop_8
.Lhandle_7:
	andl	$7, %edx
	jz	.Lende
.Lloop_1:
	decl	%edx
	movb	%al, (%rdi)
	leaq	1(%rdi), %rdi
	jnz	.Lloop_1
.Lende:
	movq	%r10, %rax
	ret
.Lbad_alignment:
	cmpq	$7, %rdx
	jbe	.Lhandle_7
	movq	%rax, (%rdi)		// one unaligned word, then align
	movq	$8, %r8
	subq	%r9, %r8
	addq	%r8, %rdi
	subq	%r8, %rdx
	jmp	.Lafter_bad_alignment

	.globl memmove, __memmove, memmove_patch_site
	.p2align 4
memmove:
__memmove:
	movq	%rdi, %rax
	cmpq	$0x20, %rdx
	jb	.Lmove_tail

	// Forward when the source is at or above the destination or the areas
	// do not overlap; backward otherwise.
	cmpq	%rdi, %rsi
	jae	.Lforward
	leaq	(%rsi, %rdx), %r8
	cmpq	%rdi, %r8
	ja	.Lbackward

.Lforward:
memmove_patch_site:
	ALTERNATIVE "", "movq %rdx, %rcx; rep movsb; ret", FEATURE_ERMS
	cmpq	$680, %rdx
	jb	.Lforward_blocks
	cmpb	%dil, %sil
	jne	.Lforward_blocks
	// Same alignment and long: one rep movsq, the last word stored apart.
	movq	-8(%rsi, %rdx), %r11
	leaq	-8(%rdi, %rdx), %r10
	movq	%rdx, %rcx
	shrq	$3, %rcx
	rep movsq
	movq	%r11, (%r10)
	ret
.Lforward_blocks:
	COPY_BLOCKS_FORWARD
	jmp	.Lmove_tail

.Lbackward:
	cmpq	$680, %rdx
	jb	.Lbackward_blocks
	cmpb	%dil, %sil
	jne	.Lbackward_blocks
	// Same alignment and long: rep movsq downwards, the first word apart.
	movq	(%rsi), %r11
	movq	%rdi, %r10
	leaq	-8(%rsi, %rdx), %rsi
	leaq	-8(%rdi, %rdx), %rdi
	movq	%rdx, %rcx
	shrq	$3, %rcx
	std
	rep movsq
	cld
	movq	%r11, (%r10)
	ret
.Lbackward_blocks:
	COPY_BLOCKS_BACKWARD

.Lmove_tail:
	COPY_TAIL_DOWN_TO_4 .Lmove_less_4
.Lmove_less_4:
	cmpl	$2, %edx
	jb	.Lmove_less_2
	movw	(%rsi), %r8w
	movw	-2(%rsi, %rdx), %r9w
	movw	%r8w, (%rdi)
	movw	%r9w, -2(%rdi, %rdx)
	ret
.Lmove_less_2:
	cmpl	$1, %edx
	jb	.Lmove_end
	movb	(%rsi), %r8b
	movb	%r8b, (%rdi)
.Lmove_end:
	ret
