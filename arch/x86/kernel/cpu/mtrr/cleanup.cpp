// Rewriting a firmware MTRR layout of write-back ranges with uncachable
// holes into fewer registers, and trimming RAM that write-back misses.
#include "mtrr.h"
#include <asm/cpu_regs.h>
#include <asm/cpufeature.h>
#include <asm/e820.h>
#include <korva/bug.h>
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/kernel.h>
#include <korva/kstrtox.h>
#include <korva/printk.h>
#include <korva/range.h>
#include <korva/string.h>

struct var_mtrr_range_state {
	unsigned long base_pfn;
	unsigned long size_pfn;
	mtrr_type type;
};

struct var_mtrr_state {
	unsigned long range_startk;
	unsigned long range_sizek;
	unsigned long chunk_sizek;
	unsigned long gran_sizek;
	unsigned int reg;
};

struct mtrr_cleanup_result {
	unsigned long gran_sizek;
	unsigned long chunk_sizek;
	unsigned long lose_cover_sizek;
	unsigned int num_reg;
	int bad;
};

constexpr unsigned int RANGE_NUM = 256;
constexpr unsigned int NUM_RESULT = 136;
constexpr unsigned int PSHIFT = 12 - 10; // pages to KiB
constexpr unsigned long BIOS_BUG_MSG_PFN = 1ul << (20 - 12);

static unsigned long align_up(unsigned long x, unsigned long a) { return static_cast<unsigned long>(ALIGN_UP(x, a)); }

static range ranges[RANGE_NUM];
static int nr_range;
static var_mtrr_range_state range_state[RANGE_NUM];
static unsigned long range_sums;
static mtrr_cleanup_result result[NUM_RESULT];
static unsigned long min_loss_pfn[RANGE_NUM];

int enable_mtrr_cleanup;
static int mtrr_cleanup_debug;
static u64 mtrr_chunk_size = 256ull << 20, mtrr_gran_size;
static unsigned long nr_mtrr_spare_reg = 1;
static int mtrr_trim_disabled;

