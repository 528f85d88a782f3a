#pragma once
// Start-up state of the boot processor.
#include <asm/boot_layout.h>
#include <asm/bootparam.h>
#include <korva/types.h>

extern struct boot_params boot_params;
extern char boot_command_line[COMMAND_LINE_SIZE];
// The crash-kernel region that "crashkernel=" asks for (architecture set-up).
void reserve_crashkernel(void);
extern unsigned long page_offset_base;
extern u64 __supported_pte_mask;

using pgd_t = u64;
extern "C" {
extern u64 phys_base;
extern u64 early_pmd_flags;
extern pgd_t early_top_pgt[512];
extern pgd_t init_top_pgt[512];
extern u64 early_dynamic_pgts[EARLY_DYNAMIC_PAGE_TABLES][512];
extern u64 level3_kernel_pgt[512];
extern u64 level2_kernel_pgt[512];
extern u64 level2_fixmap_pgt[512];
extern const char early_idt_handler_array[NUM_EXCEPTION_VECTORS][EARLY_IDT_HANDLER_SIZE];
extern u32 early_recursion_flag;
}
extern unsigned int next_early_pgt;

inline void *__va(u64 phys) { return reinterpret_cast<void *>(phys + page_offset_base); }
inline u64 __pa_symbol(const void *p)
{
	return reinterpret_cast<u64>(p) - __START_KERNEL_map + phys_base;
}

struct pt_regs;
void setup_arch(char **cmdline_p);
void *extend_brk(size_t size, size_t align);
void reset_early_page_tables(void);
// The low-memory corruption check: set-up from the early allocator, and one
// look at every area.
void setup_bios_corruption_check(void);
void check_for_bios_corruption(void);
extern "C" int early_make_pgtable(unsigned long address);
extern "C" void early_fixup_exception(pt_regs *regs, int trapnr);
void idt_setup_early_handler(void);
