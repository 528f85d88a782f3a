#pragma once
// Model-specific register access for the processor set-up code: every read
// and write may fault (a register the model lacks), and host tests replace
// the processor with a table of their own.
//
// INTERIM (docs/interim.md): stands in for the MSR access routines of the
// processor-feature code until they exist; the names here stay private to
// the cpu/ directory so that the routines can replace them one by one.
#include <korva/types.h>

struct cpu_msr_ops {
	// 0, or -EIO when the access faulted (the value is then 0).
	int (*read)(u32 msr, u64 *val);
	int (*write)(u32 msr, u64 val);
};
extern const cpu_msr_ops *cpu_msr;
extern const cpu_msr_ops native_cpu_msr_ops;

inline int cpu_rdmsrl_safe(u32 msr, u64 *val) { return cpu_msr->read(msr, val); }
inline int cpu_wrmsrl_safe(u32 msr, u64 val) { return cpu_msr->write(msr, val); }
inline u64 cpu_rdmsrl(u32 msr)
{
	u64 v = 0;
	cpu_msr->read(msr, &v);
	return v;
}
inline void cpu_wrmsrl(u32 msr, u64 val) { cpu_msr->write(msr, val); }

// Read-modify-write of one bit: 1 when the register changed, 0 when it
// already held the value, negative when an access faulted.
int cpu_msr_set_bit(u32 msr, unsigned int bit);
int cpu_msr_clear_bit(u32 msr, unsigned int bit);
