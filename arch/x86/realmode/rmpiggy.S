// The real-mode blob copied below 1 MiB at start-up: a header of physical
// addresses (relocated when copied), the trampoline header the 64-bit start
// path fills in, and the trampoline's top-level page table.
//
// INTERIM (docs/interim.md): the 16-bit start-up and restart code arrive
// with secondary-processor bring-up (issue 21); until then both entries
// halt the processor that reaches them.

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
rm_text_start:
rm_trampoline_start:
rm_machine_real_restart_asm:
	cli
1:	hlt
	jmp	1b
	.code64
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