#define Dprintk(fmt, ...)                                                                                   \
	do {                                                                                               \
		if (mtrr_cleanup_debug)                                                                    \
			printk(KERN_DEBUG fmt, ##__VA_ARGS__);                                            \
	} while (0)

static int x86_get_mtrr_mem_range(range *r, int nr_range, unsigned long extra_remove_base,
				  unsigned long extra_remove_size)
{
	for (unsigned int i = 0; i < num_var_ranges; i++) {
		if (range_state[i].type != MTRR_TYPE_WRBACK)
			continue;
		unsigned long base = range_state[i].base_pfn, size = range_state[i].size_pfn;
		nr_range = add_range_with_merge(r, RANGE_NUM, nr_range, base, base + size);
	}
	if (mtrr_cleanup_debug) {
		printk(KERN_DEBUG "After WB checking\n");
		for (int i = 0; i < nr_range; i++)
			printk(KERN_DEBUG "MTRR MAP PFN: %016llx - %016llx\n", static_cast<unsigned long long>(r[i].start),
			       static_cast<unsigned long long>(r[i].end));
	}
	for (unsigned int i = 0; i < num_var_ranges; i++) {
		mtrr_type type = range_state[i].type;
		if (type != MTRR_TYPE_UNCACHABLE && type != MTRR_TYPE_WRPROT)
			continue;
		unsigned long size = range_state[i].size_pfn;
		if (!size)
			continue;
		unsigned long base = range_state[i].base_pfn;
		if (base < BIOS_BUG_MSG_PFN && mtrr_state.have_fixed && (mtrr_state.enabled & 1) &&
		    (mtrr_state.enabled & 2)) {
			// The fixed ranges rule below 1 MiB.
			pr_warn("WARNING: BIOS bug: VAR MTRR %d contains strange UC entry under 1M, check with your system vendor!\n",
				i);
			if (base + size <= BIOS_BUG_MSG_PFN)
				continue;
			size -= BIOS_BUG_MSG_PFN - base;
			base = BIOS_BUG_MSG_PFN;
		}
		subtract_range(r, RANGE_NUM, base, base + size);
	}
	if (extra_remove_size)
		subtract_range(r, RANGE_NUM, extra_remove_base, extra_remove_base + extra_remove_size);
	if (mtrr_cleanup_debug) {
		printk(KERN_DEBUG "After UC checking\n");
		for (unsigned int i = 0; i < RANGE_NUM; i++) {
			if (!r[i].end)
				continue;
			printk(KERN_DEBUG "MTRR MAP PFN: %016llx - %016llx\n", static_cast<unsigned long long>(r[i].start),
			       static_cast<unsigned long long>(r[i].end));
		}
	}
	nr_range = clean_sort_range(r, RANGE_NUM);
	if (mtrr_cleanup_debug) {
		printk(KERN_DEBUG "After sorting\n");
		for (int i = 0; i < nr_range; i++)
			printk(KERN_DEBUG "MTRR MAP PFN: %016llx - %016llx\n", static_cast<unsigned long long>(r[i].start),
			       static_cast<unsigned long long>(r[i].end));
	}
	return nr_range;
}

static unsigned long sum_ranges(range *r, int nr_range)
{
	unsigned long sum = 0;
	for (int i = 0; i < nr_range; i++)
		sum += r[i].end - r[i].start;
	return sum;
}

static int __init disable_mtrr_cleanup_setup(char *)
{
	enable_mtrr_cleanup = 0;
	return 0;
}
early_param("disable_mtrr_cleanup", disable_mtrr_cleanup_setup);

static int __init enable_mtrr_cleanup_setup(char *)
{
	enable_mtrr_cleanup = 1;
	return 0;
}
early_param("enable_mtrr_cleanup", enable_mtrr_cleanup_setup);

static int __init mtrr_cleanup_debug_setup(char *)
{
	mtrr_cleanup_debug = 1;
	return 0;
}
early_param("mtrr_cleanup_debug", mtrr_cleanup_debug_setup);

static int __init parse_mtrr_chunk_size_opt(char *p)
{
	if (!p)
		return -EINVAL;
	mtrr_chunk_size = memparse(p, &p);
	return 0;
}
early_param("mtrr_chunk_size", parse_mtrr_chunk_size_opt);

static int __init parse_mtrr_gran_size_opt(char *p)
{
	if (!p)
		return -EINVAL;
	mtrr_gran_size = memparse(p, &p);
	return 0;
}
early_param("mtrr_gran_size", parse_mtrr_gran_size_opt);

static int __init parse_mtrr_spare_reg(char *arg)
{
	if (arg)
		nr_mtrr_spare_reg = simple_strtoul(arg, nullptr, 0);
	return 0;
}
early_param("mtrr_spare_reg_nr", parse_mtrr_spare_reg);

static int __init disable_mtrr_trim_setup(char *)
{
	mtrr_trim_disabled = 1;
	return 0;
}
early_param("disable_mtrr_trim", disable_mtrr_trim_setup);

static void set_var_mtrr(unsigned int reg, unsigned long basek, unsigned long sizek, unsigned char type,
			 unsigned int address_bits)
{
	if (!sizek) {
		fill_mtrr_var_range(reg, 0, 0, 0, 0);
		return;
	}
	u64 mask = (1ull << address_bits) - 1;
	mask &= ~((static_cast<u64>(sizek) << 10) - 1);
	u64 base = static_cast<u64>(basek) << 10;
	u32 base_lo = static_cast<u32>(base) | type, base_hi = static_cast<u32>(base >> 32);
	u32 mask_lo = static_cast<u32>(mask) | 0x800, mask_hi = static_cast<u32>(mask >> 32);
	fill_mtrr_var_range(reg, base_lo, base_hi, mask_lo, mask_hi);
}

static void save_var_mtrr(unsigned int reg, unsigned long basek, unsigned long sizek, unsigned char type)
{
	range_state[reg].base_pfn = basek >> PSHIFT;
	range_state[reg].size_pfn = sizek >> PSHIFT;
	range_state[reg].type = type;
}

static void set_var_mtrr_all(unsigned int address_bits)
{
	for (unsigned int reg = 0; reg < num_var_ranges; reg++) {
		unsigned long basek = range_state[reg].base_pfn << PSHIFT;
		unsigned long sizek = range_state[reg].size_pfn << PSHIFT;
		set_var_mtrr(reg, basek, sizek, range_state[reg].type, address_bits);
	}
}

static unsigned long to_size_factor(unsigned long sizek, char *factorp)
{
	unsigned long base = sizek;
	char factor;
	if (base & ((1 << 10) - 1)) {
		factor = 'K';
	} else if (base & ((1 << 20) - 1)) {
		factor = 'M';
		base >>= 10;
	} else {
		factor = 'G';
		base >>= 20;
	}
	*factorp = factor;
	return base;
}

static unsigned int range_to_mtrr(unsigned int reg, unsigned long range_startk, unsigned long range_sizek,
				  unsigned char type)
{
	if (!range_sizek || reg >= num_var_ranges)
		return reg;
	while (range_sizek) {
		unsigned long max_align = range_startk ? static_cast<unsigned long>(__builtin_ctzl(range_startk)) : 63;
		unsigned long align = 63 - static_cast<unsigned long>(__builtin_clzl(range_sizek));
		if (align > max_align)
			align = max_align;
		unsigned long sizek = 1ul << align;
		if (mtrr_cleanup_debug) {
			char start_factor = 'K', size_factor = 'K';
			unsigned long start_base = to_size_factor(range_startk, &start_factor);
			unsigned long size_base = to_size_factor(sizek, &size_factor);
			printk(KERN_DEBUG "Setting variable MTRR %d, base: %ld%cB, range: %ld%cB, type %s\n", reg,
			       start_base, start_factor, size_base, size_factor,
			       type == MTRR_TYPE_UNCACHABLE ? "UC" : (type == MTRR_TYPE_WRBACK ? "WB" : "Other"));
		}
		save_var_mtrr(reg++, range_startk, sizek, type);
		range_startk += sizek;
		range_sizek -= sizek;
		if (reg >= num_var_ranges)
			break;
	}
	return reg;
}

static unsigned long range_to_mtrr_with_hole(var_mtrr_state *state, unsigned long basek, unsigned long sizek)
{
	unsigned long hole_basek, hole_sizek;
	unsigned long second_sizek;
	unsigned long range0_basek, range0_sizek;
	unsigned long range_basek, range_sizek;
	unsigned long chunk_sizek = state->chunk_sizek;
	unsigned long gran_sizek = state->gran_sizek;

	// Align to the granularity.
	range_basek = align_up(state->range_startk, gran_sizek);
	if (range_basek > basek && basek)
		return 0;
	if (state->range_sizek < range_basek - state->range_startk)
		return 0;
	state->range_sizek -= range_basek - state->range_startk;
	range_sizek = align_up(state->range_sizek, gran_sizek);
	while (range_sizek > state->range_sizek) {
		range_sizek -= gran_sizek;
		if (!range_sizek)
			return 0;
	}
	state->range_sizek = range_sizek;

	range0_basek = state->range_startk;
	range0_sizek = align_up(state->range_sizek, chunk_sizek);

	if (range0_sizek == state->range_sizek) {
		Dprintk("rangeX: %016lx - %016lx\n", range0_basek << 10, (range0_basek + state->range_sizek) << 10);
		state->reg = range_to_mtrr(state->reg, range0_basek, state->range_sizek, MTRR_TYPE_WRBACK);
		return 0;
	}

	// Only cut back when the next range is not contiguous.
	if (sizek) {
		while (range0_basek + range0_sizek > (basek + sizek)) {
			if (range0_sizek >= chunk_sizek)
				range0_sizek -= chunk_sizek;
			else
				range0_sizek = 0;
			if (!range0_sizek)
				break;
		}
	}

second_try:
	range_basek = range0_basek + range0_sizek;

	// One hole in the middle.
	if (range_basek > basek && range_basek <= (basek + sizek))
		second_sizek = range_basek - basek;
	else
		second_sizek = 0;

	if (range0_sizek > state->range_sizek) {
		hole_sizek = range0_sizek - state->range_sizek - second_sizek;
		// Too big a hole: take a chunk off.
		if (hole_sizek >= (range0_sizek >> 1) && range0_sizek >= chunk_sizek) {
			range0_sizek -= chunk_sizek;
			second_sizek = 0;
			hole_sizek = 0;
			goto second_try;
		}
	}

	if (range0_sizek) {
		Dprintk("range0: %016lx - %016lx\n", range0_basek << 10, (range0_basek + range0_sizek) << 10);
		state->reg = range_to_mtrr(state->reg, range0_basek, range0_sizek, MTRR_TYPE_WRBACK);
	}

	if (range0_sizek < state->range_sizek) {
		range_sizek = state->range_sizek - range0_sizek;
		Dprintk("range: %016lx - %016lx\n", range_basek << 10, (range_basek + range_sizek) << 10);
		state->reg = range_to_mtrr(state->reg, range_basek, range_sizek, MTRR_TYPE_WRBACK);
	}

	if (range0_sizek > state->range_sizek) {
		hole_basek = range_basek - hole_sizek - second_sizek;
		Dprintk("hole: %016lx - %016lx\n", hole_basek << 10, (hole_basek + hole_sizek) << 10);
		state->reg = range_to_mtrr(state->reg, hole_basek, hole_sizek, MTRR_TYPE_UNCACHABLE);
	}
	return second_sizek;
}

static void set_var_mtrr_range(var_mtrr_state *state, unsigned long base_pfn, unsigned long size_pfn)
{
	if (state->reg >= num_var_ranges)
		return;
	unsigned long basek = base_pfn << PSHIFT;
	unsigned long sizek = size_pfn << PSHIFT;

	// Contiguous with the pending block, or below 1 MiB: extend it.
	if (basek <= 1024 || (state->range_startk + state->range_sizek == basek)) {
		unsigned long endk = basek + sizek;
		state->range_sizek = endk - state->range_startk;
		return;
	}
	unsigned long second_sizek = 0;
	if (state->range_sizek != 0)
		second_sizek = range_to_mtrr_with_hole(state, basek, sizek);
	state->range_startk = basek + second_sizek;
	state->range_sizek = sizek - second_sizek;
}

static int x86_setup_var_mtrrs(range *r, int nr_range, u64 chunk_size, u64 gran_size)
{
	var_mtrr_state var_state;
	memset(range_state, 0, sizeof(range_state));
	var_state.range_startk = 0;
	var_state.range_sizek = 0;
	var_state.chunk_sizek = static_cast<unsigned long>(chunk_size >> 10);
	var_state.gran_sizek = static_cast<unsigned long>(gran_size >> 10);
	var_state.reg = 0;

	for (int i = 0; i < nr_range; i++)
		set_var_mtrr_range(&var_state, static_cast<unsigned long>(r[i].start),
				   static_cast<unsigned long>(r[i].end - r[i].start));

	if (var_state.range_sizek != 0)
		range_to_mtrr_with_hole(&var_state, 0, 0);

	unsigned int num_reg = var_state.reg;
	while (var_state.reg < num_var_ranges) {
		save_var_mtrr(var_state.reg, 0, 0, 0);
		var_state.reg++;
	}
	return static_cast<int>(num_reg);
}

static void print_out_mtrr_range_state(void)
{
	for (unsigned int i = 0; i < num_var_ranges; i++) {
		char start_factor = 'K', size_factor = 'K';
		unsigned long size_base = range_state[i].size_pfn << PSHIFT;
		if (!size_base)
			continue;
		size_base = to_size_factor(size_base, &size_factor);
		unsigned long start_base = to_size_factor(range_state[i].base_pfn << PSHIFT, &start_factor);
		mtrr_type type = range_state[i].type;
		printk(KERN_DEBUG "reg %d, base: %ld%cB, range: %ld%cB, type %s\n", i, start_base, start_factor, size_base,
		       size_factor,
		       type == MTRR_TYPE_UNCACHABLE ? "UC"
		       : type == MTRR_TYPE_WRPROT   ? "WP"
		       : type == MTRR_TYPE_WRBACK   ? "WB"
						    : "Other");
	}
}

// Whether the layout is write-back blocks with uncachable holes only.
static int mtrr_need_cleanup(void)
{
	unsigned long num[MTRR_NUM_TYPES + 1] = {};
	for (unsigned int i = 0; i < num_var_ranges; i++) {
		mtrr_type type = range_state[i].type;
		unsigned long size = range_state[i].size_pfn;
		if (type >= MTRR_NUM_TYPES)
			continue;
		if (!size)
			type = MTRR_NUM_TYPES;
		num[type]++;
	}
	if (!num[MTRR_TYPE_UNCACHABLE])
		return 0;
	if (num[MTRR_TYPE_WRBACK] + num[MTRR_TYPE_UNCACHABLE] != num_var_ranges - num[MTRR_NUM_TYPES])
		return 0;
	return 1;
}

static void mtrr_calc_range_state(u64 chunk_size, u64 gran_size, unsigned long x_remove_base,
				  unsigned long x_remove_size, int i)
{
	// The trial layout's covered RAM, compared with the firmware's.
	static range range_new[RANGE_NUM];
	int num_reg = x86_setup_var_mtrrs(ranges, nr_range, chunk_size, gran_size);

	memset(range_new, 0, sizeof(range_new));
	int nr_range_new = x86_get_mtrr_mem_range(range_new, 0, x_remove_base, x_remove_size);
	unsigned long range_sums_new = sum_ranges(range_new, nr_range_new);

	result[i].chunk_sizek = static_cast<unsigned long>(chunk_size >> 10);
	result[i].gran_sizek = static_cast<unsigned long>(gran_size >> 10);
	result[i].num_reg = static_cast<unsigned int>(num_reg);
	if (range_sums < range_sums_new) {
		result[i].lose_cover_sizek = (range_sums_new - range_sums) << PSHIFT;
		result[i].bad = 1;
	} else {
		result[i].lose_cover_sizek = (range_sums - range_sums_new) << PSHIFT;
	}
	// Same size but not the same ranges: not equivalent.
	if (!result[i].bad && !result[i].lose_cover_sizek) {
		if (nr_range_new != nr_range || memcmp(range_new, ranges, sizeof(ranges)))
			result[i].bad = 1;
	}
	if (!result[i].bad && (range_sums - range_sums_new < min_loss_pfn[num_reg]))
		min_loss_pfn[num_reg] = range_sums - range_sums_new;
}

static void mtrr_print_out_one_result(int i)
{
	char gran_factor, chunk_factor, lose_factor;
	unsigned long gran_base = to_size_factor(result[i].gran_sizek, &gran_factor);
	unsigned long chunk_base = to_size_factor(result[i].chunk_sizek, &chunk_factor);
	unsigned long lose_base = to_size_factor(result[i].lose_cover_sizek, &lose_factor);
	pr_info("%sgran_size: %ld%c \tchunk_size: %ld%c \t", result[i].bad ? "*BAD*" : " ", gran_base, gran_factor,
		chunk_base, chunk_factor);
	pr_cont("num_reg: %d  \tlose cover RAM: %s%ld%c\n", result[i].num_reg, result[i].bad ? "-" : "", lose_base,
		lose_factor);
}

static int mtrr_search_optimal_index(void)
{
	if (nr_mtrr_spare_reg >= num_var_ranges)
		nr_mtrr_spare_reg = num_var_ranges - 1;
	int num_reg_good = -1;
	for (unsigned long i = num_var_ranges - nr_mtrr_spare_reg; i > 0; i--) {
		if (!min_loss_pfn[i])
			num_reg_good = static_cast<int>(i);
	}
	if (num_reg_good == -1)
		return -1;
	for (unsigned int i = 0; i < NUM_RESULT; i++) {
		if (!result[i].bad && result[i].num_reg == static_cast<unsigned int>(num_reg_good) &&
		    !result[i].lose_cover_sizek)
			return static_cast<int>(i);
	}
	return -1;
}

int mtrr_cleanup(unsigned int address_bits)
{
	unsigned long x_remove_base = 0, x_remove_size = 0;
	if (!mtrr_if || !enable_mtrr_cleanup)
		return 0;
	if (mtrr_if->vendor != 0 || mtrr_state.def_type != MTRR_TYPE_UNCACHABLE)
		return 0;

	memset(range_state, 0, sizeof(range_state));
	for (unsigned int i = 0; i < num_var_ranges; i++) {
		unsigned long base, size;
		mtrr_type type;
		mtrr_if->get(i, &base, &size, &type);
		range_state[i].base_pfn = base;
		range_state[i].size_pfn = size;
		range_state[i].type = type;
	}
	if (!mtrr_need_cleanup())
		return 0;

	printk(KERN_DEBUG "original variable MTRRs\n");
	print_out_mtrr_range_state();

	memset(ranges, 0, sizeof(ranges));
	x_remove_size = 0;
	x_remove_base = 1ul << (32 - 12);
	if (mtrr_tom2)
		x_remove_size = static_cast<unsigned long>(mtrr_tom2 >> 12) - x_remove_base;

	// The fixed ranges rule below 1 MiB: count it as covered.
	nr_range = add_range_with_merge(ranges, RANGE_NUM, 0, 0, 1ul << (20 - 12));
	nr_range = x86_get_mtrr_mem_range(ranges, nr_range, x_remove_base, x_remove_size);
	range_sums = sum_ranges(ranges, nr_range);
	pr_info("total RAM covered: %ldM\n", range_sums >> (20 - 12));

	if (mtrr_chunk_size && mtrr_gran_size) {
		int i = 0;
		mtrr_calc_range_state(mtrr_chunk_size, mtrr_gran_size, x_remove_base, x_remove_size, i);
		mtrr_print_out_one_result(i);
		if (!result[i].bad) {
			set_var_mtrr_all(address_bits);
			printk(KERN_DEBUG "New variable MTRRs\n");
			print_out_mtrr_range_state();
			return 1;
		}
		pr_info("invalid mtrr_gran_size or mtrr_chunk_size, will find optimal one\n");
	}

	memset(min_loss_pfn, 0xff, sizeof(min_loss_pfn));
	memset(result, 0, sizeof(result));
	int i = 0;
	for (u64 gran_size = 64ull << 10; gran_size <= (1ull << 31); gran_size <<= 1) {
		for (u64 chunk_size = gran_size; chunk_size <= (1ull << 31); chunk_size <<= 1) {
			if (i >= static_cast<int>(NUM_RESULT))
				continue;
			mtrr_calc_range_state(chunk_size, gran_size, x_remove_base, x_remove_size, i);
			if (mtrr_cleanup_debug) {
				mtrr_print_out_one_result(i);
				pr_info("\n");
			}
			i++;
		}
	}

	int index_good = mtrr_search_optimal_index();
	if (index_good != -1) {
		pr_info("Found optimal setting for mtrr clean up\n");
		i = index_good;
		mtrr_print_out_one_result(i);
		u64 chunk_size = static_cast<u64>(result[i].chunk_sizek) << 10;
		u64 gran_size = static_cast<u64>(result[i].gran_sizek) << 10;
		x86_setup_var_mtrrs(ranges, nr_range, chunk_size, gran_size);
		set_var_mtrr_all(address_bits);
		printk(KERN_DEBUG "New variable MTRRs\n");
		print_out_mtrr_range_state();
		return 1;
	}
	for (i = 0; i < static_cast<int>(NUM_RESULT); i++)
		mtrr_print_out_one_result(i);
	pr_info("mtrr_cleanup: can not find optimal value\n");
	pr_info("please specify mtrr_gran_size/mtrr_chunk_size\n");
	return 0;
}

int amd_special_default_mtrr(void)
{
	if (boot_cpu_data.x86_vendor != X86_VENDOR_AMD)
		return 0;
	if (boot_cpu_data.x86 < 0xf)
		return 0;
	u64 syscfg;
	if (cr_rdmsr_safe(MSR_K8_SYSCFG, &syscfg))
		return 0;
	// Memory between 4 GiB and TOP_MEM2 is write-back by default.
	constexpr u64 Tom2Enabled = 1u << 21, Tom2ForceMemTypeWB = 1u << 22;
	return (syscfg & Tom2Enabled) && (syscfg & Tom2ForceMemTypeWB);
}

static u64 trim_mem_range(unsigned long start_pfn, unsigned long limit_pfn)
{
	u64 start = static_cast<u64>(start_pfn) << 12, size = (static_cast<u64>(limit_pfn) << 12) - start;
	return e820__range_update(start, size, E820_TYPE_RAM, E820_TYPE_RESERVED);
}

int mtrr_trim_uncached_memory(unsigned long end_pfn)
{
	if (!mtrr_if || mtrr_if->vendor != 0 || mtrr_trim_disabled)
		return 0;
	if (mtrr_state.def_type != MTRR_TYPE_UNCACHABLE)
		return 0;

	memset(range_state, 0, sizeof(range_state));
	for (unsigned int i = 0; i < num_var_ranges; i++) {
		unsigned long base, size;
		mtrr_type type;
		mtrr_if->get(i, &base, &size, &type);
		range_state[i].base_pfn = base;
		range_state[i].size_pfn = size;
		range_state[i].type = type;
	}

	u64 highest_pfn = 0;
	for (unsigned int i = 0; i < num_var_ranges; i++) {
		if (range_state[i].type != MTRR_TYPE_WRBACK)
			continue;
		u64 end = range_state[i].base_pfn + range_state[i].size_pfn;
		if (highest_pfn < end)
			highest_pfn = end;
	}
	if (!highest_pfn) {
		pr_info("CPU MTRRs all blank - virtualized system.\n");
		return 0;
	}

	unsigned long num[MTRR_NUM_TYPES + 1] = {};
	for (unsigned int i = 0; i < num_var_ranges; i++) {
		mtrr_type type = range_state[i].type;
		if (type >= MTRR_NUM_TYPES)
			continue;
		if (!range_state[i].size_pfn)
			type = MTRR_NUM_TYPES;
		num[type]++;
	}
	if (!num[MTRR_TYPE_WRBACK])
		return 0;
	if (num[MTRR_TYPE_WRBACK] + num[MTRR_TYPE_UNCACHABLE] != num_var_ranges - num[MTRR_NUM_TYPES])
		return 0;

	memset(ranges, 0, sizeof(ranges));
	nr_range = 0;
	if (mtrr_tom2) {
		ranges[nr_range].start = 1ull << (32 - 12);
		ranges[nr_range].end = mtrr_tom2 >> 12;
		if (highest_pfn < ranges[nr_range].end)
			highest_pfn = ranges[nr_range].end;
		nr_range++;
	}
	nr_range = x86_get_mtrr_mem_range(ranges, nr_range, 0, 0);

	u64 total_trim_size = 0;
	if (ranges[0].start)
		total_trim_size += trim_mem_range(0, static_cast<unsigned long>(ranges[0].start));
	for (int i = 0; i < nr_range - 1; i++) {
		if (ranges[i].end < ranges[i + 1].start)
			total_trim_size += trim_mem_range(static_cast<unsigned long>(ranges[i].end),
							  static_cast<unsigned long>(ranges[i + 1].start));
	}
	if (nr_range > 0 && ranges[nr_range - 1].end < end_pfn)
		total_trim_size += trim_mem_range(static_cast<unsigned long>(ranges[nr_range - 1].end), end_pfn);

	if (total_trim_size) {
		pr_warn("WARNING: BIOS bug: CPU MTRRs don't cover all of memory, losing %lluMB of RAM.\n",
			static_cast<unsigned long long>(total_trim_size >> 20));
		if (!changed_by_mtrr_cleanup)
			WARN_ON(1);
		pr_info("update e820 for mtrr\n");
		e820__update_table_print();
		return 1;
	}
	return 0;
}
