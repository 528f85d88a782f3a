// The architectural MTRR driver: reading the boot processor's settings,
// the effective type of a range, and writing ranges on one processor.
#include "mtrr.h"
#include <asm/cpu_regs.h>
#include <asm/cpufeature.h>
#include <asm/pat.h>
#include <korva/bug.h>
#include <korva/errno.h>
#include <korva/kernel.h>
#include <korva/panic.h>
#include <korva/printk.h>
#include <korva/spinlock.h>

mtrr_state_type mtrr_state;
int mtrr_state_set;
u64 mtrr_tom2;
unsigned long smp_changes_mask;

static const struct {
	u32 msr;
	unsigned int ranges;
} fixed_range_blocks[] = {
	{MSR_MTRRfix64K_00000, 1},
	{MSR_MTRRfix16K_80000, 2},
	{MSR_MTRRfix4K_C0000, 8},
	{0, 0},
};

static void k8_check_syscfg_dram_mod_en(void)
{
	if (boot_cpu_data.x86_vendor != X86_VENDOR_AMD || boot_cpu_data.x86 < 0xf)
		return;
	u64 syscfg = cr_rdmsr(MSR_K8_SYSCFG);
	if (!(syscfg & K8_MTRRFIXRANGE_DRAM_MODIFY))
		return;
	pr_err("[Firmware Warn]: MTRR: CPU %u: SYSCFG[MtrrFixDramModEn] not cleared by BIOS, clearing this bit\n", 0u);
	cr_wrmsr(MSR_K8_SYSCFG, syscfg & ~static_cast<u64>(K8_MTRRFIXRANGE_DRAM_MODIFY));
}

// Fixed ranges as pairs of 32-bit words, in register order.
static void get_fixed_ranges(mtrr_type *frs)
{
	u32 *p = reinterpret_cast<u32 *>(frs);
	k8_check_syscfg_dram_mod_en();
	unsigned int n = 0;
	for (auto &b : fixed_range_blocks)
		for (unsigned int i = 0; i < b.ranges; i++) {
			u64 v = cr_rdmsr(b.msr + i);
			p[n++] = static_cast<u32>(v);
			p[n++] = static_cast<u32>(v >> 32);
		}
}

void mtrr_save_fixed_ranges(void)
{
	if (mtrr_state.have_fixed)
		get_fixed_ranges(mtrr_state.fixed_ranges);
}

static void print_fixed_last(unsigned long start, unsigned long end, mtrr_type type)
{
	printk(KERN_DEBUG "  %05lX-%05lX %s\n", start, end - 1, mtrr_attrib_to_str(type));
}

static void print_fixed(unsigned long base, unsigned long step, const mtrr_type *types, unsigned long *last_start,
			unsigned long *last_end, mtrr_type *last_type)
{
	for (unsigned int i = 0; i < 8; i++, base += step, types++) {
		if (*last_end == base && *types == *last_type) {
			*last_end = base + step;
			continue;
		}
		if (*last_end)
			print_fixed_last(*last_start, *last_end, *last_type);
		*last_start = base;
		*last_end = base + step;
		*last_type = *types;
	}
}

