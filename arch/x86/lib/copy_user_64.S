// Raw copies between kernel and user memory. Each returns in RAX the bytes
// it could not copy because of a fault. The string instructions stop
// precisely at the faulting byte with RCX holding the bytes left, which
// gives the exact count without a byte-by-byte retry.
#include <asm/extable.h>

// The user-access window markers: no-ops of STAC/CLAC length that become
// the real instructions on processors with SMAP (feature 9 * 32 + 20).
.macro SMAP_ALTERNATIVE insn
661:	.byte 0x0f,0x1f,0x00
662:
	.pushsection .altinstructions,"a"
	.long 661b - .
	.long 6641f - .
	.word 308
	.byte 662b-661b
	.byte 6651f-6641f
	.byte 0
	.popsection
	.pushsection .altinstr_replacement,"ax"
6641:	\insn
6651:
	.popsection
.endm
#define STAC SMAP_ALTERNATIVE stac
#define CLAC SMAP_ALTERNATIVE clac

	.text
	// (to, from, 32-bit len)
	.globl copy_user_enhanced_fast_string
	.p2align 4
copy_user_enhanced_fast_string:
	STAC
	movl	%edx, %ecx
1:	rep movsb
	xorl	%eax, %eax
	CLAC
	ret
	.section .fixup, "ax"
12:	movl	%ecx, %eax
	CLAC
	ret
	.previous
	_ASM_EXTABLE_UA(1b, 12b)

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
