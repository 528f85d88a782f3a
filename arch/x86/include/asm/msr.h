#pragma once
// Model-specific register access: fault-tolerant accessors on this CPU,
// bit operations that report a change, and access on other CPUs.
#include <asm/cpu_regs.h>
#include <asm/extable.h>
#include <asm/processor.h>
#include <korva/completion.h>
#include <korva/errno.h>
#include <korva/tracepoint.h>

union msr {
	struct {
		u32 l;
		u32 h;
	};
	u64 q;
};
static_assert(sizeof(msr) == 8);

struct msr_info {
	u32 msr_no;
	msr reg;
	msr *msrs;
	int err;
};

struct msr_regs_info {
	u32 *regs;
	int err;
};

// The sleeping safe read: the record lives in the caller's frame.
struct msr_info_completion {
	msr_info msr;
	completion done;
};

// The three MSR trace events; a probe makes the accessors report to it.
extern tracepoint __tracepoint_read_msr, __tracepoint_write_msr, __tracepoint_rdpmc;
void do_trace_read_msr(unsigned int msr, u64 val, int failed);
void do_trace_write_msr(unsigned int msr, u64 val, int failed);
void do_trace_rdpmc(unsigned int counter, u64 val, int failed);
inline bool msr_tracepoint_active(const tracepoint &tp) { return tp.funcs[0].func != nullptr; }

#ifdef KORVA_HOST
// Host programs reach a model of the processor through the register table
// (asm/cpu_regs.h) that tests install; nothing is traced there.
inline u64 native_read_msr(u32 msr_no) { return cpu_regs.rdmsr(msr_no); }
inline void native_write_msr(u32 msr_no, u64 val) { cpu_regs.wrmsr(msr_no, val); }
inline u64 native_read_msr_safe(u32 msr_no, int *err)
{
	u64 val;
	*err = cpu_regs.rdmsr_safe(msr_no, &val);
	return val;
}
inline int native_write_msr_safe(u32 msr_no, u64 val) { return cpu_regs.wrmsr_safe(msr_no, val); }
#else
inline u64 native_read_msr(u32 msr_no)
{
	u64 val = rdmsr(msr_no);
	if (msr_tracepoint_active(__tracepoint_read_msr))
		do_trace_read_msr(msr_no, val, 0);
	return val;
}

inline void native_write_msr(u32 msr_no, u64 val)
{
	wrmsr(msr_no, val);
	if (msr_tracepoint_active(__tracepoint_write_msr))
		do_trace_write_msr(msr_no, val, 0);
}

// A register the processor lacks reads as 0 and gives -EIO.
inline u64 native_read_msr_safe(u32 msr_no, int *err)
{
	u32 lo, hi;
	asm volatile("1: rdmsr\n\txorl %k[err], %k[err]\n2:\n"
		     ".pushsection .fixup,\"ax?\"\n"
		     "3: movl %[fault], %k[err]\n\txorl %%eax, %%eax\n\txorl %%edx, %%edx\n\tjmp 2b\n"
		     ".popsection\n" _ASM_EXTABLE(1b, 3b)
		     : [err] "=r"(*err), "=a"(lo), "=d"(hi)
		     : "c"(msr_no), [fault] "i"(-EIO));
	u64 val = lo | (static_cast<u64>(hi) << 32);
	if (msr_tracepoint_active(__tracepoint_read_msr))
		do_trace_read_msr(msr_no, val, *err);
	return val;
}

inline int native_write_msr_safe(u32 msr_no, u64 val)
{
	int err;
	asm volatile("1: wrmsr\n\txorl %k[err], %k[err]\n2:\n"
		     ".pushsection .fixup,\"ax?\"\n"
		     "3: movl %[fault], %k[err]\n\tjmp 2b\n"
		     ".popsection\n" _ASM_EXTABLE(1b, 3b)
		     : [err] "=r"(err)
		     : "c"(msr_no), "a"(static_cast<u32>(val)), "d"(static_cast<u32>(val >> 32)), [fault] "i"(-EIO)
		     : "memory");
	if (msr_tracepoint_active(__tracepoint_write_msr))
		do_trace_write_msr(msr_no, val, err);
	return err;
}

#endif

inline int rdmsrl_safe(u32 msr_no, u64 *val)
{
	int err;
	*val = native_read_msr_safe(msr_no, &err);
	return err;
}
inline int wrmsrl_safe(u32 msr_no, u64 val) { return native_write_msr_safe(msr_no, val); }

inline u64 native_read_pmc(int counter)
{
	u32 lo, hi;
	asm volatile("rdpmc" : "=a"(lo), "=d"(hi) : "c"(counter));
	u64 val = lo | (static_cast<u64>(hi) << 32);
	if (msr_tracepoint_active(__tracepoint_rdpmc))
		do_trace_rdpmc(static_cast<unsigned int>(counter), val, 0);
	return val;
}

// Register-array access: EAX, ECX, EDX, EBX, ESP (unused), EBP, ESI, EDI.
int rdmsr_safe_regs(u32 regs[8]);
int wrmsr_safe_regs(u32 regs[8]);

// Read-modify-write of one bit through the given safe accessors: -EINVAL
// for a bit above 63, the access error, 0 when the bit already had the
// value (nothing written), 1 after a change.
template <typename Rd, typename Wr> int msr_flip_bit(Rd rd, Wr wr, u32 msr_no, u8 bit, bool set)
{
	if (bit > 63)
		return -EINVAL;
	u64 v;
	int err = rd(msr_no, &v);
	if (err)
		return err;
	u64 n = set ? (v | (1ull << bit)) : (v & ~(1ull << bit));
	if (n == v)
		return 0;
	err = wr(msr_no, n);
	return err ? err : 1;
}

int msr_read(u32 msr_no, msr *m);
int msr_write(u32 msr_no, const msr *m);
// -EINVAL for bit > 63, the access error, 0 when the bit already had the
// value (nothing written), 1 after a change.
int msr_set_bit(u32 msr_no, u8 bit);
int msr_clear_bit(u32 msr_no, u8 bit);

msr *msrs_alloc(void);
void msrs_free(msr *msrs);

struct cpumask;
int rdmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h);
int wrmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h);
int rdmsrl_on_cpu(unsigned int cpu, u32 msr_no, u64 *q);
int wrmsrl_on_cpu(unsigned int cpu, u32 msr_no, u64 q);
void rdmsr_on_cpus(const cpumask *mask, u32 msr_no, msr *msrs);
void wrmsr_on_cpus(const cpumask *mask, u32 msr_no, msr *msrs);
int rdmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h);
int wrmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h);
int rdmsrl_safe_on_cpu(unsigned int cpu, u32 msr_no, u64 *q);
int wrmsrl_safe_on_cpu(unsigned int cpu, u32 msr_no, u64 q);
int rdmsr_safe_regs_on_cpu(unsigned int cpu, u32 regs[8]);
int wrmsr_safe_regs_on_cpu(unsigned int cpu, u32 regs[8]);