static void print_mtrr_state(void)
{
	unsigned int high_width = (__builtin_ffsll(static_cast<long long>(size_or_mask)) - 1 - 20 + 3) / 4;
	printk(KERN_DEBUG "MTRR default type: %s\n", mtrr_attrib_to_str(mtrr_state.def_type));
	if (mtrr_state.have_fixed) {
		printk(KERN_DEBUG "MTRR fixed ranges %sabled:\n",
		       (mtrr_state.enabled & 3) == 3 ? "en" : "dis");
		unsigned long ls = 0, le = 0;
		mtrr_type lt = 0;
		print_fixed(0x00000, 0x10000, mtrr_state.fixed_ranges + 0, &ls, &le, &lt);
		for (unsigned int i = 0; i < 2; i++)
			print_fixed(0x80000 + i * 0x20000, 0x04000, mtrr_state.fixed_ranges + (i + 1) * 8, &ls, &le, &lt);
		for (unsigned int i = 0; i < 8; i++)
			print_fixed(0xC0000 + i * 0x08000, 0x01000, mtrr_state.fixed_ranges + (i + 3) * 8, &ls, &le, &lt);
		if (le)
			print_fixed_last(ls, le, lt);
	}
	printk(KERN_DEBUG "MTRR variable ranges %sabled:\n", mtrr_state.enabled & 2 ? "en" : "dis");
	for (unsigned int i = 0; i < num_var_ranges; i++) {
		const mtrr_var_range &v = mtrr_state.var_ranges[i];
		if (v.mask_lo & (1u << 11))
			printk(KERN_DEBUG "  %u base %0*X%05X000 mask %0*X%05X000 %s\n", i, high_width, v.base_hi,
			       v.base_lo >> 12, high_width, v.mask_hi, v.mask_lo >> 12,
			       mtrr_attrib_to_str(v.base_lo & 0xff));
		else
			printk(KERN_DEBUG "  %u disabled\n", i);
	}
	if (mtrr_tom2)
		printk(KERN_DEBUG "TOM2: %016llx aka %lldM\n", static_cast<unsigned long long>(mtrr_tom2),
		       static_cast<long long>(mtrr_tom2 >> 20));
}

bool get_mtrr_state(void)
{
	u64 cap = cr_rdmsr(MSR_MTRRcap);
	mtrr_state.have_fixed = (cap >> 8) & 1;
	for (unsigned int i = 0; i < num_var_ranges; i++) {
		u64 base = cr_rdmsr(MTRRphysBase_MSR(i));
		u64 mask = cr_rdmsr(MTRRphysMask_MSR(i));
		mtrr_state.var_ranges[i] = {static_cast<u32>(base), static_cast<u32>(base >> 32),
					    static_cast<u32>(mask), static_cast<u32>(mask >> 32)};
	}
	if (mtrr_state.have_fixed)
		get_fixed_ranges(mtrr_state.fixed_ranges);
	u64 def = cr_rdmsr(MSR_MTRRdefType);
	mtrr_state.def_type = def & 0xff;
	mtrr_state.enabled = (def & 0xc00) >> 10;
	if (amd_special_default_mtrr())
		mtrr_tom2 = cr_rdmsr(MSR_K8_TOP_MEM2) & 0xffffff800000ull;
	print_mtrr_state();
	mtrr_state_set = 1;
	return mtrr_state.enabled & 2;
}

void fill_mtrr_var_range(unsigned int index, u32 base_lo, u32 base_hi, u32 mask_lo, u32 mask_hi)
{
	mtrr_state.var_ranges[index] = {base_lo, base_hi, mask_lo, mask_hi};
}

// ---- Effective type of a range ----

// Both types of an overlap turn into the stricter one; 1 when that is a
// conflict that ends the lookup.
static int check_type_overlap(u8 *prev, u8 *curr)
{
	if (*prev == MTRR_TYPE_UNCACHABLE || *curr == MTRR_TYPE_UNCACHABLE) {
		*prev = *curr = MTRR_TYPE_UNCACHABLE;
		return 1;
	}
	if ((*prev == MTRR_TYPE_WRBACK && *curr == MTRR_TYPE_WRTHROUGH) ||
	    (*prev == MTRR_TYPE_WRTHROUGH && *curr == MTRR_TYPE_WRBACK)) {
		*prev = *curr = MTRR_TYPE_WRTHROUGH;
		return 0;
	}
	if (*prev != *curr) {
		*prev = *curr = MTRR_TYPE_UNCACHABLE;
		return 1;
	}
	return 0;
}

static u8 mtrr_type_lookup_fixed(u64 start)
{
	if (start < 0x80000)
		return mtrr_state.fixed_ranges[start >> 16];
	if (start < 0xC0000)
		return mtrr_state.fixed_ranges[8 + ((start - 0x80000) >> 14)];
	return mtrr_state.fixed_ranges[24 + ((start - 0xC0000) >> 12)];
}

// The mask register holds only the bits within the address width.
static u64 get_mtrr_size(u64 mask)
{
	u64 m = (mask >> 12) | size_or_mask;
	return (-m) << 12;
}

