// Fault-tolerant MSR accesses of the processor set-up code.
#include "cpu_msr.h"
#include <asm/extable.h>
#include <korva/errno.h>

namespace {

int native_read(u32 msr, u64 *val)
{
#ifdef KORVA_HOST
	(void)msr;
	*val = 0;
	return -EIO;
#else
	u32 lo = 0, hi = 0;
	int err;
	asm volatile("mov $-5, %[err]\n"
		     "1: rdmsr\n"
		     "xor %[err], %[err]\n"
		     "2:\n" _ASM_EXTABLE(1b, 2b)
		     : [err] "=&r"(err), "+a"(lo), "+d"(hi)
		     : "c"(msr));
	*val = err ? 0 : (lo | (static_cast<u64>(hi) << 32));
	return err;
#endif
}

int native_write(u32 msr, u64 val)
{
#ifdef KORVA_HOST
	(void)msr;
	(void)val;
	return -EIO;
#else
	int err;
	asm volatile("mov $-5, %[err]\n"
		     "1: wrmsr\n"
		     "xor %[err], %[err]\n"
		     "2:\n" _ASM_EXTABLE(1b, 2b)
		     : [err] "=&r"(err)
		     : "c"(msr), "a"(static_cast<u32>(val)), "d"(static_cast<u32>(val >> 32))
		     : "memory");
	return err;
#endif
}

int msr_change_bit(u32 msr, unsigned int bit, bool set)
{
	u64 v;
	int err = cpu_rdmsrl_safe(msr, &v);
	if (err)
		return err;
	u64 n = set ? (v | (1ull << bit)) : (v & ~(1ull << bit));
	if (n == v)
		return 0;
	err = cpu_wrmsrl_safe(msr, n);
	return err ? err : 1;
}

} // namespace

static_assert(EIO == 5, "the fault path loads -5");

const cpu_msr_ops native_cpu_msr_ops = {native_read, native_write};
const cpu_msr_ops *cpu_msr = &native_cpu_msr_ops;

int cpu_msr_set_bit(u32 msr, unsigned int bit) { return msr_change_bit(msr, bit, true); }
int cpu_msr_clear_bit(u32 msr, unsigned int bit) { return msr_change_bit(msr, bit, false); }
