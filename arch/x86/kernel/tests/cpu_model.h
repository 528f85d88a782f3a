#pragma once
// A small model of a processor for tests: CPUID leaves from a table and
// model-specific registers in a map, with chosen registers faulting and
// write hooks for registers that act (microcode triggers, read-only bits).
#include <asm/cpu_regs.h>
#include <asm/cpufeature.h>
#include <korva/errno.h>
#include <korva/string.h>

struct model_leaf {
	u32 leaf, sub;
	cpuid_regs r;
};

struct cpu_model {
	struct reg {
		u32 msr;
		u64 val;
		bool faults;
	};
	reg regs[128] = {};
	int nregs;
	const model_leaf *leaves;
	// Called on every write; returns true when it handled the write itself.
	bool (*on_write)(cpu_model *m, u32 msr, u64 val);
	int cr4_sets;
	unsigned long cr4;

	static cpu_model *cur;
	cpu_regs_ops saved_ops;
	cpuid_regs (*saved_cpuid)(u32, u32);

	reg *find(u32 msr)
	{
		for (int i = 0; i < nregs; i++)
			if (regs[i].msr == msr)
				return &regs[i];
		return nullptr;
	}
	void set(u32 msr, u64 v)
	{
		reg *r = find(msr);
		if (!r && nregs < 128) {
			r = &regs[nregs++];
			r->msr = msr;
			r->faults = false;
		}
		if (r)
			r->val = v;
	}
	u64 get(u32 msr)
	{
		reg *r = find(msr);
		return r ? r->val : 0;
	}
	void fault(u32 msr)
	{
		set(msr, 0);
		find(msr)->faults = true;
	}

	static u64 rd(u32 msr) { return cur->get(msr); }
	static void wr(u32 msr, u64 v)
	{
		if (cur->on_write && cur->on_write(cur, msr, v))
			return;
		cur->set(msr, v);
	}
	static int rd_safe(u32 msr, u64 *v)
	{
		reg *r = cur->find(msr);
		if (r && r->faults) {
			*v = 0;
			return -EIO;
		}
		*v = r ? r->val : 0;
		return 0;
	}
	static int wr_safe(u32 msr, u64 v)
	{
		reg *r = cur->find(msr);
		if (r && r->faults)
			return -EIO;
		wr(msr, v);
		return 0;
	}
	static void wbinvd() {}
	static void cr4_set(unsigned long mask)
	{
		cur->cr4 |= mask;
		cur->cr4_sets++;
	}
	static cpuid_regs cpuid_fn(u32 leaf, u32 sub)
	{
		for (const model_leaf *p = cur->leaves; p && (p->leaf || p->r.eax || p->r.ebx); p++)
			if (p->leaf == leaf && p->sub == sub)
				return p->r;
		return cpuid_regs{0, 0, 0, 0};
	}

	explicit cpu_model(const model_leaf *l = nullptr) : nregs(0), leaves(l), on_write(nullptr), cr4_sets(0), cr4(0)
	{
		saved_ops = cpu_regs;
		saved_cpuid = x86_cpuid_hook;
		cur = this;
		cpu_regs = {rd, wr, rd_safe, wr_safe, wbinvd, cr4_set};
		x86_cpuid_hook = cpuid_fn;
	}
	~cpu_model()
	{
		cpu_regs = saved_ops;
		x86_cpuid_hook = saved_cpuid;
		cur = nullptr;
	}
	cpu_model(const cpu_model &) = delete;
	cpu_model &operator=(const cpu_model &) = delete;
};

inline cpu_model *cpu_model::cur;

// CPUID words of a 12-byte vendor or hypervisor signature.
constexpr u32 sig_word(const char *s, int i)
{
	return u32(u8(s[i])) | u32(u8(s[i + 1])) << 8 | u32(u8(s[i + 2])) << 16 | u32(u8(s[i + 3])) << 24;
}

// CPUID(1).EAX of a family, model and stepping.
constexpr u32 cpu_sig(u32 fam, u32 model, u32 stepping)
{
	u32 base = fam > 15 ? 15 : fam;
	return ((fam > 15 ? fam - 15 : 0) << 20) | ((model >> 4) << 16) | (base << 8) | ((model & 0xf) << 4) | stepping;
}

// Keeps the boot CPU's record out of the tests' way.
struct boot_cpu_guard {
	cpuinfo_x86 saved;
	boot_cpu_guard() : saved(boot_cpu_data) { memset(&boot_cpu_data, 0, sizeof(boot_cpu_data)); }
	~boot_cpu_guard() { boot_cpu_data = saved; }
};