// end is inclusive. Sets *repeat with *partial_end when a range splits
// the request.
static u8 mtrr_type_lookup_variable(u64 start, u64 end, u64 *partial_end, int *repeat, u8 *uniform)
{
	u8 prev_match = MTRR_TYPE_INVALID;
	*repeat = 0;
	*uniform = 1;
	for (unsigned int i = 0; i < num_var_ranges; i++) {
		const mtrr_var_range &v = mtrr_state.var_ranges[i];
		if (!(v.mask_lo & (1u << 11)))
			continue;
		u64 base = ((static_cast<u64>(v.base_hi) << 32) + v.base_lo) & ~0xfffull;
		u64 mask = ((static_cast<u64>(v.mask_hi) << 32) + v.mask_lo) & ~0xfffull;
		bool start_state = (start & mask) == (base & mask);
		bool end_state = (end & mask) == (base & mask);
		bool inclusive = start < base && base < end;
		if (start_state != end_state || inclusive) {
			if (start_state) {
				*partial_end = base + get_mtrr_size(mask);
			} else {
				*partial_end = base;
			}
			if (WARN_ON(*partial_end <= start))
				*partial_end = start + 4096;
			end = *partial_end - 1;
			*repeat = 1;
			*uniform = 0;
		}
		if ((start & mask) != (base & mask))
			continue;
		u8 curr = v.base_lo & 0xff;
		if (prev_match == MTRR_TYPE_INVALID) {
			prev_match = curr;
			continue;
		}
		*uniform = 0;
		if (check_type_overlap(&prev_match, &curr))
			return curr;
	}
	if (prev_match != MTRR_TYPE_INVALID)
		return prev_match;
	return mtrr_state.def_type;
}

u8 mtrr_type_lookup(u64 start, u64 end, u8 *uniform)
{
	u8 type, prev_type;
	int repeat;
	u64 partial_end;
	*uniform = 1;
	if (!mtrr_state_set || !(mtrr_state.enabled & 2))
		return MTRR_TYPE_INVALID;
	end--;
	if (start < 0x100000 && mtrr_state.have_fixed && (mtrr_state.enabled & 1)) {
		*uniform = 0;
		return mtrr_type_lookup_fixed(start);
	}
	u8 is_uniform;
	type = mtrr_type_lookup_variable(start, end, &partial_end, &repeat, &is_uniform);
	*uniform = is_uniform;
	while (repeat) {
		prev_type = type;
		start = partial_end;
		*uniform = 0;
		type = mtrr_type_lookup_variable(start, end, &partial_end, &repeat, &is_uniform);
		if (check_type_overlap(&prev_type, &type))
			return type;
	}
	if (mtrr_tom2 && start >= (1ull << 32) && end < mtrr_tom2)
		return MTRR_TYPE_WRBACK;
	return type;
}

// ---- Changing one processor ----

static DEFINE_RAW_SPINLOCK(set_atomicity_lock);
static u64 deftype_saved;

static void mtrr_wrmsr(u32 msr, u32 a, u32 b)
{
	if (cr_wrmsr_safe(msr, a | (static_cast<u64>(b) << 32)))
		pr_err("MTRR: CPU %u: Writing MSR %x to %x:%x failed\n", 0u, msr, a, b);
}

// Caller holds interrupts off.
static void prepare_set(void)
{
	raw_spin_lock(&set_atomicity_lock);
	mtrr_cache_disable();
	deftype_saved = cr_rdmsr(MSR_MTRRdefType);
	u64 off = deftype_saved & ~0xcffull;
	mtrr_wrmsr(MSR_MTRRdefType, static_cast<u32>(off), static_cast<u32>(off >> 32));
	mtrr_wbinvd();
}

static void post_set(void)
{
	mtrr_wrmsr(MSR_MTRRdefType, static_cast<u32>(deftype_saved), static_cast<u32>(deftype_saved >> 32));
	mtrr_cache_enable();
	raw_spin_unlock(&set_atomicity_lock);
}

static bool set_fixed_range(u32 msr, bool *changed, const u32 *msrwords)
{
	u64 v = cr_rdmsr(msr);
	if (static_cast<u32>(v) != msrwords[0] || static_cast<u32>(v >> 32) != msrwords[1]) {
		mtrr_wrmsr(msr, msrwords[0], msrwords[1]);
		*changed = true;
	}
	return *changed;
}

