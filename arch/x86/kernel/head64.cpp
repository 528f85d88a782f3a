// First C++ code of the boot processor: page-table fix-up for the load
// address, the demand-built early direct map and the hand-over to start-up.
#include <asm/microcode.h>
#include <asm/boot_layout.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/setup.h>
#include <korva/init.h>
#include <korva/printk.h>
#include <korva/sections.h>
#include <korva/string.h>

struct boot_params boot_params;
char boot_command_line[COMMAND_LINE_SIZE];
unsigned long page_offset_base = __PAGE_OFFSET_BASE;
u64 __supported_pte_mask = ~0ull;
unsigned int next_early_pgt;
// Shadow of CR4, kept so later code need not read the register.
__section(".data") unsigned long cpu_tlbstate_cr4;

constexpr u64 PMD_SIZE = 2ul << 20;
constexpr u64 PMD_MASK = ~(PMD_SIZE - 1);
constexpr u64 PTE_PFN_MASK = ((1ull << 52) - 1) & ~0xfffull;

namespace {
// The link-time address of a symbol, materialised as an immediate so that it
// is right even while this code runs at its physical address.
template <typename T> __always_inline unsigned long link_addr(T &sym)
{
	unsigned long v;
	asm("movq %1, %0" : "=r"(v) : "i"(&sym));
	return v;
}

template <typename T> __always_inline T *fixup_pointer(T &sym, unsigned long physaddr)
{
	unsigned long text;
	asm("movq %1, %0" : "=r"(text) : "i"(_text));
	return reinterpret_cast<T *>(link_addr(sym) - text + physaddr);
}

__always_inline unsigned pgd_index(u64 a) { return (a >> 39) & 511; }
__always_inline unsigned pud_index(u64 a) { return (a >> 30) & 511; }
__always_inline unsigned pmd_index(u64 a) { return (a >> 21) & 511; }
} // namespace

// Runs before the switch to the kernel's own page tables, at the physical
// load address: every reference to kernel data goes through fixup_pointer.
extern "C" __head unsigned long __startup_64(unsigned long physaddr)
{
	if (physaddr >> MAX_PHYSMEM_BITS)
		for (;;)
			;
	unsigned long load_delta = physaddr - __PHYSICAL_START;
	if (load_delta & ~PMD_MASK)
		for (;;)
			;

	u64 *pgd = *fixup_pointer(early_top_pgt, physaddr);
	pgd[511] = link_addr(level3_kernel_pgt) - __START_KERNEL_map + _PAGE_TABLE_NOENC + load_delta;

	u64 *pud = *fixup_pointer(level3_kernel_pgt, physaddr);
	pud[510] += load_delta;
	pud[511] += load_delta;
	u64 *pmd_fix = *fixup_pointer(level2_fixmap_pgt, physaddr);
	pmd_fix[506] += load_delta;
	pmd_fix[507] += load_delta;

	// Identity mapping of the image, from two pool pages. The entry after
	// the first at both upper levels points to the same page, so an image
	// that straddles a 512 GiB or 1 GiB boundary is still covered.
	unsigned int *next_pgt_ptr = fixup_pointer(next_early_pgt, physaddr);
	u64(*pool)[512] = *fixup_pointer(early_dynamic_pgts, physaddr);
	u64 *p3 = pool[(*next_pgt_ptr)++];
	u64 *p2 = pool[(*next_pgt_ptr)++];
	u64 p3_phys = reinterpret_cast<u64>(p3), p2_phys = reinterpret_cast<u64>(p2);

	unsigned i = (physaddr >> 39) & 511;
	pgd[i] = p3_phys + _KERNPG_TABLE_NOENC;
	pgd[(i + 1) & 511] = p3_phys + _KERNPG_TABLE_NOENC;
	i = (physaddr >> 30) & 511;
	p3[i] = p2_phys + _KERNPG_TABLE_NOENC;
	p3[(i + 1) & 511] = p2_phys + _KERNPG_TABLE_NOENC;

	u64 mask = *fixup_pointer(__supported_pte_mask, physaddr);
	u64 page = (__PAGE_KERNEL_LARGE_EXEC & mask) + physaddr;
	unsigned long image_size = link_addr(*__brk_limit) - link_addr(*_text);
	for (u64 n = 0; n < (image_size + PMD_SIZE - 1) / PMD_SIZE; n++)
		p2[((physaddr >> 21) + n) & 511] = page + n * PMD_SIZE;

	// The kernel-image mapping keeps only the entries that cover the image.
	u64 *pmd = *fixup_pointer(level2_kernel_pgt, physaddr);
	unsigned first = pmd_index(link_addr(*_text));
	unsigned last = pmd_index(link_addr(*_end));
	for (unsigned k = 0; k < 512; k++) {
		if (k < first || k > last)
			pmd[k] &= ~static_cast<u64>(_PAGE_PRESENT);
		else if (pmd[k] & _PAGE_PRESENT)
			pmd[k] += load_delta;
	}

	*fixup_pointer(phys_base, physaddr) += load_delta;
	return 0;
}

