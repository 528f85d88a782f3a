// Loader stage entry. The emulator enters here in 32-bit protected mode,
// paging off, EBX pointing at the start-of-day record. We identity-map the
// first 4 GiB with 2 MiB pages, enter long mode, let C++ build the kernel's
// boot-parameter block and jump to the kernel image (placed by the linker
// script at __kernel_load, normally 16 MiB) with RSI pointing at it, as a
// boot loader would.

	.section .note.pvh, "a"
	.balign 4
	.long	4		// name size
	.long	4		// descriptor size
	.long	18		// direct-boot 32-bit entry
	.asciz	"Xen"
	.long	pvh_start32

	.section .text.entry, "ax"
	.code32
	.globl pvh_start32
pvh_start32:
	cli
	cld
	movl	%ebx, %esi
	movl	$loader_stack_top, %esp

	// A processor without long mode (qemu32, 486) cannot run the kernel at
	// all: say so on the first serial port rather than fault on the EFER
	// write below.
	movl	$0x80000000, %eax
	cpuid
	cmpl	$0x80000001, %eax
	jb	no_long_mode
	movl	$0x80000001, %eax
	cpuid
	btl	$29, %edx
	jnc	no_long_mode

	// Zero the loader's own zero-initialised area.
	movl	$__loader_bss_start, %edi
	movl	$__loader_bss_end, %ecx
	subl	%edi, %ecx
	xorl	%eax, %eax
	rep stosb

	// PML4[0] -> PDPT; PDPT[0..3] -> four page directories of 2 MiB pages.
	movl	$loader_pdpt, %eax
	orl	$0x3, %eax
	movl	%eax, loader_pml4
	xorl	%ecx, %ecx
1:	movl	%ecx, %eax
	shll	$12, %eax
	addl	$loader_pd, %eax
	orl	$0x3, %eax
	movl	%eax, loader_pdpt(,%ecx,8)
	incl	%ecx
	cmpl	$4, %ecx
	jb	1b
	xorl	%ecx, %ecx
2:	movl	%ecx, %eax
	shll	$21, %eax
	orl	$0x83, %eax		// present, writable, 2 MiB
	movl	%eax, loader_pd(,%ecx,8)
	movl	%ecx, %eax
	shrl	$11, %eax		// high half of the physical address
	movl	%eax, loader_pd+4(,%ecx,8)
	incl	%ecx
	cmpl	$2048, %ecx
	jb	2b

	movl	%cr4, %eax
	orl	$0x20, %eax		// PAE
	movl	%eax, %cr4
	movl	$loader_pml4, %eax
	movl	%eax, %cr3
	movl	$0xc0000080, %ecx
	rdmsr
	orl	$0x100, %eax		// long mode enable
	wrmsr
	movl	%cr0, %eax
	orl	$0x80000001, %eax	// paging, protection
	movl	%eax, %cr0

	lgdt	loader_gdt_descr
	ljmp	$0x08, $pvh_start64

no_long_mode:
	movl	$no_long_mode_msg, %esi
1:	movb	(%esi), %bl
	testb	%bl, %bl
	jz	3f
	movl	$100000, %ecx		// bounded wait for the transmitter
	movw	$0x3fd, %dx		// line status register of COM1
2:	inb	%dx, %al
	testb	$0x20, %al
	jnz	4f
	loop	2b
4:	movw	$0x3f8, %dx
	movb	%bl, %al
	outb	%al, %dx
	incl	%esi
	jmp	1b
	// INTERIM (docs/interim.md): ends the machine through the emulator's
	// debug-exit port with the failure status, as the C++ part's stop() does.
3:	movb	$0x13, %al
	outb	%al, $0xf4
5:	cli
	hlt
	jmp	5b

	.code64
pvh_start64:
	movl	$0x10, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%eax, %fs
	movl	%eax, %gs
	movl	$loader_stack_top, %esp
	movl	%esi, %edi
	call	pvh_build_boot_params
	movq	%rax, %rsi
	movq	$__kernel_load, %rax
	jmp	*%rax

	.section .rodata
no_long_mode_msg:
	.asciz	"Korva loader: this processor has no long mode (64-bit); Korva runs only on x86-64; stopping\r\n"
	.balign 8
loader_gdt:
	.quad	0
	.quad	0x00af9a000000ffff	// 64-bit code
	.quad	0x00cf92000000ffff	// data
loader_gdt_end:
loader_gdt_descr:
	.word	loader_gdt_end - loader_gdt - 1
	.long	loader_gdt

	.section .bss
	.balign 4096
loader_pml4:
	.fill	4096, 1, 0
loader_pdpt:
	.fill	4096, 1, 0
loader_pd:
	.fill	4 * 4096, 1, 0
	.balign 16
loader_stack:
	.fill	16384, 1, 0
loader_stack_top:
