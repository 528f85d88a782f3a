#pragma once
// A synthetic processor for the selection and MTRR tests: feature words set
// directly and MSRs held in a small table (absent registers fault).
#include <asm/cpu_regs.h>
#include <asm/cpufeature.h>
#include <korva/errno.h>
#include <korva/string.h>

struct fake_msr {
	u32 msr;
	u64 val;
	bool present;
};

struct fake_msr_file {
	static constexpr unsigned N = 64;
	fake_msr regs[N];
	unsigned writes;
	// A register whose writes are ignored (the microcode revision).
	u32 readonly_msr;

	fake_msr *find(u32 msr)
	{
		for (auto &r : regs)
			if (r.present && r.msr == msr)
				return &r;
		return nullptr;
	}
	void set(u32 msr, u64 val)
	{
		if (fake_msr *r = find(msr)) {
			r->val = val;
			return;
		}
		for (auto &r : regs)
			if (!r.present) {
				r = {msr, val, true};
				return;
			}
	}
	u64 get(u32 msr)
	{
		fake_msr *r = find(msr);
		return r ? r->val : 0;
	}
};

inline fake_msr_file *fake_msrs;

inline int fake_msr_read(u32 msr, u64 *val)
{
	fake_msr *r = fake_msrs->find(msr);
	*val = r ? r->val : 0;
	return r ? 0 : -EIO;
}
inline int fake_msr_write(u32 msr, u64 val)
{
	fake_msr *r = fake_msrs->find(msr);
	if (!r)
		return -EIO;
	if (msr == fake_msrs->readonly_msr && msr)
		return 0;
	r->val = val;
	fake_msrs->writes++;
	return 0;
}
// Plain accesses of absent registers read 0 and drop the write.
inline u64 fake_msr_rd(u32 msr)
{
	u64 v;
	fake_msr_read(msr, &v);
	return v;
}
inline void fake_msr_wr(u32 msr, u64 val) { fake_msr_write(msr, val); }

// Installs the table and a blank boot processor; restores both.
struct fake_cpu_guard {
	cpuinfo_x86 saved_cpu;
	u32 set[NCAPINTS + NBUGINTS], cleared[NCAPINTS + NBUGINTS];
	cpu_regs_ops saved_ops;
	fake_msr_file file;

	fake_cpu_guard(u8 vendor, u8 family = 6, u8 model = 0x55)
	{
		saved_cpu = boot_cpu_data;
		memcpy(set, cpu_caps_set, sizeof(set));
		memcpy(cleared, cpu_caps_cleared, sizeof(cleared));
		memset(cpu_caps_set, 0, sizeof(set));
		memset(cpu_caps_cleared, 0, sizeof(cleared));
		memset(&boot_cpu_data, 0, sizeof(boot_cpu_data));
		boot_cpu_data.x86_vendor = vendor;
		boot_cpu_data.x86 = family;
		boot_cpu_data.x86_model = model;
		boot_cpu_data.x86_phys_bits = 46;
		boot_cpu_data.x86_cache_bits = 46;
		memset(&file, 0, sizeof(file));
		fake_msrs = &file;
		saved_ops = cpu_regs;
		cpu_regs.rdmsr = fake_msr_rd;
		cpu_regs.wrmsr = fake_msr_wr;
		cpu_regs.rdmsr_safe = fake_msr_read;
		cpu_regs.wrmsr_safe = fake_msr_write;
	}
	~fake_cpu_guard()
	{
		cpu_regs = saved_ops;
		boot_cpu_data = saved_cpu;
		memcpy(cpu_caps_set, set, sizeof(set));
		memcpy(cpu_caps_cleared, cleared, sizeof(cleared));
	}
	void has(unsigned int f) { set_cpu_cap(&boot_cpu_data, f); }
};
