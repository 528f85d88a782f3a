#pragma once
// Offsets and sizes the entry assembly shares with C++ code. Plain macros:
// this header is also read by the assembler; entry_layout.cpp checks them
// against the structures.

#ifdef __ASSEMBLER__
// pt_regs, lowest address first.
#define R15 0 * 8
#define R14 1 * 8
#define R13 2 * 8
#define R12 3 * 8
#define RBP 4 * 8
#define RBX 5 * 8
#define R11 6 * 8
#define R10 7 * 8
#define R9 8 * 8
#define R8 9 * 8
#define RAX 10 * 8
#define RCX 11 * 8
#define RDX 12 * 8
#define RSI 13 * 8
#define RDI 14 * 8
#define ORIG_RAX 15 * 8
#define RIP 16 * 8
#define CS 17 * 8
#define EFLAGS 18 * 8
#define RSP 19 * 8
#define SS 20 * 8
#define SIZEOF_PTREGS_ 21 * 8
#endif

// Fields of the hardware task-state segment.
#define TSS_sp0 4
#define TSS_sp1 12
#define TSS_ist 36

#define __USER32_CS 0x23
#define __USER_DS 0x2b
#define __USER_CS 0x33
#define GDT_ENTRY_TSS 8
#define __TSS_SEL (GDT_ENTRY_TSS * 8)

#define EXCEPTION_STKSZ 8192
#define DEBUG_STKSZ 16384
#define IRQ_STACK_SIZE 16384
#define N_EXCEPTION_STACKS 4
// IST indexes (the gate's IST field is one more).
#define DOUBLEFAULT_STACK 0
#define NMI_STACK 1
#define DEBUG_STACK 2
#define MCE_STACK 3

#ifdef __ASSEMBLER__
#define X86_EFLAGS_FIXED 0x2
#define X86_EFLAGS_TF 0x100
#define X86_EFLAGS_IF 0x200
#define X86_EFLAGS_AC 0x40000
#define X86_EFLAGS_NT 0x4000
#define X86_EFLAGS_DF 0x400
#define X86_EFLAGS_RF 0x10000
#endif

// Page-table isolation: the kernel and user top-level tables are the two
// halves of one 8 KiB block; CR3 bit 12 selects the user half, bit 11 the
// user PCID paired with the kernel one.
#define PTI_USER_PGTABLE_BIT 12
#define PTI_USER_PGTABLE_AND_PCID_MASK 0x1800
#define X86_FEATURE_PTI_NR (7 * 32 + 11)

// A processor's entry area: the read-only GDT alias, the entry stack, the
// TSS, the SYSCALL trampoline page, the exception stacks.
#define CPU_ENTRY_AREA_entry_stack 0x1000
#define SIZEOF_entry_stack 0x1000
#define CPU_ENTRY_AREA_tss 0x2000
#define CPU_ENTRY_AREA_entry_trampoline 0x5000
#define CPU_ENTRY_AREA_exception_stacks 0x6000

#define FIRST_EXTERNAL_VECTOR 0x20
#define FIRST_SYSTEM_VECTOR 0xec
#define NR_VECTORS 256
#define ENOSYS_ 38
#define NR_syscalls 335
#define IA32_NR_syscalls 387
