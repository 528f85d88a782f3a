// Early start-up state: relocation, the demand-built direct map and NX.
#include <asm/boot_layout.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <korva/init.h>
#include <korva/irqflags.h>
#include <korva/kstrtox.h>
#include <korva/ktest.h>
#include <korva/sections.h>

// The load offset the harness booted us at, for the relocation check.
static unsigned long expected_phys_base;
static bool expected_phys_base_given;

static int __init head64_expect(char *val)
{
	if (!val)
		return -22;
	expected_phys_base = simple_strtoul(val, nullptr, 0);
	expected_phys_base_given = true;
	return 0;
}
early_param("head64_phys_base", head64_expect);

KTEST(head64, phys_base_matches_load_address)
{
	if (!expected_phys_base_given)
		KTEST_SKIP("no head64_phys_base= on the command line");
	KEXPECT_EQ(phys_base, expected_phys_base);
	// The kernel mapping of _text translates to the load address.
	KEXPECT_EQ(__pa_symbol(_text), __PHYSICAL_START + expected_phys_base);
	u64 pmd = level2_kernel_pgt[(reinterpret_cast<u64>(_text) >> 21) & 511];
	KEXPECT_EQ(pmd & ~0xfffull & ((1ull << 52) - 1), __PHYSICAL_START + expected_phys_base);
}

KTEST(head64, identity_map_is_gone)
{
	// Everything below the kernel mapping other than the direct map is
	// dropped once start-up reset the early tables.
	KEXPECT_EQ(early_top_pgt[0], 0u);
	KEXPECT_NE(early_top_pgt[511], 0u);
	KEXPECT_EQ(init_top_pgt[511], early_top_pgt[511]);
}

// Runs a case on the early tables, where the direct map is built on demand,
// even after the kernel's own page tables have replaced them.
struct [[nodiscard]] early_tables_scope {
	unsigned long flags, cr3;
	early_tables_scope() : flags(arch_local_irq_save()), cr3(__read_cr3())
	{
		write_cr3(__pa_symbol(early_top_pgt));
	}
	~early_tables_scope()
	{
		write_cr3(cr3);
		arch_local_irq_restore(flags);
	}
};

KTEST(head64, direct_map_survives_pool_exhaustion)
{
	// The early tables map the kernel image and build the direct map on
	// demand; a stack in the direct map (task stacks come from the page
	// allocator) cannot take the faults that rebuild it after a reset.
	auto sp = reinterpret_cast<unsigned long>(__builtin_frame_address(0));
	if (sp < reinterpret_cast<unsigned long>(_text) || sp >= reinterpret_cast<unsigned long>(_end))
		KTEST_SKIP("the running stack lies in the direct map");
	early_tables_scope scope;
	// Each gigabyte touched needs a new second-level page; seventy of them
	// exhaust the 64-page pool and force a full reset on the way.
	volatile u32 sink = 0;
	for (u64 gib = 0; gib < 70; gib++) {
		auto *p = static_cast<volatile u32 *>(__va(gib << 30));
		sink = sink + *p;
		KASSERT_LT(next_early_pgt, static_cast<unsigned>(EARLY_DYNAMIC_PAGE_TABLES + 1));
	}
	(void)sink;
	// After the reset the low direct map is rebuilt on demand.
	const volatile char *bda = static_cast<const char *>(__va(0x400));
	(void)*bda;
	KEXPECT_LE(next_early_pgt, 10u);
}

KTEST(head64, direct_map_refuses_out_of_range)
{
	KEXPECT_EQ(early_make_pgtable(__PAGE_OFFSET_BASE + (1ul << MAX_PHYSMEM_BITS)), -1);
	KEXPECT_EQ(early_make_pgtable(0xffffc90000000000ul), -1);
}

KTEST(head64, nx_follows_the_processor)
{
	bool nx = cpuid(0x80000001).edx & (1u << 20);
	KEXPECT_EQ((early_pmd_flags >> 63) != 0, nx);
	KEXPECT_EQ((rdmsr(MSR_EFER) >> EFER_NX) & 1, nx ? 1u : 0u);
	KEXPECT_EQ(early_pmd_flags & 0xfff, static_cast<u64>(__PAGE_KERNEL_LARGE_EXEC));
}

KTEST(head64, boot_params_were_copied)
{
	KEXPECT_NE(boot_params.hdr.version, 0);
	KEXPECT_EQ(boot_params.hdr.boot_flag, 0xaa55);
	KEXPECT_GT(boot_params.e820_entries, 0);
	KEXPECT_EQ(boot_params.sentinel, 0);
}

KTEST(head64, early_idt_stubs)
{
	// Nine bytes each: a dummy error code where the processor pushes none,
	// the vector, a jump to the common body, breakpoint filler.
	for (unsigned v = 0; v < NUM_EXCEPTION_VECTORS; v++) {
		const u8 *s = reinterpret_cast<const u8 *>(early_idt_handler_array[v]);
		bool errcode = (EXCEPTION_ERRCODE_MASK >> v) & 1;
		unsigned i = 0;
		if (!errcode) {
			KEXPECT_EQ(s[i], 0x6a);
			KEXPECT_EQ(s[i + 1], 0);
			i += 2;
		}
		KEXPECT_EQ(s[i], 0x6a);
		KEXPECT_EQ(s[i + 1], v);
		KEXPECT_TRUE(s[i + 2] == 0xe9 || s[i + 2] == 0xeb);
		unsigned jmp_len = s[i + 2] == 0xe9 ? 5 : 2;
		for (unsigned k = i + 2 + jmp_len; k < EARLY_IDT_HANDLER_SIZE; k++)
			KEXPECT_EQ(s[k], 0xcc);
	}
}

// The initial RAM file system the harness passed, as the loader hands it on.
static unsigned long expected_initrd_size;

static int __init head64_initrd(char *val)
{
	if (!val)
		return -22;
	expected_initrd_size = simple_strtoul(val, nullptr, 0);
	return 0;
}
early_param("head64_initrd_size", head64_initrd);

KTEST(head64, initrd_handed_over)
{
	if (!expected_initrd_size)
		KTEST_SKIP("no head64_initrd_size= on the command line");
	u64 start = boot_params.hdr.ramdisk_image |
		    (static_cast<u64>(boot_params.ext_ramdisk_image) << 32);
	u64 size = boot_params.hdr.ramdisk_size |
		   (static_cast<u64>(boot_params.ext_ramdisk_size) << 32);
	KEXPECT_EQ(size, expected_initrd_size);
	KASSERT_NE(start, 0u);
	// The archive made by the harness starts with a newc cpio header.
	KEXPECT_MEMEQ(__va(start), "070701", 6);
}