extern "C" unsigned long __startup_secondary_64(void) { return 0; }

void __init reset_early_page_tables(void)
{
	memset(early_top_pgt, 0, sizeof(pgd_t) * 511);
	next_early_pgt = 0;
	write_cr3(__pa_symbol(early_top_pgt));
}

static int __init __early_make_pgtable(unsigned long address, u64 pmd)
{
	unsigned long physaddr = address - __PAGE_OFFSET_BASE;
	if (physaddr >= (1ul << MAX_PHYSMEM_BITS) ||
	    (__read_cr3() & PTE_PFN_MASK) != __pa_symbol(early_top_pgt))
		return -1;

again:
	u64 *pgd_p = &early_top_pgt[pgd_index(address)];
	u64 *pud_p;
	if (*pgd_p) {
		pud_p = reinterpret_cast<u64 *>((*pgd_p & PTE_PFN_MASK) + __START_KERNEL_map - phys_base);
	} else {
		if (next_early_pgt >= EARLY_DYNAMIC_PAGE_TABLES) {
			reset_early_page_tables();
			goto again;
		}
		pud_p = early_dynamic_pgts[next_early_pgt++];
		memset(pud_p, 0, 4096);
		*pgd_p = __pa_symbol(pud_p) + _KERNPG_TABLE_NOENC;
	}
	pud_p += pud_index(address);

	u64 *pmd_p;
	if (*pud_p) {
		pmd_p = reinterpret_cast<u64 *>((*pud_p & PTE_PFN_MASK) + __START_KERNEL_map - phys_base);
	} else {
		if (next_early_pgt >= EARLY_DYNAMIC_PAGE_TABLES) {
			reset_early_page_tables();
			goto again;
		}
		pmd_p = early_dynamic_pgts[next_early_pgt++];
		memset(pmd_p, 0, 4096);
		*pud_p = __pa_symbol(pmd_p) + _KERNPG_TABLE_NOENC;
	}
	pmd_p[pmd_index(address)] = pmd;
	return 0;
}

extern "C" int __init early_make_pgtable(unsigned long address)
{
	unsigned long physaddr = address - __PAGE_OFFSET_BASE;
	return __early_make_pgtable(address, (physaddr & PMD_MASK) + early_pmd_flags);
}

static void __init copy_bootdata(char *real_mode_data)
{
	memcpy(&boot_params, real_mode_data, sizeof(boot_params));
	sanitize_boot_params(&boot_params);
	u64 cmd_line_ptr = boot_cmd_line_ptr(&boot_params);
	if (cmd_line_ptr) {
		memcpy(boot_command_line, __va(cmd_line_ptr), COMMAND_LINE_SIZE);
		// A line the loader did not terminate is cut at 2,047 characters.
		boot_command_line[COMMAND_LINE_SIZE - 1] = '\0';
	}
}

extern "C" __noreturn void start_kernel(void);
void x86_early_init_platform_quirks(void);

extern "C" __noreturn void __init x86_64_start_reservations(char *real_mode_data)
{
	if (!boot_params.hdr.version)
		copy_bootdata(static_cast<char *>(__va(reinterpret_cast<u64>(real_mode_data))));
	x86_early_init_platform_quirks();
	start_kernel();
}

extern "C" __noreturn void __init x86_64_start_kernel(char *real_mode_data)
{
	cpu_tlbstate_cr4 = __read_cr4();
	reset_early_page_tables();
	memset(__bss_start, 0, __bss_stop - __bss_start);
	memset(init_top_pgt, 0, 4096);
	idt_setup_early_handler();
	copy_bootdata(static_cast<char *>(__va(reinterpret_cast<u64>(real_mode_data))));
	load_ucode_bsp();
	init_top_pgt[511] = early_top_pgt[511];
	x86_64_start_reservations(real_mode_data);
}
