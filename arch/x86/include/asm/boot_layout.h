#pragma once
// Memory-layout constants shared by the entry assembly and C++ code.
// Plain macros: this header is also read by the assembler.

#define __START_KERNEL_map 0xffffffff80000000
#define __PHYSICAL_START 0x1000000
#define __START_KERNEL (__START_KERNEL_map + __PHYSICAL_START)
#define __PAGE_OFFSET_BASE 0xffff888000000000
#define MAX_PHYSMEM_BITS 46
#define KERNEL_IMAGE_SIZE (512 * 1024 * 1024)
#define EARLY_DYNAMIC_PAGE_TABLES 64
#define THREAD_SIZE (16 * 1024)
#define SIZEOF_PTREGS 168

#define _PAGE_PRESENT 0x001
#define _PAGE_RW 0x002
#define _PAGE_USER 0x004
#define _PAGE_ACCESSED 0x020
#define _PAGE_DIRTY 0x040
#define _PAGE_PSE 0x080
#define _PAGE_GLOBAL 0x100
#define _PAGE_TABLE_NOENC 0x067
#define _KERNPG_TABLE_NOENC 0x063
#define __PAGE_KERNEL_LARGE_EXEC 0x0e3
#define __PAGE_KERNEL_IDENT_LARGE_EXEC 0x0e3

#define GDT_ENTRY_KERNEL32_CS 1
#define GDT_ENTRY_KERNEL_CS 2
#define GDT_ENTRY_KERNEL_DS 3
#define GDT_ENTRIES 16
#define __KERNEL32_CS (GDT_ENTRY_KERNEL32_CS * 8)
#define __KERNEL_CS (GDT_ENTRY_KERNEL_CS * 8)
#define __KERNEL_DS (GDT_ENTRY_KERNEL_DS * 8)

#define MSR_EFER 0xc0000080
#define MSR_GS_BASE 0xc0000101
#define MSR_IA32_MISC_ENABLE 0x000001a0
#define EFER_SCE 0
#define EFER_NX 11

// Exceptions for which the processor pushes an error code.
#define EXCEPTION_ERRCODE_MASK 0x00027d00
#define NUM_EXCEPTION_VECTORS 32
#define EARLY_IDT_HANDLER_SIZE 9
