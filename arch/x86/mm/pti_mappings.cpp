// Page-table isolation: the start-up decision and the kernel mappings of the
// user half of the kernel's top-level table (entry area, entry text, espfix
// stacks, vsyscall page). The entry code switches between the halves.
#include <asm/cpufeature.h>
#include <asm/cpufeatures.h>
#include <asm/entry.h>
#include <asm/espfix.h>
#include <asm/hypervisor.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/pti.h>
#include <asm/setup.h>
#include <korva/bug.h>
#include <korva/cpu_smt.h>
#include <korva/gfp.h>
#include <korva/init.h>
#include <korva/mm_types.h>
#include <korva/printk.h>
#include <korva/sections.h>

enum pti_mode pti_mode;

namespace {
constexpr u64 P = 0x1, US = 0x4, PSE = 0x80, GLOBAL = 0x100;
constexpr u64 TABLE = 0x63; // present, writable, accessed, dirty
constexpr unsigned long PMD_SIZE = 2ul << 20, PUD_SIZE = 1ul << 30;
constexpr unsigned long KERNEL_HALF_START = 0xffff888000000000ul;
constexpr unsigned long VSYSCALL_ADDR_ = 0xffffffffff600000ul;
extern "C" char __stop___ex_table[];

unsigned idx(unsigned long a, int shift) { return (a >> shift) & 511; }
u64 *table_of(u64 e) { return static_cast<u64 *>(__va(e & PTE_ADDR_MASK)); }

u64 *new_table(u64 *entry)
{
	unsigned long page = get_zeroed_page(GFP_KERNEL);
	if (!page)
		return nullptr;
	*entry = __pa(reinterpret_cast<void *>(page)) | TABLE;
	return reinterpret_cast<u64 *>(page);
}

void flush_everything(void)
{
	constexpr unsigned long X86_CR4_PGE = 0x80;
	unsigned long cr4 = __read_cr4();
	if (cr4 & X86_CR4_PGE) {
		asm volatile("mov %0, %%cr4" ::"r"(cr4 & ~X86_CR4_PGE) : "memory");
		asm volatile("mov %0, %%cr4" ::"r"(cr4) : "memory");
	} else {
		write_cr3(__read_cr3());
	}
}

// Sets or clears the global bit of every kernel mapping in [start, end)
// without splitting large pages.
void change_global(unsigned long start, unsigned long end, bool global)
{
	for (unsigned long a = start & ~4095ul; a < end;) {
		int level;
		u64 *e = lookup_address(a, &level);
		unsigned long step = level == 2 ? PMD_SIZE : level == 3 ? PUD_SIZE : 4096;
		if (e && (*e & P))
			*e = global ? *e | GLOBAL : *e & ~GLOBAL;
		a = (a & ~(step - 1)) + step;
	}
	flush_everything();
}

// Shares one top-level slot of the kernel's table with the user half.
void pti_clone_p4d(unsigned long addr)
{
	u64 *user = pti_user_pagetable_walk_p4d(addr);
	if (user)
		*user = init_top_pgt[idx(addr, 39)];
}

void pti_clone_entry_text(void)
{
	pti_clone_pgtable(reinterpret_cast<unsigned long>(__entry_text_start),
			  reinterpret_cast<unsigned long>(__entry_text_end));
}

void pti_setup_vsyscall(void)
{
	int level;
	u64 *pte = lookup_address(VSYSCALL_ADDR_, &level);
	if (!pte)
		return;
	if (WARN_ON(level != 1) || !*pte)
		return;
	u64 *pmd = pti_user_pagetable_walk_pmd(VSYSCALL_ADDR_);
	if (WARN_ON(!pmd) || WARN_ON(*pmd & PSE))
		return;
	u64 *pt;
	if (!*pmd) {
		pt = new_table(pmd);
		if (WARN_ON(!pt))
			return;
	} else {
		if (WARN_ONCE(*pmd & US, "attempt to walk to user pte\n"))
			return;
		pt = table_of(*pmd);
	}
	pt[idx(VSYSCALL_ADDR_, 12)] = *pte;
	// User mode may read the page: every level above it says so.
	u64 *pgd = &init_top_pgt_user[idx(VSYSCALL_ADDR_, 39)];
	*pgd |= US;
	table_of(*pgd)[idx(VSYSCALL_ADDR_, 30)] |= US;
	*pmd |= US;
}
} // namespace

void __init pti_check_boottime_disable(void)
{
	pti_choice c = pti_choose(boot_command_line, boot_cpu_has_bug(X86_BUG_CPU_MELTDOWN),
				  hypervisor_is_type(X86_HYPER_XEN_PV), cpu_mitigations_off());
	pti_mode = c.mode;
	if (c.reason)
		pr_info("Kernel/User page tables isolation: %s\n", c.reason);
	if (c.enable)
		setup_force_cpu_cap(X86_FEATURE_PTI);
}

