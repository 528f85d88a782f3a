/* Layout of the kernel image: linked at the kernel-image mapping, loaded at
   physical 16 MiB, entered at its first byte. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(startup_64)

__START_KERNEL_map = 0xffffffff80000000;
LOAD_OFFSET = __START_KERNEL_map;

PHDRS {
	text PT_LOAD FLAGS(5);
	data PT_LOAD FLAGS(6);
}

SECTIONS
{
	. = __START_KERNEL_map + 0x1000000;
	_text = .;
	.text : AT(ADDR(.text) - LOAD_OFFSET) {
		KEEP(*(.head.entry))
		KEEP(*(.head.text))
		_stext = .;
		/* The entry text has 2 MiB pages of its own: page-table
		   isolation maps those pages into the user half, and nothing
		   else may share them. */
		. = ALIGN(0x200000);
		__entry_text_start = .;
		*(.entry.text)
		. = ALIGN(4096);
		*(.entry_trampoline)
		. = ALIGN(4096);
		__entry_text_end = .;
		. = ALIGN(0x200000);
		*(.text.hot .text.hot.*)
		__sched_text_start = .;
		*(.sched.text)
		__sched_text_end = .;
		__cpuidle_text_start = .;
		*(.cpuidle.text)
		__cpuidle_text_end = .;
		*(.text .text.*)
		. = ALIGN(8);
		__lock_text_start = .;
		*(.spinlock.text)
		__lock_text_end = .;
		*(.text.unlikely .text.unlikely.*)
		*(.fixup)
		*(.altinstr_replacement)
		*(.altinstr_aux)
		_etext = .;
	} :text

	. = ALIGN(4096);
	.rodata : AT(ADDR(.rodata) - LOAD_OFFSET) {
		__start_rodata = .;
		*(.rodata .rodata.*)
		. = ALIGN(8);
		__start___ex_table = .;
		KEEP(*(__ex_table))
		__stop___ex_table = .;
		. = ALIGN(8);
		__start_error_injection_whitelist = .;
		KEEP(*(_error_injection_whitelist))
		__stop_error_injection_whitelist = .;
		. = ALIGN(8);
		/* Text-patching records, walked at start-up. */
		. = ALIGN(8);
		__alt_instructions = .;
		KEEP(*(.altinstructions))
		__alt_instructions_end = .;
		. = ALIGN(8);
		__parainstructions = .;
		KEEP(*(.parainstructions))
		__parainstructions_end = .;
		. = ALIGN(4);
		__smp_locks = .;
		KEEP(*(.smp_locks))
		__smp_locks_end = .;
		. = ALIGN(8);
		__start___param = .;
		KEEP(*(__param))
		__stop___param = .;
		. = ALIGN(8);
		__start_ktest_cases = .;
		KEEP(*(ktest_cases))
		__stop_ktest_cases = .;
		. = ALIGN(8);
		__start_kbench_cases = .;
		KEEP(*(kbench_cases))
		__stop_kbench_cases = .;
		__end_rodata = .;
	} :data

	/* Per-CPU variables: the image's copy is CPU 0's until the per-CPU
	   set-up gives every CPU its own. Placed before .data, whose
	   ".data.*" would otherwise take these sections. */
	. = ALIGN(4096);
	.data..percpu : AT(ADDR(.data..percpu) - LOAD_OFFSET) {
		__per_cpu_load = .;
		__per_cpu_start = .;
		*(.data..percpu..page_aligned)
		*(.data..percpu .data..percpu.*)
		. = ALIGN(64);
		__per_cpu_end = .;
	}

	. = ALIGN(4096);
	.data : AT(ADDR(.data) - LOAD_OFFSET) {
		_sdata = .;
		*(.data..page_aligned)
		*(.data .data.*)
		/* Written at trap time: the done bits of once-warnings. */
		. = ALIGN(8);
		__start___bug_table = .;
		KEEP(*(__bug_table))
		__stop___bug_table = .;
		/* Sorted by key at start-up. */
		. = ALIGN(8);
		__start___jump_table = .;
		KEEP(*(__jump_table))
		__stop___jump_table = .;
		/* Debug message sites, one module's next to each other. */
		. = ALIGN(8);
		__start___verbose = .;
		KEEP(*(__verbose))
		__stop___verbose = .;
		_edata = .;
	}

	. = ALIGN(4096);
	__init_begin = .;
	.init.text : AT(ADDR(.init.text) - LOAD_OFFSET) {
		_sinittext = .;
		*(.init.text .init.text.*)
		_einittext = .;
	}
	.init.data : AT(ADDR(.init.data) - LOAD_OFFSET) {
		*(.init.data .init.data.*)
		*(.init.rodata .init.rodata.*)
		. = ALIGN(8);
		__setup_start = .;
		KEEP(*(.init.setup))
		__setup_end = .;
		. = ALIGN(4);
		__initcall_start = .;
		KEEP(*(.initcallearly.init))
		__initcall0_start = .;
		KEEP(*(.initcall0.init)) KEEP(*(.initcall0s.init))
		__initcall1_start = .;
		KEEP(*(.initcall1.init)) KEEP(*(.initcall1s.init))
		__initcall2_start = .;
		KEEP(*(.initcall2.init)) KEEP(*(.initcall2s.init))
		__initcall3_start = .;
		KEEP(*(.initcall3.init)) KEEP(*(.initcall3s.init))
		__initcall4_start = .;
		KEEP(*(.initcall4.init)) KEEP(*(.initcall4s.init))
		__initcall5_start = .;
		KEEP(*(.initcall5.init)) KEEP(*(.initcall5s.init))
		KEEP(*(.initcallrootfs.init))
		__initcall6_start = .;
		KEEP(*(.initcall6.init)) KEEP(*(.initcall6s.init))
		__initcall7_start = .;
		KEEP(*(.initcall7.init)) KEEP(*(.initcall7s.init))
		__initcall_end = .;
		__con_initcall_start = .;
		KEEP(*(.con_initcall.init))
		__con_initcall_end = .;
	}
	/* Global constructors would run nowhere: there must be none. */
	.init_array : { *(.init_array .init_array.* .ctors .ctors.*) }
	. = ALIGN(4096);
	__init_end = .;

	.bss : AT(ADDR(.bss) - LOAD_OFFSET) {
		__bss_start = .;
		*(.bss..page_aligned)
		*(.bss .bss.*)
		*(COMMON)
		. = ALIGN(4096);
		__bss_stop = .;
	}
	.brk (NOLOAD) : AT(ADDR(.brk) - LOAD_OFFSET) {
		__brk_base = .;
		. += 64 * 1024;
		__brk_limit = .;
	}
	_end = .;

	/DISCARD/ : {
		*(.eh_frame) *(.note.*) *(.comment) *(.note.GNU-stack)
	}
}

ASSERT(SIZEOF(.init_array) == 0, "dynamic global constructors are not allowed in the kernel");
ASSERT(_end - _text <= 512 * 1024 * 1024, "kernel image bigger than KERNEL_IMAGE_SIZE");
ASSERT(startup_64 == _text, "startup_64 must be the first byte of the image");
