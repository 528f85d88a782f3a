// MTRR range arithmetic on a synthetic register file: effective types,
// add and delete with reference counts, the sanitiser and the trimming of
// uncovered RAM.
#include "../cpu/mtrr/mtrr.h"
#include "fake_cpu.h"
#include <asm/e820.h>
#include <asm/pat.h>
#include <korva/ktest.h>
#include <korva/string.h>

extern int enable_mtrr_cleanup;

namespace {

constexpr u64 G = 1ull << 30, M = 1ull << 20;
constexpr unsigned PHYS_BITS = 36;

struct var {
	u64 base, size;
	u8 type;
};

// Saves the MTRR globals, installs a processor with 8 variable registers,
// the given default type and ranges, and reads them as start-up does.
struct mtrr_guard {
	fake_cpu_guard cpu{X86_VENDOR_VAZAR};
	static inline mtrr_state_type saved_state;
	const mtrr_ops *saved_if = mtrr_if;
	bool saved_enabled = __mtrr_enabled;
	unsigned saved_num = num_var_ranges;
	u64 saved_or = size_or_mask, saved_and = size_and_mask;
	int saved_set = mtrr_state_set, saved_cleanup = enable_mtrr_cleanup, saved_changed = changed_by_mtrr_cleanup;
	u64 saved_tom2 = mtrr_tom2;
	unsigned saved_usage[8];
	bool saved_pat = pat_setup.initialized;

	mtrr_guard(u8 def_type, const var *vars, unsigned n, bool enabled = true)
	{
		saved_state = mtrr_state;
		memcpy(saved_usage, mtrr_usage_table, sizeof(saved_usage));
		cpu.has(X86_FEATURE_MTRR);
		cpu.file.set(MSR_MTRRcap, 8 | (1u << 10));
		cpu.file.set(MSR_MTRRdefType, def_type | (enabled ? 1u << 11 : 0));
		for (unsigned i = 0; i < 8; i++) {
			u64 base = 0, mask = 0;
			if (i < n) {
				base = vars[i].base | vars[i].type;
				mask = (((1ull << PHYS_BITS) - 1) & ~(vars[i].size - 1)) | 0x800;
			}
			cpu.file.set(MTRRphysBase_MSR(i), base);
			cpu.file.set(MTRRphysMask_MSR(i), mask);
		}
		mtrr_if = &generic_mtrr_ops;
		num_var_ranges = 8;
		size_or_mask = ~((1ull << (PHYS_BITS - 12)) - 1);
		size_and_mask = ~size_or_mask & 0xfffff00000ull;
		mtrr_tom2 = 0;
		memset(&mtrr_state, 0, sizeof(mtrr_state));
		__mtrr_enabled = get_mtrr_state();
		for (unsigned i = 0; i < 8; i++)
			mtrr_usage_table[i] = 1;
		boot_cpu_data.x86_phys_bits = PHYS_BITS;
		// Write-combining through MTRRs is only wanted without the
		// attribute table.
		pat_setup.initialized = false;
	}
	~mtrr_guard()
	{
		mtrr_state = saved_state;
		mtrr_if = saved_if;
		__mtrr_enabled = saved_enabled;
		num_var_ranges = saved_num;
		size_or_mask = saved_or;
		size_and_mask = saved_and;
		mtrr_state_set = saved_set;
		enable_mtrr_cleanup = saved_cleanup;
		changed_by_mtrr_cleanup = saved_changed;
		mtrr_tom2 = saved_tom2;
		memcpy(mtrr_usage_table, saved_usage, sizeof(saved_usage));
		pat_setup.initialized = saved_pat;
	}
	u64 base_of(unsigned reg) { return cpu.file.get(MTRRphysBase_MSR(reg)); }
	u64 mask_of(unsigned reg) { return cpu.file.get(MTRRphysMask_MSR(reg)); }
};

} // namespace

KTEST(mtrr, type_lookup)
{
	const var vars[] = {
		{0, 2 * G, MTRR_TYPE_WRBACK},
		{2 * G, 256 * M, MTRR_TYPE_WRTHROUGH},
		{3 * G, 1 * G, MTRR_TYPE_UNCACHABLE},
	};
	mtrr_guard g(MTRR_TYPE_UNCACHABLE, vars, 3);
	static const struct {
		u64 start, end;
		u8 type, uniform;
	} cases[] = {
		{1 * G, 1 * G + 4096, MTRR_TYPE_WRBACK, 1},
		{2 * G - 4096, 2 * G + 4096, MTRR_TYPE_WRTHROUGH, 0}, // write-back meets write-through
		{3 * G - 4096, 3 * G + 4096, MTRR_TYPE_UNCACHABLE, 0}, // default meets the hole
		{2 * G + 512 * M, 2 * G + 600 * M, MTRR_TYPE_UNCACHABLE, 1}, // no range: the default
		{2 * G - 4096, 3 * G + 4096, MTRR_TYPE_UNCACHABLE, 0},
	};
	for (const auto &c : cases) {
		u8 uniform = 9;
		KEXPECT_EQ(mtrr_type_lookup(c.start, c.end, &uniform), c.type);
		KEXPECT_EQ(uniform, c.uniform);
	}
	KEXPECT_STREQ(mtrr_attrib_to_str(MTRR_TYPE_WRPROT), "write-protect");
	KEXPECT_STREQ(mtrr_attrib_to_str(2), "?");
	KEXPECT_STREQ(mtrr_attrib_to_str(0xff), "?");
}

