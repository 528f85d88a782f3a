// 16-byte compare-and-exchange of a per-CPU pair for processors without
// CMPXCHG16B. The pair belongs to this CPU alone, so masking interrupts
// around the compare and the two stores makes them one step.
//
// In:  RSI  per-CPU address of the 16-byte-aligned pair (GS-relative)
//      RAX:RDX  expected pair, RBX:RCX  new pair
// Out: AL  1 if the pair was replaced, else 0, and ZF set with it, as the
//      instruction leaves it: a site patched to the instruction tests ZF.
// Only RAX and the flags change.

	.text
	.globl this_cpu_cmpxchg16b_emu
	.type this_cpu_cmpxchg16b_emu, @function
this_cpu_cmpxchg16b_emu:
	pushfq
	cli
	cmpq	%gs:(%rsi), %rax
	jne	.Lnot_same
	cmpq	%gs:8(%rsi), %rdx
	jne	.Lnot_same
	movq	%rbx, %gs:(%rsi)
	movq	%rcx, %gs:8(%rsi)
	popfq
	movb	$1, %al
	cmpb	$1, %al
	ret
.Lnot_same:
	popfq
	xorb	%al, %al
	cmpb	$1, %al
	ret
	.size this_cpu_cmpxchg16b_emu, .-this_cpu_cmpxchg16b_emu
