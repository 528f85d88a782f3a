/* The bootable image: the loader stage at 1 MiB, the kernel image at
   __kernel_load (16 MiB unless the build asks for another address to
   exercise relocation). */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(pvh_start32)

PHDRS {
	loader PT_LOAD FLAGS(7);
	kernel PT_LOAD FLAGS(7);
	note PT_NOTE FLAGS(4);
}

SECTIONS
{
	. = 0x100000;
	.note.pvh : { KEEP(*(.note.pvh)) } :loader :note
	.loader : {
		*(.text.entry)
		*(.text .text.*)
		*(.rodata .rodata.*)
		*(.data .data.*)
		. = ALIGN(4096);
		__loader_bss_start = .;
		*(.bss .bss.*)
		*(COMMON)
		. = ALIGN(4096);
		__loader_bss_end = .;
	} :loader
	ASSERT(. <= 0x1000000, "loader stage overlaps the kernel")

	. = __kernel_load;
	.kernel : {
		KEEP(*(.kernel_image))
	} :kernel

	/DISCARD/ : { *(.eh_frame) *(.comment) *(.note.GNU-stack) *(.note.gnu.*) }
}