static bool set_fixed_ranges(const mtrr_type *frs)
{
	const u32 *saved = reinterpret_cast<const u32 *>(frs);
	bool changed = false;
	k8_check_syscfg_dram_mod_en();
	unsigned int n = 0;
	for (auto &b : fixed_range_blocks)
		for (unsigned int i = 0; i < b.ranges; i++, n += 2)
			set_fixed_range(b.msr + i, &changed, saved + n);
	return changed;
}

static bool set_mtrr_var_ranges(unsigned int index, const mtrr_var_range *vr)
{
	bool changed = false;
	u64 base = cr_rdmsr(MTRRphysBase_MSR(index));
	u32 lo = static_cast<u32>(base), hi = static_cast<u32>(base >> 32);
	if ((vr->base_lo & 0xfffff0ff) != (lo & 0xfffff0ff) ||
	    (vr->base_hi & (size_and_mask >> 20)) != (hi & (size_and_mask >> 20))) {
		mtrr_wrmsr(MTRRphysBase_MSR(index), vr->base_lo, vr->base_hi);
		changed = true;
	}
	u64 mask = cr_rdmsr(MTRRphysMask_MSR(index));
	lo = static_cast<u32>(mask);
	hi = static_cast<u32>(mask >> 32);
	if ((vr->mask_lo & 0xfffff800) != (lo & 0xfffff800) ||
	    (vr->mask_hi & (size_and_mask >> 20)) != (hi & (size_and_mask >> 20))) {
		mtrr_wrmsr(MTRRphysMask_MSR(index), vr->mask_lo, vr->mask_hi);
		changed = true;
	}
	return changed;
}

static unsigned long set_mtrr_state(void)
{
	unsigned long change_mask = 0;
	for (unsigned int i = 0; i < num_var_ranges; i++)
		if (set_mtrr_var_ranges(i, &mtrr_state.var_ranges[i]))
			change_mask |= MTRR_CHANGE_MASK_VARIABLE;
	if (mtrr_state.have_fixed && set_fixed_ranges(mtrr_state.fixed_ranges))
		change_mask |= MTRR_CHANGE_MASK_FIXED;
	// The saved default-type value is what post_set writes back.
	u64 d = deftype_saved;
	if ((d & 0xff) != mtrr_state.def_type || ((d & 0xc00) >> 10) != mtrr_state.enabled) {
		deftype_saved = (d & ~0xcffull) | mtrr_state.def_type | (static_cast<u64>(mtrr_state.enabled) << 10);
		change_mask |= MTRR_CHANGE_MASK_DEFTYPE;
	}
	return change_mask;
}

static void generic_set_all(void)
{
	unsigned long flags;
	local_irq_save(flags);
	prepare_set();
	unsigned long mask = set_mtrr_state();
	// The attribute table changes with the caches off, like the MTRRs.
	pat_init();
	post_set();
	local_irq_restore(flags);
	for (unsigned int bit = 0; bit < 3; bit++)
		if (mask & (1ul << bit))
			__atomic_fetch_or(&smp_changes_mask, 1ul << bit, __ATOMIC_SEQ_CST);
}

void mtrr_bp_pat_init(void)
{
	unsigned long flags;
	local_irq_save(flags);
	prepare_set();
	pat_init();
	post_set();
	local_irq_restore(flags);
}

static void generic_set_mtrr(unsigned int reg, unsigned long base, unsigned long size, mtrr_type type)
{
	unsigned long flags;
	mtrr_var_range *vr = &mtrr_state.var_ranges[reg];
	local_irq_save(flags);
	prepare_set();
	if (size == 0) {
		mtrr_wrmsr(MTRRphysMask_MSR(reg), 0, 0);
		*vr = {};
	} else {
		vr->base_lo = static_cast<u32>(base << 12) | type;
		vr->base_hi = static_cast<u32>((base & size_and_mask) >> 20);
		vr->mask_lo = static_cast<u32>(-size << 12) | 0x800;
		vr->mask_hi = static_cast<u32>((-size & size_and_mask) >> 20);
		mtrr_wrmsr(MTRRphysBase_MSR(reg), vr->base_lo, vr->base_hi);
		mtrr_wrmsr(MTRRphysMask_MSR(reg), vr->mask_lo, vr->mask_hi);
	}
	post_set();
	local_irq_restore(flags);
}

