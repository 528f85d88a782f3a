#pragma once
// Model-specific registers as the processor set-up, machine-check,
// microcode, thermal, resource-director and guest code reach them: through
// one table, so that tests (on the host and in the kernel) can put a model
// of a processor behind it. The kernel's table holds the MSR access
// routines of asm/msr.h.
#include <asm/processor.h>
#include <korva/types.h>

struct cpu_regs_ops {
	u64 (*rdmsr)(u32 msr);
	void (*wrmsr)(u32 msr, u64 val);
	// 0, or -EIO when the access faulted (the value then reads as 0).
	int (*rdmsr_safe)(u32 msr, u64 *val);
	int (*wrmsr_safe)(u32 msr, u64 val);
	void (*wbinvd)(void);
	// Control register 4: the machine-check enable and the SMEP, SMAP,
	// UMIP and protection-key bits are set and cleared through it.
	void (*cr4_set_bits)(unsigned long mask);
	void (*cr4_clear_bits)(unsigned long mask);
};

extern cpu_regs_ops cpu_regs;

inline u64 cr_rdmsr(u32 msr) { return cpu_regs.rdmsr(msr); }
inline void cr_wrmsr(u32 msr, u64 v) { cpu_regs.wrmsr(msr, v); }
inline int cr_rdmsr_safe(u32 msr, u64 *v) { return cpu_regs.rdmsr_safe(msr, v); }
inline int cr_wrmsr_safe(u32 msr, u64 v) { return cpu_regs.wrmsr_safe(msr, v); }
// msr_set_bit and msr_clear_bit through the table.
int cr_msr_set_bit(u32 msr, u8 bit);
int cr_msr_clear_bit(u32 msr, u8 bit);