KTEST(mtrr, add_and_delete)
{
	const var vars[] = {{0, 1 * G, MTRR_TYPE_WRBACK}};
	mtrr_guard g(MTRR_TYPE_UNCACHABLE, vars, 1);

	// The same range again shares the register; only increment counts.
	KEXPECT_EQ(mtrr_add(0, 1 * G, MTRR_TYPE_WRBACK, true), 0);
	KEXPECT_EQ(mtrr_usage_table[0], 2u);
	KEXPECT_EQ(mtrr_add(0, 1 * G, MTRR_TYPE_WRBACK, false), 0);
	KEXPECT_EQ(mtrr_usage_table[0], 2u);

	// Write-combining inside write-back conflicts; uncachable does not.
	KEXPECT_EQ(mtrr_add(256 * M, 16 * M, MTRR_TYPE_WRCOMB, true), -EINVAL);
	KEXPECT_EQ(mtrr_add(256 * M, 16 * M, MTRR_TYPE_UNCACHABLE, true), 1);
	KEXPECT_EQ(g.base_of(1), 256 * M | MTRR_TYPE_UNCACHABLE);
	KEXPECT_EQ(g.mask_of(1), (((1ull << PHYS_BITS) - 1) & ~(16 * M - 1)) | 0x800);

	// Sizes that are not a power of two, or bases not aligned to them.
	KEXPECT_EQ(mtrr_add(4 * G, 3 * 4096, MTRR_TYPE_WRCOMB, true), -EINVAL);
	KEXPECT_EQ(mtrr_add(4 * G + 4096, 8192, MTRR_TYPE_WRCOMB, true), -EINVAL);
	KEXPECT_EQ(mtrr_add(4 * G + 100, 8192, MTRR_TYPE_WRCOMB, true), -EINVAL);
	KEXPECT_EQ(mtrr_add(4 * G, 8192, 7, true), -EINVAL);
	KEXPECT_EQ(mtrr_add(1ull << PHYS_BITS, 8192, MTRR_TYPE_WRCOMB, true), -EINVAL);

	// A write-back range that encloses register 0 takes it over, count and all.
	KEXPECT_EQ(mtrr_add(0, 2 * G, MTRR_TYPE_WRBACK, false), 0);
	KEXPECT_EQ(mtrr_usage_table[0], 2u);
	KEXPECT_EQ(g.mask_of(0), (((1ull << PHYS_BITS) - 1) & ~(2 * G - 1)) | 0x800);

	// Deleting: unknown range, then down to zero clears the register.
	KEXPECT_EQ(mtrr_del(-1, 8 * G, 4096), -EINVAL);
	KEXPECT_EQ(mtrr_del(-1, 256 * M, 16 * M), 1);
	KEXPECT_EQ(g.mask_of(1), 0u);
	KEXPECT_EQ(mtrr_del(1, 0, 0), -EINVAL); // no longer used
	KEXPECT_EQ(mtrr_del(9, 0, 0), -EINVAL);
	KEXPECT_EQ(mtrr_del(0, 0, 0), 0);
	KEXPECT_EQ(mtrr_del(0, 0, 0), 0);
	KEXPECT_EQ(g.mask_of(0), 0u);

	// Write-combining handles are registers + 1,000.
	int h = arch_phys_wc_add(8 * G, 64 * 1024);
	KEXPECT_GE(h, 1000);
	KEXPECT_EQ(arch_phys_wc_index(h), h - 1000);
	KEXPECT_EQ(arch_phys_wc_index(5), -1);
	arch_phys_wc_del(h);
	KEXPECT_EQ(g.mask_of(static_cast<unsigned>(h - 1000)), 0u);
	// The attribute table makes the MTRR needless.
	pat_setup.initialized = true;
	KEXPECT_EQ(arch_phys_wc_add(8 * G, 64 * 1024), 0);
	KEXPECT_EQ(mtrr_usage_table[h - 1000], 0u);
}

KTEST(mtrr, disabled_by_firmware)
{
	const var vars[] = {{0, 1 * G, MTRR_TYPE_WRBACK}};
	mtrr_guard g(MTRR_TYPE_UNCACHABLE, vars, 1, false);
	KEXPECT_FALSE(__mtrr_enabled);
	KEXPECT_EQ(mtrr_add(0, 4096, MTRR_TYPE_WRCOMB, true), -ENODEV);
	KEXPECT_EQ(mtrr_add_page(0, 1, MTRR_TYPE_WRCOMB, true), -ENXIO);
	KEXPECT_EQ(mtrr_del(-1, 0, 4096), -ENODEV);
	u8 uniform;
	KEXPECT_EQ(mtrr_type_lookup(0, 4096, &uniform), MTRR_TYPE_INVALID);
	KEXPECT_EQ(arch_phys_wc_add(0, 4096), 0);
}