u64 __pti_set_user_pgtbl(u64 *pgdp, u64 pgd)
{
	return pti_user_pgtbl_entry(pgdp, pgd, pte_nx_mask() != 0);
}

void set_pgd(u64 *pgdp, u64 pgd)
{
	*pgdp = boot_cpu_has(X86_FEATURE_PTI) ? __pti_set_user_pgtbl(pgdp, pgd) : pgd;
}

u64 *pti_user_pagetable_walk_p4d(unsigned long address)
{
	if (address < KERNEL_HALF_START) {
		WARN_ONCE(1, "attempt to walk user address\n");
		return nullptr;
	}
	return &init_top_pgt_user[idx(address, 39)];
}

u64 *pti_user_pagetable_walk_pmd(unsigned long address)
{
	u64 *p4d = pti_user_pagetable_walk_p4d(address);
	if (!p4d)
		return nullptr;
	if (!*p4d && !new_table(p4d)) {
		WARN_ONCE(1, "pti: no memory for an upper directory\n");
		return nullptr;
	}
	u64 *pud = &table_of(*p4d)[idx(address, 30)];
	if (WARN_ON(*pud & PSE))
		return nullptr;
	if (!*pud && !new_table(pud)) {
		WARN_ONCE(1, "pti: no memory for a middle directory\n");
		return nullptr;
	}
	return &table_of(*pud)[idx(address, 21)];
}

void pti_clone_pgtable(unsigned long start, unsigned long end)
{
	for (unsigned long addr = start; addr < end && addr >= start;) {
		u64 pgd = init_top_pgt[idx(addr, 39)];
		if (WARN_ON(!(pgd & P)))
			return;
		u64 pud = table_of(pgd)[idx(addr, 30)];
		if (!pud) {
			WARN_ON_ONCE(addr & (PUD_SIZE - 1));
			addr = (addr + PUD_SIZE) & ~(PUD_SIZE - 1);
			continue;
		}
		u64 *pmd = &table_of(pud)[idx(addr, 21)];
		if (!*pmd) {
			WARN_ON_ONCE(addr & (PMD_SIZE - 1));
			addr = (addr + PMD_SIZE) & ~(PMD_SIZE - 1);
			continue;
		}
		u64 *target = pti_user_pagetable_walk_pmd(addr);
		if (WARN_ON(!target) || WARN_ON(!(*pmd & P)))
			return;
		// Mapped the same in both halves: it may stay in the TLB across
		// the switch.
		if (boot_cpu_has(X86_FEATURE_PGE))
			*pmd |= GLOBAL;
		*target = *pmd;
		addr += PMD_SIZE;
	}
}

void __init pti_init(void)
{
	if (!boot_cpu_has(X86_FEATURE_PTI))
		return;
	pr_info("Kernel/User page tables isolation: enabled\n");
	pti_clone_p4d(CPU_ENTRY_AREA_BASE);
	// The image is mapped with 2 MiB pages from start-up on; its
	// translations must not outlive a switch to the user half.
	unsigned long start = reinterpret_cast<unsigned long>(_text) & ~4095ul;
	unsigned long end = (reinterpret_cast<unsigned long>(_end) + PMD_SIZE - 1) & ~(PMD_SIZE - 1);
	change_global(start, end, false);
	pti_clone_entry_text();
	pti_clone_p4d(ESPFIX_BASE_ADDR);
	pti_setup_vsyscall();
}

void pti_finalize(void)
{
	if (!boot_cpu_has(X86_FEATURE_PTI))
		return;
	// Making the image read-only may have split the entry text's pages.
	pti_clone_entry_text();
	// Global kernel text costs nothing to hide only where no PCID keeps
	// translations apart and the user asked for nothing particular.
	if (boot_cpu_has(X86_FEATURE_PCID) || pti_mode != PTI_AUTO || boot_cpu_has(X86_FEATURE_K8))
		return;
	pr_debug("Kernel/User page tables isolation: mapping partial kernel image into user address space\n");
	// Whole 2 MiB pages of text and read-only data only: the page that
	// holds the end of the read-only data may hold writable data too.
	pti_clone_pgtable(reinterpret_cast<unsigned long>(_text),
			  reinterpret_cast<unsigned long>(__end_rodata) & ~(PMD_SIZE - 1));
	change_global(reinterpret_cast<unsigned long>(_text), reinterpret_cast<unsigned long>(__stop___ex_table),
		      true);
}
