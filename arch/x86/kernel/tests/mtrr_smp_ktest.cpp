// MTRR changes on the real processors: an added range reaches every online
// processor at once, a deleted one leaves every processor, and a processor
// brought back on line copies the boot processor's settings.
#include "../cpu/mtrr/mtrr.h"
#include <asm/msr.h>
#include <asm/pat.h>
#include <korva/cpu.h>
#include <korva/ktest.h>
#include <korva/smp.h>

namespace {

// Default type and every variable range of one processor.
struct mtrr_regs {
	u64 def;
	u64 base[MTRR_MAX_VAR_RANGES], mask[MTRR_MAX_VAR_RANGES];
};

bool read_regs(unsigned int cpu, mtrr_regs *r)
{
	if (rdmsrl_on_cpu(cpu, MSR_MTRRdefType, &r->def))
		return false;
	for (unsigned int i = 0; i < num_var_ranges; i++)
		if (rdmsrl_on_cpu(cpu, MTRRphysBase_MSR(i), &r->base[i]) ||
		    rdmsrl_on_cpu(cpu, MTRRphysMask_MSR(i), &r->mask[i]))
			return false;
	return true;
}

// Every online processor holds what the first one holds; returns the first
// processor that differs, or -1.
int first_disagreeing_cpu(mtrr_regs *ref)
{
	unsigned int first = cpumask_first(cpu_online_mask);
	if (!read_regs(first, ref))
		return static_cast<int>(first);
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		static mtrr_regs r;
		if (!read_regs(cpu, &r) || r.def != ref->def)
			return static_cast<int>(cpu);
		for (unsigned int i = 0; i < num_var_ranges; i++)
			if (r.base[i] != ref->base[i] || r.mask[i] != ref->mask[i])
				return static_cast<int>(cpu);
	}
	return -1;
}

} // namespace

KTEST(mtrr_smp, add_delete_and_hotplug_keep_processors_equal)
{
	if (!mtrr_enabled() || !use_vazar())
		KTEST_SKIP("MTRRs not in use");
	if (num_online_cpus() < 2)
		KTEST_SKIP("one processor");
	static mtrr_regs ref;
	KEXPECT_EQ(first_disagreeing_cpu(&ref), -1);

	// A write-combining range far above RAM, where nothing is mapped.
	constexpr unsigned long base = 1ul << 35, size = 2ul << 20;
	int reg = mtrr_add(base, size, MTRR_TYPE_WRCOMB, true);
	KASSERT_TRUE(reg >= 0);
	KEXPECT_EQ(first_disagreeing_cpu(&ref), -1);
	KEXPECT_EQ(ref.base[reg] & ~0xfffull, static_cast<u64>(base));
	KEXPECT_EQ(ref.base[reg] & 0xff, static_cast<u64>(MTRR_TYPE_WRCOMB));
	KEXPECT_TRUE(ref.mask[reg] & 0x800);

	// The last processor leaves and comes back: it copies the settings
	// while the others wait.
	unsigned int last = 0, cpu;
	for_each_online_cpu(cpu)
		last = cpu;
	KASSERT_EQ(cpu_down(last), 0);
	KASSERT_EQ(cpu_up(last), 0);
	KEXPECT_EQ(first_disagreeing_cpu(&ref), -1);
	KEXPECT_EQ(ref.base[reg] & ~0xfffull, static_cast<u64>(base));

	KEXPECT_EQ(mtrr_del(reg, base, size), reg);
	KEXPECT_EQ(first_disagreeing_cpu(&ref), -1);
	KEXPECT_FALSE(ref.mask[reg] & 0x800);
}

// The attribute table reaches every processor, also one brought back on
// line, and the translation tables match it.
KTEST(mtrr_smp, pat_on_every_processor)
{
	if (!pat_enabled())
		KTEST_SKIP("attribute table not in use");
	u64 want = 0;
	KASSERT_EQ(rdmsrl_on_cpu(0, MSR_IA32_CR_PAT, &want), 0);
	KEXPECT_TRUE(want == PAT_VALUE_FULL || want == PAT_VALUE_LOWER);
	KEXPECT_EQ(__pte2cachemode_tbl[1], static_cast<u8>(_PAGE_CACHE_MODE_WC));
	KEXPECT_EQ(pgprot2cachemode(cachemode2protval(_PAGE_CACHE_MODE_WC)), _PAGE_CACHE_MODE_WC);

	unsigned int last = 0, cpu;
	for_each_online_cpu(cpu)
		last = cpu;
	if (last) {
		KASSERT_EQ(cpu_down(last), 0);
		KASSERT_EQ(cpu_up(last), 0);
	}
	for_each_online_cpu(cpu) {
		u64 v = 0;
		KEXPECT_EQ(rdmsrl_on_cpu(cpu, MSR_IA32_CR_PAT, &v), 0);
		KEXPECT_EQ(v, want);
	}
}
