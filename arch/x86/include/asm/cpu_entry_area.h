#pragma once
// The processors' entry areas: at fixed addresses above the direct map,
// mapped in the kernel's top-level table and, with page-table isolation,
// in the user half too, so that entries from user mode find their GDT,
// TSS, stacks and SYSCALL trampoline before the kernel's tables are loaded.
#include <asm/boot_layout.h>
#include <asm/entry.h>
#include <asm/entry_layout.h>
#include <asm/pgtable.h>
#include <korva/types.h>

struct entry_stack_page_t {
	unsigned long stack[4096 / sizeof(unsigned long)];
} __aligned(4096);

// The exception stacks, lowest first: double fault, NMI, debug (two
// levels), machine check.
struct exception_stacks_t {
	char df[EXCEPTION_STKSZ];
	char nmi[EXCEPTION_STKSZ];
	char db[DEBUG_STKSZ];
	char mc[EXCEPTION_STKSZ];
} __aligned(4096);

struct cpu_entry_area {
	char gdt[4096];
	entry_stack_page_t entry_stack_page;
	tss_struct tss;
	char entry_trampoline[4096];
	exception_stacks_t exception_stacks;
	char cpu_debug_store[4096];
	char cpu_debug_buffers[2 * 65536];
};
static_assert(sizeof(cpu_entry_area) == 200704);
static_assert(__builtin_offsetof(cpu_entry_area, entry_stack_page) == CPU_ENTRY_AREA_entry_stack);
static_assert(sizeof(entry_stack_page_t) == SIZEOF_entry_stack);
static_assert(__builtin_offsetof(cpu_entry_area, tss) == CPU_ENTRY_AREA_tss);
static_assert(__builtin_offsetof(cpu_entry_area, entry_trampoline) == CPU_ENTRY_AREA_entry_trampoline);
static_assert(__builtin_offsetof(cpu_entry_area, exception_stacks) == CPU_ENTRY_AREA_exception_stacks);
static_assert(sizeof(exception_stacks_t) == 40960);

constexpr unsigned long CPU_ENTRY_AREA_PER_CPU = CPU_ENTRY_AREA_BASE + 4096;

inline cpu_entry_area *get_cpu_entry_area(unsigned int cpu)
{
	return reinterpret_cast<cpu_entry_area *>(CPU_ENTRY_AREA_PER_CPU + cpu * sizeof(cpu_entry_area));
}

// The per-CPU memory behind the areas.
DECLARE_PER_CPU(entry_stack_page_t, entry_stack_storage);
DECLARE_PER_CPU(exception_stacks_t, exception_stacks);
struct gdt_page_t {
	u64 gdt[GDT_ENTRIES];
} __aligned(4096);
// The flat segments every GDT starts with: 32-bit kernel code, 64-bit
// kernel code, kernel data, then the user segments.
constexpr gdt_page_t gdt_flat_segments = {{
	0,
	0x00cf9b000000ffffull, // __KERNEL32_CS
	0x00af9b000000ffffull, // __KERNEL_CS
	0x00cf93000000ffffull, // __KERNEL_DS
	0x00cffb000000ffffull, // __USER32_CS
	0x00cff3000000ffffull, // __USER_DS
	0x00affb000000ffffull, // __USER_CS
}};
// The start-up processor's table until its per-CPU one is loaded, and the
// one the trampoline's processors start with.
extern "C" gdt_page_t boot_gdt;
DECLARE_PER_CPU(gdt_page_t, gdt_page);

void cea_map_percpu_pages(unsigned long va, void *ptr, int pages, u64 prot);
void setup_cpu_entry_areas(void);
