// MSR bit operations, fault-tolerant and cross-CPU access, register-array
// access and the trace events, on the running processor.
#include <asm/msr.h>
#include <korva/cpumask.h>
#include <korva/ktest.h>
#include <korva/smp.h>

namespace {

constexpr u32 MSR_MISSING = 0x00badbad;
constexpr u32 MSR_TSC_AUX = 0xc0000103;

int reads, writes, failed_reads;
void count_read(void *, unsigned int, u64, int failed)
{
	reads++;
	failed_reads += failed != 0;
}
void count_write(void *, unsigned int, u64, int) { writes++; }

struct trace_guard {
	trace_guard()
	{
		reads = writes = failed_reads = 0;
		tracepoint_probe_register(&__tracepoint_read_msr, reinterpret_cast<void *>(count_read), nullptr);
		tracepoint_probe_register(&__tracepoint_write_msr, reinterpret_cast<void *>(count_write), nullptr);
	}
	~trace_guard()
	{
		tracepoint_probe_unregister(&__tracepoint_read_msr, reinterpret_cast<void *>(count_read), nullptr);
		tracepoint_probe_unregister(&__tracepoint_write_msr, reinterpret_cast<void *>(count_write), nullptr);
	}
};

bool have_tsc_aux() { return cpuid(0x80000001).edx & (1u << 27); }

} // namespace

KTEST(msr, missing_register_faults_safely)
{
	// Out-of-range bits are refused before any access.
	{
		trace_guard t;
		KEXPECT_EQ(msr_clear_bit(MSR_MISSING, 64), -EINVAL);
		KEXPECT_EQ(reads, 0);
	}
	u64 v = 1;
	// The emulator (TCG) reads unknown registers as 0 without a fault.
	if (!rdmsrl_safe(MSR_MISSING, &v))
		KTEST_SKIP("unknown registers do not fault here");
	trace_guard t;
	KEXPECT_EQ(rdmsrl_safe(MSR_MISSING, &v), -EIO);
	KEXPECT_EQ(v, 0u);
	KEXPECT_EQ(failed_reads, 1);
	msr m = {};
	m.q = 0x1234;
	KEXPECT_EQ(msr_read(MSR_MISSING, &m), -EIO);
	KEXPECT_EQ(m.q, 0x1234u); // unchanged on failure
	KEXPECT_EQ(msr_set_bit(MSR_MISSING, 3), -EIO);
	KEXPECT_EQ(writes, 0);
	u32 l = 7, h = 7;
	KEXPECT_EQ(rdmsr_safe_on_cpu(smp_processor_id(), MSR_MISSING, &l, &h), -EIO);
	KEXPECT_EQ(l, 0u);
	KEXPECT_EQ(h, 0u);
	KEXPECT_EQ(wrmsrl_safe_on_cpu(smp_processor_id(), MSR_MISSING, 1), -EIO);
	u32 regs[8] = {0, MSR_MISSING, 0, 0, 0, 0, 0, 0};
	KEXPECT_EQ(rdmsr_safe_regs(regs), -EIO);
	KEXPECT_EQ(rdmsr_safe_regs_on_cpu(smp_processor_id(), regs), -EIO);
}

KTEST(msr, set_and_clear_report_changes)
{
	if (!have_tsc_aux())
		KTEST_SKIP("no TSC_AUX register");
	u64 saved;
	KASSERT_EQ(rdmsrl_safe(MSR_TSC_AUX, &saved), 0);
	KASSERT_EQ(wrmsrl_safe(MSR_TSC_AUX, 0), 0);
	trace_guard t;
	KEXPECT_EQ(msr_set_bit(MSR_TSC_AUX, 5), 1);
	KEXPECT_EQ(writes, 1);
	KEXPECT_EQ(msr_set_bit(MSR_TSC_AUX, 5), 0); // already set: no write
	KEXPECT_EQ(writes, 1);
	u64 q = 0;
	KEXPECT_EQ(rdmsrl_on_cpu(smp_processor_id(), MSR_TSC_AUX, &q), 0);
	KEXPECT_EQ(q, 0x20u);
	KEXPECT_EQ(msr_clear_bit(MSR_TSC_AUX, 5), 1);
	KEXPECT_EQ(msr_clear_bit(MSR_TSC_AUX, 5), 0);
	KEXPECT_EQ(writes, 2);
	// Register-array form: ECX selects, EDX:EAX carry the value.
	u32 regs[8] = {0x11, MSR_TSC_AUX, 0, 0xaaaa, 0, 0x5555, 0x6666, 0x7777};
	KEXPECT_EQ(wrmsr_safe_regs(regs), 0);
	u32 back[8] = {0, MSR_TSC_AUX, 0, 0, 0, 0xbbbb, 0, 0};
	KEXPECT_EQ(rdmsr_safe_regs(back), 0);
	KEXPECT_EQ(back[0], 0x11u);
	KEXPECT_EQ(back[5], 0xbbbbu); // the EBP slot comes back as it went
	// Every CPU of the mask uses its own slot, the caller's included.
	msr *msrs = msrs_alloc();
	KASSERT_TRUE(msrs != nullptr);
	rdmsr_on_cpus(cpu_online_mask, MSR_TSC_AUX, msrs);
	KEXPECT_EQ(per_cpu_ptr(msrs, static_cast<unsigned int>(smp_processor_id()))->q, 0x11u);
	msrs_free(msrs);
	KEXPECT_EQ(wrmsrl_safe(MSR_TSC_AUX, saved), 0);
}

KTEST(msr, offline_cpu_is_refused)
{
	u32 l = 1, h = 1;
	KEXPECT_LT(rdmsr_on_cpu(nr_cpu_ids, MSR_TSC_AUX, &l, &h), 0);
	KEXPECT_EQ(l, 0u);
	u32 regs[8] = {};
	KEXPECT_LT(wrmsr_safe_regs_on_cpu(nr_cpu_ids, regs), 0);
	// The sleeping read: refused before it is queued, halves stored as 0.
	l = h = 1;
	KEXPECT_LT(rdmsr_safe_on_cpu(nr_cpu_ids, MSR_TSC_AUX, &l, &h), 0);
	KEXPECT_EQ(l, 0u);
	KEXPECT_EQ(h, 0u);
}

KTEST(msr, sleeping_read_on_every_cpu)
{
	if (!have_tsc_aux())
		KTEST_SKIP("no TSC_AUX register");
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		u32 l = 0, h = 0, l2 = 1, h2 = 1;
		KEXPECT_EQ(rdmsr_on_cpu(cpu, MSR_TSC_AUX, &l, &h), 0);
		KEXPECT_EQ(rdmsr_safe_on_cpu(cpu, MSR_TSC_AUX, &l2, &h2), 0);
		KEXPECT_EQ(l2, l);
		KEXPECT_EQ(h2, h);
	}
}
