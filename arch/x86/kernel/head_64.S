// The first code of the image: entered at its first byte in long mode with
// the loader's identity mapping, RSI holding the physical address of the
// boot-parameter block.
#include <asm/boot_layout.h>

	.section .head.entry, "ax"
	.code64
	.globl startup_64
startup_64:
	// The time-stamp count at the first instruction, for measuring
	// start-up (under instruction counting it counts instructions).
	rdtsc
	movl	%eax, startup_tsc(%rip)
	movl	%edx, startup_tsc+4(%rip)
	// Running at the load address: every data reference is RIP-relative.
	leaq	(init_thread_union + THREAD_SIZE - SIZEOF_PTREGS)(%rip), %rsp

	pushq	%rsi
	call	verify_cpu
	popq	%rsi

	leaq	_text(%rip), %rdi
	pushq	%rsi
	call	__startup_64
	popq	%rsi

	// CR3 = mask + link-time physical address; phys_base is added below.
	movabsq	$(early_top_pgt - __START_KERNEL_map), %rcx
	addq	%rcx, %rax
	jmp	1f

	.globl secondary_startup_64
secondary_startup_64:
	pushq	%rsi
	call	verify_cpu
	call	__startup_secondary_64
	popq	%rsi
	movabsq	$(init_top_pgt - __START_KERNEL_map), %rcx
	addq	%rcx, %rax

1:
	movl	$0xa0, %ecx		// PAE | PGE
	movq	%rcx, %cr4

	addq	phys_base(%rip), %rax
	movq	%rax, %cr3

	// Continue at the linked (high) address.
	movabsq	$1f, %rax
	jmp	*%rax
1:
	movl	$0x80000001, %eax
	cpuid
	movl	%edx, %edi

	movl	$MSR_EFER, %ecx
	rdmsr
	btsl	$EFER_SCE, %eax
	btl	$20, %edi
	jnc	1f
	btsl	$EFER_NX, %eax
	btsq	$63, early_pmd_flags(%rip)
1:	wrmsr

	movl	$0x80050033, %eax	// PE MP ET NE WP AM PG
	movq	%rax, %cr0

	movq	initial_stack(%rip), %rsp
	pushq	$0
	popfq

	lgdt	early_gdt_descr(%rip)
	xorl	%eax, %eax
	movl	%eax, %ds
	movl	%eax, %ss
	movl	%eax, %es
	movl	%eax, %fs
	movl	%eax, %gs

	movl	$MSR_GS_BASE, %ecx
	movl	initial_gs(%rip), %eax
	movl	initial_gs+4(%rip), %edx
	wrmsr

	movq	%rsi, %rdi
.Ljump_to_C_code:
	// A return address for unwinders, no frame, and a far return that
	// loads the kernel code segment.
	pushq	$.Lafter_lret
	xorl	%ebp, %ebp
	movq	initial_code(%rip), %rax
	pushq	$__KERNEL_CS
	pushq	%rax
	lretq
.Lafter_lret:
1:	hlt
	jmp	1b

	// Re-entry of the boot processor when it is brought up again.
	.globl start_cpu0
start_cpu0:
	movq	initial_stack(%rip), %rsp
	jmp	.Ljump_to_C_code

	// Early exception stubs: one of exactly EARLY_IDT_HANDLER_SIZE bytes
	// per vector, pushing a dummy error code where the processor does not.
	.section .init.text, "ax"
	.globl early_idt_handler_array
	.p2align 4
early_idt_handler_array:
	i = 0
	.rept NUM_EXCEPTION_VECTORS
	.if ((EXCEPTION_ERRCODE_MASK >> i) & 1) == 0
	pushq	$0
	.endif
	pushq	$i
	jmp	early_idt_handler_common
	i = i + 1
	.fill early_idt_handler_array + i*EARLY_IDT_HANDLER_SIZE - ., 1, 0xcc
	.endr

early_idt_handler_common:
	cld
	incl	early_recursion_flag(%rip)

	// The vector sits in the pt_regs->di slot; swap it with RDI.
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

	cmpq	$14, %rsi
	jnz	10f
	movq	%cr2, %rdi
	call	early_make_pgtable
	testl	%eax, %eax
	jz	20f
	// RSI is not preserved across the call: the fix-up still needs the
	// vector.
	movl	$14, %esi
10:
	movq	%rsp, %rdi
	call	early_fixup_exception
20:
	decl	early_recursion_flag(%rip)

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
	addq	$8, %rsp		// error code
	iretq

	.data
	.globl initial_code
	.balign 8
initial_code:
	.quad	x86_64_start_kernel
	.globl initial_gs
	// The boot processor's per-CPU offset: 0 until the per-CPU set-up
	// copies the section, so GS-relative accesses reach the image's copy.
initial_gs:
	.quad	0
	.globl initial_stack
initial_stack:
	.quad	init_thread_union + THREAD_SIZE - SIZEOF_PTREGS
	.globl startup_tsc
	.balign 8
startup_tsc:
	.quad	0
	.globl early_recursion_flag
early_recursion_flag:
	.long	0
	.balign 8
	.globl early_gdt_descr
early_gdt_descr:
	.word	GDT_ENTRIES * 8 - 1
	.quad	boot_gdt
	.globl phys_base
phys_base:
	.quad	0
	.globl early_pmd_flags
early_pmd_flags:
	.quad	__PAGE_KERNEL_LARGE_EXEC

	// Page tables. They live in .data, not .bss: the zero-initialised
	// area is cleared while these are in use.
	.section .data..page_aligned, "aw"
	.balign 4096
	.globl early_top_pgt
early_top_pgt:
	.fill	511, 8, 0
	.quad	level3_kernel_pgt - __START_KERNEL_map + _PAGE_TABLE_NOENC

	.globl early_dynamic_pgts
early_dynamic_pgts:
	.fill	512 * EARLY_DYNAMIC_PAGE_TABLES, 8, 0

	// The kernel's top-level table and, in the next 4 KiB, the user half
	// that page-table isolation loads while user code runs.
	.balign 8192
	.globl init_top_pgt
init_top_pgt:
	.fill	512, 8, 0
	.globl init_top_pgt_user
init_top_pgt_user:
	.fill	512, 8, 0

	.globl level3_kernel_pgt
level3_kernel_pgt:
	.fill	510, 8, 0
	.quad	level2_kernel_pgt - __START_KERNEL_map + _KERNPG_TABLE_NOENC
	.quad	level2_fixmap_pgt - __START_KERNEL_map + _KERNPG_TABLE_NOENC

	// The kernel image mapping: 2 MiB pages from physical 0; entries
	// outside the image are cleared at start-up.
	.globl level2_kernel_pgt
level2_kernel_pgt:
	i = 0
	.rept KERNEL_IMAGE_SIZE / (2 * 1024 * 1024)
	.quad	i * 0x200000 + __PAGE_KERNEL_LARGE_EXEC
	i = i + 1
	.endr
	.fill	512 - KERNEL_IMAGE_SIZE / (2 * 1024 * 1024), 8, 0

	.globl level2_fixmap_pgt
level2_fixmap_pgt:
	.fill	506, 8, 0
	.quad	level1_fixmap_pgt - __START_KERNEL_map + _KERNPG_TABLE_NOENC
	.quad	level1_fixmap_pgt + 4096 - __START_KERNEL_map + _KERNPG_TABLE_NOENC
	.fill	4, 8, 0

	.globl level1_fixmap_pgt
level1_fixmap_pgt:
	.fill	1024, 8, 0

	// The initial task's stack.
	.globl init_thread_union
init_thread_union:
	.fill	THREAD_SIZE, 1, 0