KTEST(mtrr, cleanup)
{
	// Write-back 0-4 GiB with an uncachable hole from 3.5 GiB: two
	// registers (a 4 GiB block and the hole) suffice.
	{
		const var vars[] = {
			{0, 2 * G, MTRR_TYPE_WRBACK},
			{2 * G, 1 * G, MTRR_TYPE_WRBACK},
			{3 * G, 1 * G, MTRR_TYPE_WRBACK},
			{3 * G + 512 * M, 512 * M, MTRR_TYPE_UNCACHABLE},
		};
		mtrr_guard g(MTRR_TYPE_UNCACHABLE, vars, 4);
		enable_mtrr_cleanup = 1;
		KEXPECT_EQ(mtrr_cleanup(PHYS_BITS), 1);
		const mtrr_var_range *v = mtrr_state.var_ranges;
		KEXPECT_EQ(v[0].base_lo, static_cast<u32>(MTRR_TYPE_WRBACK));
		KEXPECT_EQ((static_cast<u64>(v[0].mask_hi) << 32) | v[0].mask_lo,
			   (((1ull << PHYS_BITS) - 1) & ~(4 * G - 1)) | 0x800);
		KEXPECT_EQ(v[1].base_lo, static_cast<u32>(3 * G + 512 * M) | MTRR_TYPE_UNCACHABLE);
		KEXPECT_EQ((static_cast<u64>(v[1].mask_hi) << 32) | v[1].mask_lo,
			   (((1ull << PHYS_BITS) - 1) & ~(512 * M - 1)) | 0x800);
		for (unsigned i = 2; i < 8; i++)
			KEXPECT_EQ(v[i].mask_lo, 0u);
		// The same layout, equivalent: no RAM lost.
		u8 uniform;
		KEXPECT_EQ(mtrr_type_lookup(3 * G + 600 * M, 3 * G + 604 * M, &uniform), MTRR_TYPE_UNCACHABLE);
		KEXPECT_EQ(mtrr_type_lookup(3 * G, 3 * G + 4096, &uniform), MTRR_TYPE_WRBACK);
	}
	// Nothing to do: no hole, a write-through range, a write-back default,
	// or the sanitiser not asked for.
	static const struct {
		var v;
		u8 def;
		int enable;
	} idle[] = {
		{{0, 2 * G, MTRR_TYPE_WRBACK}, MTRR_TYPE_UNCACHABLE, 1},
		{{0, 2 * G, MTRR_TYPE_WRTHROUGH}, MTRR_TYPE_UNCACHABLE, 1},
		{{2 * G, 2 * G, MTRR_TYPE_UNCACHABLE}, MTRR_TYPE_WRBACK, 1},
		{{2 * G, 2 * G, MTRR_TYPE_UNCACHABLE}, MTRR_TYPE_UNCACHABLE, 0},
	};
	for (const auto &c : idle) {
		const var vars[] = {{0, 4 * G, MTRR_TYPE_WRBACK}, c.v};
		mtrr_guard g(c.def, c.v.type == MTRR_TYPE_UNCACHABLE ? vars : &c.v, c.v.type == MTRR_TYPE_UNCACHABLE ? 2 : 1);
		enable_mtrr_cleanup = c.enable;
		mtrr_state_type before = mtrr_state;
		KEXPECT_EQ(mtrr_cleanup(PHYS_BITS), 0);
		KEXPECT_EQ(memcmp(&before, &mtrr_state, sizeof(before)), 0);
	}
}

KTEST(mtrr, trim_uncached_memory)
{
	static struct e820_table saved;
	saved = *e820_table;
	{
		const var vars[] = {{0, 1 * G, MTRR_TYPE_WRBACK}};
		mtrr_guard g(MTRR_TYPE_UNCACHABLE, vars, 1);
		changed_by_mtrr_cleanup = 1; // no warning backtrace in a test
		e820_table->nr_entries = 0;
		__e820__range_add(e820_table, 0, 640 * 1024, E820_TYPE_RAM);
		__e820__range_add(e820_table, M, 2 * G - M, E820_TYPE_RAM);
		KEXPECT_EQ(mtrr_trim_uncached_memory(static_cast<unsigned long>(2 * G >> 12)), 1);
		KEXPECT_TRUE(e820__mapped_all(1 * G, 2 * G, E820_TYPE_RESERVED));
		KEXPECT_TRUE(e820__mapped_all(M, 1 * G, E820_TYPE_RAM));
	}
	{
		// All variable ranges empty: a virtual machine's layout stays.
		mtrr_guard g(MTRR_TYPE_UNCACHABLE, nullptr, 0);
		e820_table->nr_entries = 0;
		__e820__range_add(e820_table, M, 2 * G - M, E820_TYPE_RAM);
		KEXPECT_EQ(mtrr_trim_uncached_memory(static_cast<unsigned long>(2 * G >> 12)), 0);
		KEXPECT_TRUE(e820__mapped_all(M, 2 * G, E820_TYPE_RAM));
	}
	*e820_table = saved;
}
