// The real-mode trampoline: a page-aligned place below 1 MiB, reserved
// during architecture set-up and filled before other processors start.
#include "../kernel/setup_interim.h"
#include <asm/processor.h>
#include <asm/setup.h>
#include <korva/init.h>
#include <korva/printk.h>
#include <korva/string.h>

struct real_mode_header {
	u32 text_start;
	u32 ro_end;
	u32 trampoline_start;
	u32 trampoline_status;
	u32 trampoline_header;
	u32 trampoline_pgd;
	u32 machine_real_restart_asm;
	u32 machine_real_restart_seg;
};
static_assert(sizeof(real_mode_header) == 32);

struct trampoline_header {
	u64 start;
	u64 efer;
	u32 cr4;
	u32 flags;
};
static_assert(sizeof(trampoline_header) == 24);

extern "C" const u8 real_mode_blob[], real_mode_blob_end[];
extern "C" const u32 real_mode_relocs[];
extern "C" const u32 real_mode_pud_offset;
extern "C" char secondary_startup_64[];
extern unsigned long mmu_cr4_features;

real_mode_header *real_mode_header_ptr;
u32 *trampoline_cr4_features;
// The top-level entry mapping low memory for the trampoline; the page-table
// code prepares it.
u64 trampoline_pgd_entry;

static void __init set_real_mode_mem(phys_addr_t mem)
{
	real_mode_header_ptr = static_cast<real_mode_header *>(__va(mem));
}

void __init reserve_real_mode(void)
{
	if (real_mode_header_ptr)
		return;
	phys_addr_t size = (real_mode_blob_end - real_mode_blob + 4095) & ~4095ul;
	if (!size)
		return;
	phys_addr_t mem = memblock_find_in_range(0, 1 << 20, size, 4096);
	if (!mem) {
		pr_info("No sub-1M memory is available for the trampoline\n");
		return;
	}
	memblock_reserve(mem, size);
	set_real_mode_mem(mem);
}

unsigned long real_mode_trampoline_start(void) { return real_mode_header_ptr->trampoline_start; }

void real_mode_trampoline_status_clear(void)
{
	*static_cast<volatile u32 *>(__va(real_mode_header_ptr->trampoline_status)) = 0;
}

static int __init init_real_mode(void)
{
	if (!real_mode_header_ptr)
		panic("Real mode trampoline was not allocated");

	size_t size = (real_mode_blob_end - real_mode_blob + 4095) & ~4095ul;
	auto *base = reinterpret_cast<u8 *>(real_mode_header_ptr);
	memcpy(base, real_mode_blob, real_mode_blob_end - real_mode_blob);
	memset(base + (real_mode_blob_end - real_mode_blob), 0,
	       size - (real_mode_blob_end - real_mode_blob));

	u64 phys = reinterpret_cast<u64>(base) - page_offset_base;
	u16 real_mode_seg = static_cast<u16>(phys >> 4);
	const u32 *rel = real_mode_relocs;
	u32 count = *rel++;
	while (count--) {
		u16 *seg = reinterpret_cast<u16 *>(base + *rel++);
		*seg = real_mode_seg;
	}
	count = *rel++;
	while (count--) {
		u32 *ptr = reinterpret_cast<u32 *>(base + *rel++);
		*ptr += static_cast<u32>(phys);
	}

	auto *th = static_cast<trampoline_header *>(
		__va(real_mode_header_ptr->trampoline_header));
	th->efer = rdmsr(0xc0000080) & ~(1ull << 10);
	th->start = reinterpret_cast<u64>(secondary_startup_64);
	th->flags = 0;
	th->cr4 = static_cast<u32>(mmu_cr4_features);
	trampoline_cr4_features = &th->cr4;

	auto *pgd = static_cast<u64 *>(__va(real_mode_header_ptr->trampoline_pgd));
	(void)trampoline_pgd_entry;
	// PUD and PMD pages follow the top level in the blob.
	u64 pud_phys = phys + real_mode_pud_offset;
	auto *pud = static_cast<u64 *>(__va(pud_phys));
	auto *pmd = pud + 512;
	constexpr u64 TABLE = 0x63;     // present, writable, accessed, dirty
	constexpr u64 LARGE_EXEC = 0xe3; // the same with a 2 MiB page
	pmd[0] = LARGE_EXEC;
	pud[0] = (pud_phys + 4096) | TABLE;
	pgd[0] = pud_phys | TABLE;
	pgd[511] = init_top_pgt[511];
	// INTERIM (docs/interim.md): the copy keeps the direct map's
	// protections until the page-attribute code can split large pages;
	// the trampoline rewrites its own page while it runs.
	return 0;
}
early_initcall(init_real_mode);
