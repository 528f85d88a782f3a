// The real-mode blob copied below 1 MiB at start-up: a header of physical
// addresses (relocated when copied), the 16-bit start-up code that a
// processor woken by STARTUP runs, the trampoline header the 64-bit start
// path fills in, and the trampoline's top-level page table.
//
// A STARTUP message starts the processor in real mode at CS:IP = page:0, so
// the start-up code sits at the start of its own page. It knows its place
// only from CS: every linear address it needs is computed from that, which
// keeps the code free of relocations.
//
// INTERIM (docs/interim.md): the restart entry (back to real mode for a
// BIOS reboot) halts the processor that reaches it.

#define TR_CODE32	0x08
#define TR_CODE64	0x10
#define TR_DATA		0x18
#define MSR_EFER	0xc0000080
#define X86_CR4_PAE	0x20

	.section .rodata, "a"
	.balign	4096
	.globl	real_mode_blob
real_mode_blob:
	.long	rm_text_start - real_mode_blob
	.long	rm_ro_end - real_mode_blob
	.long	rm_trampoline_start - real_mode_blob
	.long	rm_trampoline_status - real_mode_blob
	.long	rm_trampoline_header - real_mode_blob
	.long	rm_trampoline_pgd - real_mode_blob
	.long	rm_machine_real_restart_asm - real_mode_blob
	.long	0			// machine_real_restart_seg

	.balign	64
	.code16
rm_machine_real_restart_asm:
	cli
1:	hlt
	jmp	1b

	.balign	4096
rm_text_start:
rm_trampoline_start:
	cli
	wbinvd
	movw	%cs, %ax
	movw	%ax, %ds
	movw	%ax, %es
	movw	%ax, %ss
	// EBX = linear address of this page, kept through every mode.
	xorl	%ebx, %ebx
	movw	%ax, %bx
	shll	$4, %ebx
	// A stack inside the page until the 64-bit path takes its own.
	movl	$(tr_stack_end - rm_trampoline_start), %esp

	// Fill in the linear addresses: descriptor-table base and the two
	// far-jump targets.
	leal	(tr_gdt - rm_trampoline_start)(%ebx), %eax
	movl	%eax, (tr_gdt_desc + 2 - rm_trampoline_start)
	leal	(tr_startup_32 - rm_trampoline_start)(%ebx), %eax
	movl	%eax, (tr_pm_jump - rm_trampoline_start)
	leal	(tr_startup_64 - rm_trampoline_start)(%ebx), %eax
	movl	%eax, (tr_lm_jump - rm_trampoline_start)

	lidtl	(tr_idt_desc - rm_trampoline_start)
	lgdtl	(tr_gdt_desc - rm_trampoline_start)
	movl	$1, %eax		// PE
	movl	%eax, %cr0
	ljmpl	*(tr_pm_jump - rm_trampoline_start)

	.code32
tr_startup_32:
	movl	$TR_DATA, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%eax, %fs
	movl	%eax, %gs
	leal	(tr_stack_end - rm_trampoline_start)(%ebx), %esp

	movl	(rm_trampoline_header + 16 - rm_trampoline_start)(%ebx), %eax
	orl	$X86_CR4_PAE, %eax
	movl	%eax, %cr4
	leal	(rm_trampoline_pgd - rm_trampoline_start)(%ebx), %eax
	movl	%eax, %cr3
	movl	(rm_trampoline_header + 8 - rm_trampoline_start)(%ebx), %eax
	movl	(rm_trampoline_header + 12 - rm_trampoline_start)(%ebx), %edx
	movl	$MSR_EFER, %ecx
	wrmsr
	movl	$0x80000001, %eax	// PG | PE
	movl	%eax, %cr0
	ljmpl	*(tr_lm_jump - rm_trampoline_start)(%ebx)

	.code64
tr_startup_64:
	// Still on the identity mapping; the kernel half of the same table
	// holds the 64-bit start path.
	jmpq	*rm_trampoline_header(%rip)

	.balign	8
tr_gdt:
	.quad	0
	.quad	0x00cf9a000000ffff	// 32-bit code
	.quad	0x00af9a000000ffff	// 64-bit code
	.quad	0x00cf92000000ffff	// data
tr_gdt_end:
tr_gdt_desc:
	.word	tr_gdt_end - tr_gdt - 1
	.long	0
	.balign	8
tr_idt_desc:
	.word	0
	.long	0
	.balign	8
tr_pm_jump:
	.long	0
	.word	TR_CODE32
	.balign	8
tr_lm_jump:
	.long	0
	.word	TR_CODE64
	.balign	16
tr_stack:
	.fill	256, 1, 0
tr_stack_end:
rm_ro_end:

	.balign	4096
rm_trampoline_header:
	.quad	0			// start
	.quad	0			// efer
	.long	0			// cr4
	.long	0			// flags
rm_trampoline_status:
	.long	0

	.balign	4096
rm_trampoline_pgd:
	.fill	512, 8, 0
	// An executable identity map of the first 2 MiB: the direct map the
	// rest of low memory comes from forbids execution.
rm_trampoline_pud:
	.fill	512, 8, 0
rm_trampoline_pmd:
	.fill	512, 8, 0
	.globl	real_mode_blob_end
real_mode_blob_end:

	// Offsets of 16-bit segment fix-ups, then of 32-bit linear ones.
	.balign	4
	.globl	real_mode_relocs
real_mode_relocs:
	.long	1
	.long	28
	.long	7
	.long	0, 4, 8, 12, 16, 20, 24

	.globl	real_mode_pud_offset
real_mode_pud_offset:
	.long	rm_trampoline_pud - real_mode_blob
