// The register-array accessors, the per-CPU result arrays and the MSR trace
// events.
#include <asm/msr.h>
#include <korva/bug.h>
#include <korva/cpumask.h>
#include <korva/percpu_alloc.h>

tracepoint __tracepoint_read_msr = {"read_msr", {}};
tracepoint __tracepoint_write_msr = {"write_msr", {}};
tracepoint __tracepoint_rdpmc = {"rdpmc", {}};

// Probes take (data, msr, val, failed), printed as "%x, value %llx%s" with
// " #GP" for a failed access.
void do_trace_read_msr(unsigned int msr_no, u64 val, int failed)
{
	trace_call_probes(__tracepoint_read_msr, msr_no, val, failed);
}
void do_trace_write_msr(unsigned int msr_no, u64 val, int failed)
{
	trace_call_probes(__tracepoint_write_msr, msr_no, val, failed);
}
void do_trace_rdpmc(unsigned int counter, u64 val, int failed)
{
	trace_call_probes(__tracepoint_rdpmc, counter, val, failed);
}

// The EBP slot travels in a scratch register: the frame pointer stays ours.
static int msr_safe_regs(u32 regs[8], bool write)
{
	u32 eax = regs[0], ecx = regs[1], edx = regs[2], ebx = regs[3], esi = regs[6], edi = regs[7];
	register u64 ebp asm("r12") = regs[5];
	int err;
	if (write)
		asm volatile("xchgq %%r12, %%rbp\n1: wrmsr\n\txorl %k[err], %k[err]\n2:\n\txchgq %%r12, %%rbp\n"
			     ".pushsection .fixup,\"ax?\"\n3: movl %[fault], %k[err]\n\tjmp 2b\n.popsection\n"
			     _ASM_EXTABLE(1b, 3b)
			     : [err] "=&r"(err), "+a"(eax), "+c"(ecx), "+d"(edx), "+b"(ebx), "+S"(esi), "+D"(edi),
			       "+r"(ebp)
			     : [fault] "i"(-EIO)
			     : "memory");
	else
		asm volatile("xchgq %%r12, %%rbp\n1: rdmsr\n\txorl %k[err], %k[err]\n2:\n\txchgq %%r12, %%rbp\n"
			     ".pushsection .fixup,\"ax?\"\n3: movl %[fault], %k[err]\n\tjmp 2b\n.popsection\n"
			     _ASM_EXTABLE(1b, 3b)
			     : [err] "=&r"(err), "+a"(eax), "+c"(ecx), "+d"(edx), "+b"(ebx), "+S"(esi), "+D"(edi),
			       "+r"(ebp)
			     : [fault] "i"(-EIO)
			     : "memory");
	regs[0] = eax;
	regs[1] = ecx;
	regs[2] = edx;
	regs[3] = ebx;
	regs[5] = static_cast<u32>(ebp);
	regs[6] = esi;
	regs[7] = edi;
	return err;
}

int rdmsr_safe_regs(u32 regs[8]) { return msr_safe_regs(regs, false); }
int wrmsr_safe_regs(u32 regs[8]) { return msr_safe_regs(regs, true); }

msr *msrs_alloc(void)
{
	msr *msrs = alloc_percpu<msr>();
	if (!msrs) {
		WARN(1, "%s: error allocating msrs\n", "msrs_alloc");
		return nullptr;
	}
	return msrs;
}

void msrs_free(msr *msrs) { free_percpu(msrs); }
