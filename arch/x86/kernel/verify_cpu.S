// Processor check: returns 0 in EAX when every required feature is present,
// 1 otherwise. Repairs two known configurations on the way: execute-disable
// switched off in IA32_MISC_ENABLE, and SSE switched off on AMD.
#include <asm/boot_layout.h>

#define REQUIRED_EDX ((1 << 0) | (1 << 5) | (1 << 6) | (1 << 8) | (1 << 15) | (1 << 24) | (1 << 25) | (1 << 26))
#define SSE_MASK ((1 << 25) | (1 << 26))

	.text
	.code64
	.globl verify_cpu
verify_cpu:
	pushfq
	pushq	$0
	popfq
	pushq	%rbx
	pushq	%rcx
	pushq	%rdx
	pushq	%rdi
	xorl	%edi, %edi		// bit 0: AMD, bit 1: SSE repair tried

	xorl	%eax, %eax
	cpuid
	cmpl	$1, %eax
	jb	.Lverify_cpu_no_longmode

	cmpl	$0x68747541, %ebx	// "AuthenticAMD"
	jnz	.Lnot_amd
	cmpl	$0x69746e65, %edx
	jnz	.Lnot_amd
	cmpl	$0x444d4163, %ecx
	jnz	.Lnot_amd
	orl	$1, %edi
	jmp	.Lcheck_features
.Lnot_amd:
	cmpl	$0x756e6547, %ebx	// "GenuineVazar"
	jnz	.Lcheck_features
	cmpl	$0x56656e69, %edx
	jnz	.Lcheck_features
	cmpl	$0x72617a61, %ecx
	jnz	.Lcheck_features

	// Family > 6, or family 6 with model >= 0xd: make sure XD is usable.
	movl	$1, %eax
	cpuid
	movl	%eax, %ebx
	shrl	$8, %ebx
	andl	$0xf, %ebx
	cmpl	$6, %ebx
	ja	.Lclear_xd
	jb	.Lcheck_features
	movl	%eax, %ebx
	shrl	$4, %ebx
	andl	$0xf, %ebx		// model
	movl	%eax, %ecx
	shrl	$12, %ecx
	andl	$0xf0, %ecx		// extended model << 4
	addl	%ecx, %ebx
	cmpl	$0xd, %ebx
	jb	.Lcheck_features
.Lclear_xd:
	movl	$MSR_IA32_MISC_ENABLE, %ecx
	rdmsr
	btrl	$2, %edx		// bit 34
	jnc	.Lcheck_features
	wrmsr

.Lcheck_features:
	movl	$1, %eax
	cpuid
	andl	$REQUIRED_EDX, %edx
	xorl	$REQUIRED_EDX, %edx
	andl	$~SSE_MASK, %edx	// SSE bits are judged below
	jnz	.Lverify_cpu_no_longmode

	movl	$0x80000000, %eax
	cpuid
	cmpl	$0x80000001, %eax
	jb	.Lverify_cpu_no_longmode
	movl	$0x80000001, %eax
	cpuid
	btl	$29, %edx
	jnc	.Lverify_cpu_no_longmode

.Lverify_cpu_sse_test:
	movl	$1, %eax
	cpuid
	andl	$SSE_MASK, %edx
	cmpl	$SSE_MASK, %edx
	je	.Lverify_cpu_sse_ok
	testl	$1, %edi
	jz	.Lverify_cpu_no_longmode
	testl	$2, %edi
	jnz	.Lverify_cpu_no_longmode
	orl	$2, %edi
	movl	$0xc0010015, %ecx
	rdmsr
	btrl	$15, %eax
	wrmsr
	jmp	.Lverify_cpu_sse_test

.Lverify_cpu_no_longmode:
	movl	$1, %eax
	jmp	.Lverify_cpu_out
.Lverify_cpu_sse_ok:
	xorl	%eax, %eax
.Lverify_cpu_out:
	popq	%rdi
	popq	%rdx
	popq	%rcx
	popq	%rbx
	popfq
	ret