void generic_get_mtrr(unsigned int reg, unsigned long *base, unsigned long *size, mtrr_type *type)
{
	// Every processor holds the same values; read this one's.
	u64 mask = cr_rdmsr(MTRRphysMask_MSR(reg));
	if (!(mask & (1u << 11))) {
		*base = 0;
		*size = 0;
		*type = 0;
		return;
	}
	u64 b = cr_rdmsr(MTRRphysBase_MSR(reg));
	u32 mask_lo = static_cast<u32>(mask), mask_hi = static_cast<u32>(mask >> 32);
	u64 mask_pages = (static_cast<u64>(mask_hi) << 20) | (mask_lo >> 12);
	u64 tmp = size_or_mask | mask_pages;
	if (mask_pages) {
		u64 forced = mask_pages;
		int hi = 63 - __builtin_clzll(mask_pages);
		forced |= hi >= 63 ? 0 : ~((1ull << (hi + 1)) - 1);
		if (forced != tmp) {
			pr_warn("mtrr: your BIOS has configured an incorrect mask, fixing it.\n");
#ifndef KORVA_HOST
			add_taint(TAINT_FIRMWARE_WORKAROUND, LOCKDEP_STILL_OK);
#endif
			tmp = forced;
		}
	}
	*size = static_cast<unsigned long>(-tmp);
	*base = static_cast<unsigned long>((static_cast<u64>(b >> 32) << 20) | (static_cast<u32>(b) >> 12));
	*type = static_cast<u8>(b & 0xff);
}

int generic_get_free_region(unsigned long base, unsigned long size, int replace_reg)
{
	(void)base;
	(void)size;
	if (replace_reg >= 0 && static_cast<unsigned int>(replace_reg) < num_var_ranges)
		return replace_reg;
	for (unsigned int i = 0; i < num_var_ranges; i++) {
		unsigned long lbase, lsize;
		mtrr_type ltype;
		mtrr_if->get(i, &lbase, &lsize, &ltype);
		if (lsize == 0)
			return static_cast<int>(i);
	}
	return -ENOSPC;
}

int generic_validate_add_page(unsigned long base, unsigned long size, unsigned int type)
{
	if (boot_cpu_data.x86_vendor == X86_VENDOR_VAZAR && boot_cpu_data.x86 == 6 && boot_cpu_data.x86_model == 1 &&
	    boot_cpu_data.x86_stepping <= 7) {
		if (base & ((1ul << (22 - 12)) - 1)) {
			pr_warn("mtrr: base(0x%lx000) is not 4 MiB aligned\n", base);
			return -EINVAL;
		}
		if (!(base + size < 0x70000 || base > 0x7003f) &&
		    (type == MTRR_TYPE_WRCOMB || type == MTRR_TYPE_WRBACK)) {
			pr_warn("mtrr: writable mtrr between 0x70000000 and 0x7003FFFF may hang the CPU.\n");
			return -EINVAL;
		}
	}
	// A range must be a power of two in size and aligned to it.
	unsigned long lb = base, ll = base + size - 1;
	while (!(lb & 1) && (ll & 1)) {
		lb >>= 1;
		ll >>= 1;
	}
	if (lb != ll) {
		pr_warn("mtrr: base(0x%lx000) is not aligned on a size(0x%lx000) boundary\n", base, size);
		return -EINVAL;
	}
	return 0;
}

// INTERIM (docs/interim.md): no PCI host-bridge scan yet, so the two
// chipsets that refuse write-combining are never seen.
static int generic_have_wrcomb(void) { return (cr_rdmsr(MSR_MTRRcap) >> 10) & 1; }

const mtrr_ops generic_mtrr_ops = {
	0,
	1,
	generic_set_mtrr,
	generic_set_all,
	generic_get_mtrr,
	generic_get_free_region,
	generic_validate_add_page,
	generic_have_wrcomb,
};
