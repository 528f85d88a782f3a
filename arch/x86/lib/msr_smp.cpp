// MSR access on a chosen CPU or a set of CPUs, through cross-calls.
#include <asm/msr.h>
#include <korva/completion.h>
#include <korva/percpu.h>
#include <korva/preempt.h>
#include <korva/smp.h>
#include <korva/smp_call.h>
#include <korva/string.h>

namespace {

void __rdmsr_on_cpu(void *info)
{
	auto *rv = static_cast<msr_info *>(info);
	msr *reg = rv->msrs ? this_cpu_ptr(rv->msrs) : &rv->reg;
	reg->q = native_read_msr(rv->msr_no);
}

void __wrmsr_on_cpu(void *info)
{
	auto *rv = static_cast<msr_info *>(info);
	msr *reg = rv->msrs ? this_cpu_ptr(rv->msrs) : &rv->reg;
	native_write_msr(rv->msr_no, reg->q);
}

// The target stores the value and the error, then wakes the caller.
void __rdmsr_safe_on_cpu(void *info)
{
	auto *rv = static_cast<msr_info_completion *>(info);
	rv->msr.err = rdmsrl_safe(rv->msr.msr_no, &rv->msr.reg.q);
	complete(&rv->done);
}

void __wrmsr_safe_on_cpu(void *info)
{
	auto *rv = static_cast<msr_info *>(info);
	rv->err = wrmsrl_safe(rv->msr_no, rv->reg.q);
}

void __rdmsr_safe_regs_on_cpu(void *info)
{
	auto *rv = static_cast<msr_regs_info *>(info);
	rv->err = rdmsr_safe_regs(rv->regs);
}

void __wrmsr_safe_regs_on_cpu(void *info)
{
	auto *rv = static_cast<msr_regs_info *>(info);
	rv->err = wrmsr_safe_regs(rv->regs);
}

void __rwmsr_on_cpus(const cpumask *mask, u32 msr_no, msr *msrs, smp_call_func_t body)
{
	msr_info rv;
	memset(&rv, 0, sizeof(rv));
	rv.msrs = msrs;
	rv.msr_no = msr_no;
	preempt_disable();
	if (cpumask_test_cpu(static_cast<unsigned int>(smp_processor_id()), mask))
		body(&rv);
	smp_call_function_many(mask, body, &rv, true);
	preempt_enable();
}

} // namespace

int rdmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h)
{
	msr_info rv;
	memset(&rv, 0, sizeof(rv));
	rv.msr_no = msr_no;
	int err = smp_call_function_single(static_cast<int>(cpu), __rdmsr_on_cpu, &rv, 1);
	*l = rv.reg.l;
	*h = rv.reg.h;
	return err;
}

int rdmsrl_on_cpu(unsigned int cpu, u32 msr_no, u64 *q)
{
	msr_info rv;
	memset(&rv, 0, sizeof(rv));
	rv.msr_no = msr_no;
	int err = smp_call_function_single(static_cast<int>(cpu), __rdmsr_on_cpu, &rv, 1);
	*q = rv.reg.q;
	return err;
}

int wrmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h)
{
	msr_info rv;
	memset(&rv, 0, sizeof(rv));
	rv.msr_no = msr_no;
	rv.reg.l = l;
	rv.reg.h = h;
	return smp_call_function_single(static_cast<int>(cpu), __wrmsr_on_cpu, &rv, 1);
}

int wrmsrl_on_cpu(unsigned int cpu, u32 msr_no, u64 q)
{
	msr_info rv;
	memset(&rv, 0, sizeof(rv));
	rv.msr_no = msr_no;
	rv.reg.q = q;
	return smp_call_function_single(static_cast<int>(cpu), __wrmsr_on_cpu, &rv, 1);
}

void rdmsr_on_cpus(const cpumask *mask, u32 msr_no, msr *msrs) { __rwmsr_on_cpus(mask, msr_no, msrs, __rdmsr_on_cpu); }
void wrmsr_on_cpus(const cpumask *mask, u32 msr_no, msr *msrs) { __rwmsr_on_cpus(mask, msr_no, msrs, __wrmsr_on_cpu); }

// The caller sleeps until the target has read: a missing register on a
// far CPU costs no spinning.
int rdmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h)
{
	msr_info_completion rv;
	call_single_data_t csd = {};
	memset(&rv, 0, sizeof(rv));
	init_completion(&rv.done);
	rv.msr.msr_no = msr_no;
	csd.func = __rdmsr_safe_on_cpu;
	csd.info = &rv;
	int err = smp_call_function_single_async(static_cast<int>(cpu), &csd);
	if (!err) {
		wait_for_completion(&rv.done);
		err = rv.msr.err;
	}
	*l = rv.msr.reg.l;
	*h = rv.msr.reg.h;
	return err;
}

int rdmsrl_safe_on_cpu(unsigned int cpu, u32 msr_no, u64 *q)
{
	u32 low, high;
	int err = rdmsr_safe_on_cpu(cpu, msr_no, &low, &high);
	*q = low | (static_cast<u64>(high) << 32);
	return err;
}

int wrmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h)
{
	msr_info rv;
	memset(&rv, 0, sizeof(rv));
	rv.msr_no = msr_no;
	rv.reg.l = l;
	rv.reg.h = h;
	int err = smp_call_function_single(static_cast<int>(cpu), __wrmsr_safe_on_cpu, &rv, 1);
	return err ? err : rv.err;
}

int wrmsrl_safe_on_cpu(unsigned int cpu, u32 msr_no, u64 q)
{
	return wrmsr_safe_on_cpu(cpu, msr_no, static_cast<u32>(q), static_cast<u32>(q >> 32));
}

static int msr_safe_regs_on_cpu(unsigned int cpu, u32 regs[8], smp_call_func_t body)
{
	// A call that never ran the access reports a fault.
	msr_regs_info rv = {regs, -EIO};
	int err = smp_call_function_single(static_cast<int>(cpu), body, &rv, 1);
	return err ? err : rv.err;
}

int rdmsr_safe_regs_on_cpu(unsigned int cpu, u32 regs[8]) { return msr_safe_regs_on_cpu(cpu, regs, __rdmsr_safe_regs_on_cpu); }
int wrmsr_safe_regs_on_cpu(unsigned int cpu, u32 regs[8]) { return msr_safe_regs_on_cpu(cpu, regs, __wrmsr_safe_regs_on_cpu); }
