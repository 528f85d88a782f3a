// FPU context management: the register save and restore forms, the
// context-switch halves, fork/exit/exec handling and kernel borrowing.
#include <asm/alternative.h>
#include <asm/cpufeature.h>
#include <asm/fpu/api.h>
#include <asm/extable.h>
#include <asm/fpu/internal.h>
#include <asm/fpu/xstate.h>
#include <asm/hw_irq.h>
#include <asm/ptrace.h>
#include <asm/thread_flags.h>
#include <korva/bug.h>
#include <korva/errno.h>
#include <korva/printk.h>
#include <korva/sched.h>
#include <korva/preempt.h>
#include <korva/smp.h>
#include <korva/string.h>

DEFINE_PER_CPU(fpu *, fpu_fpregs_owner_ctx);
DEFINE_PER_CPU(bool, in_kernel_fpu);


namespace {
constexpr u32 ALL_LO = 0xffffffffu, ALL_HI = 0xffffffffu;

// The forms are settled once at start-up. Whether XSAVE is used at all and
// whether the record is compacted (XSAVES) decide the layout, so they are
// patched jumps that already answer right before patching; XSAVEOPT only
// saves work over XSAVE and replaces it in place. The record is addressed
// through a register: a replacement moved from its own section would break
// a %rip-relative operand.
inline void xsave_all(xregs_state *x)
{
	if (static_cpu_has(X86_FEATURE_XSAVES))
		asm volatile("xsaves64 (%[x])" : "+m"(*x) : [x] "r"(x), "a"(ALL_LO), "d"(ALL_HI)
			     : "memory");
	else
		asm volatile(ALTERNATIVE("xsave64 (%[x])", "xsaveopt64 (%[x])", %c[opt])
			     : "+m"(*x)
			     : [x] "r"(x), "a"(ALL_LO), "d"(ALL_HI), [opt] "i"(X86_FEATURE_XSAVEOPT)
			     : "memory");
}

// Into a record that was not the last one loaded, where XSAVEOPT has
// nothing to skip.
inline void xsave_fresh(xregs_state *x)
{
	if (static_cpu_has(X86_FEATURE_XSAVES))
		asm volatile("xsaves64 (%[x])" : "+m"(*x) : [x] "r"(x), "a"(ALL_LO), "d"(ALL_HI)
			     : "memory");
	else
		asm volatile("xsave64 (%[x])" : "+m"(*x) : [x] "r"(x), "a"(ALL_LO), "d"(ALL_HI)
			     : "memory");
}

inline void xrstor_all(xregs_state *x)
{
	if (static_cpu_has(X86_FEATURE_XSAVES))
		asm volatile("xrstors64 (%[x])" ::"m"(*x), [x] "r"(x), "a"(ALL_LO), "d"(ALL_HI)
			     : "memory");
	else
		asm volatile("xrstor64 (%[x])" ::"m"(*x), [x] "r"(x), "a"(ALL_LO), "d"(ALL_HI)
			     : "memory");
}
} // namespace

void copy_fpregs_to_fpstate(fpu *fpu)
{
	if (static_cpu_has(X86_FEATURE_XSAVE))
		xsave_all(&fpu->state.xsave);
	else
		asm volatile("fxsave64 %0" : "=m"(fpu->state.fxsave)::"memory");
}

void copy_kernel_to_fpregs(union fpregs_state *fpstate)
{
	if (static_cpu_has(X86_FEATURE_XSAVE))
		xrstor_all(&fpstate->xsave);
	else
		asm volatile("fxrstor64 %0" ::"m"(fpstate->fxsave) : "memory");
}

void switch_fpu_prepare(fpu *old_fpu, int cpu)
{
	if (old_fpu->initialized) {
		copy_fpregs_to_fpstate(old_fpu);
		old_fpu->last_cpu = cpu;
	} else {
		old_fpu->last_cpu = FPU_NO_CPU;
	}
}

void switch_fpu_finish(fpu *new_fpu, int cpu)
{
	if (!new_fpu->initialized)
		return;
	if (!fpregs_state_valid(new_fpu, cpu))
		copy_kernel_to_fpregs(&new_fpu->state);
	this_cpu_write(fpu_fpregs_owner_ctx, new_fpu);
}

void fpu__initialize(fpu *fpu)
{
	if (fpu->initialized)
		return;
	fpstate_init(&fpu->state);
	fpu->initialized = 1;
}

void fpu__save(fpu *fpu)
{
	preempt_guard g;
	if (fpu->initialized)
		copy_fpregs_to_fpstate(fpu);
}

// One component of the current task's saved state, saved first so that
// the record is up to date; null while the task has no FPU state.
void *get_xsave_field_ptr(u64 xsave_state)
{
	fpu *fpu = current_fpu();
	if (!fpu->initialized)
		return nullptr;
	fpu__save(fpu);
	return get_xsave_addr(&fpu->state.xsave, xsave_state);
}

void fpu__restore(fpu *fpu)
{
	fpu__initialize(fpu);
	preempt_guard g;
	this_cpu_write(in_kernel_fpu, true);
	this_cpu_write(fpu_fpregs_owner_ctx, fpu);
	fpu->last_cpu = smp_processor_id();
	copy_kernel_to_fpregs(&fpu->state);
	this_cpu_write(in_kernel_fpu, false);
}

int fpu__copy(fpu *dst_fpu, fpu *src_fpu)
{
	dst_fpu->last_cpu = FPU_NO_CPU;
	if (!src_fpu->initialized)
		return 0;
	// Components the parent has in their initial state are not written:
	// zero them so that nothing stale is left in the child.
	memset(&dst_fpu->state, 0, fpu_kernel_xstate_size);
	preempt_guard g;
	if (static_cpu_has(X86_FEATURE_XSAVE))
		xsave_fresh(&dst_fpu->state.xsave);
	else
		asm volatile("fxsave64 %0" : "=m"(dst_fpu->state.fxsave)::"memory");
	return 0;
}

void fpu__drop(fpu *fpu)
{
	preempt_guard g;
	if (fpu == current_fpu() && fpu->initialized) {
		// A pending x87 exception raised by the wait is of no interest.
		asm volatile("1: fwait\n2:\n" _ASM_EXTABLE(1b, 2b));
		this_cpu_write(fpu_fpregs_owner_ctx, nullptr);
	}
	fpu->initialized = 0;
}

void fpu__clear(fpu *fpu)
{
	fpu__drop(fpu);
	preempt_guard g;
	fpu__initialize(fpu);
	this_cpu_write(fpu_fpregs_owner_ctx, fpu);
	fpu->last_cpu = smp_processor_id();
	copy_kernel_to_fpregs(&init_fpstate);
}

bool irq_fpu_usable(void)
{
	if (!in_interrupt())
		return true;
	pt_regs *regs = get_irq_regs();
	// An interrupt from user mode, or one while nobody borrows the registers.
	return (regs && (regs->cs & 3)) || !this_cpu_read(in_kernel_fpu);
}

void __kernel_fpu_begin(void)
{
	WARN_ON_ONCE(this_cpu_read(in_kernel_fpu));
	this_cpu_write(in_kernel_fpu, true);
	fpu *cur = current_fpu();
	if (cur && cur->initialized)
		copy_fpregs_to_fpstate(cur);
	else
		this_cpu_write(fpu_fpregs_owner_ctx, nullptr);
	// Whatever the owner left in the control registers (unmasked
	// exceptions, rounding) must not leak into kernel code.
	u32 mxcsr = MXCSR_DEFAULT;
	asm volatile("fninit\n\tldmxcsr %0" ::"m"(mxcsr) : "memory");
}

void __kernel_fpu_end(void)
{
	fpu *cur = current_fpu();
	if (cur && cur->initialized)
		copy_kernel_to_fpregs(&cur->state);
	WARN_ON_ONCE(!this_cpu_read(in_kernel_fpu));
	this_cpu_write(in_kernel_fpu, false);
}

void kernel_fpu_begin(void)
{
	preempt_disable();
	__kernel_fpu_begin();
}

void kernel_fpu_end(void)
{
	__kernel_fpu_end();
	preempt_enable();
}

void kernel_fpu_resched(void)
{
	WARN_ON_ONCE(!this_cpu_read(in_kernel_fpu));
	// A reschedule due at this depth: the count is 1 (this section) with
	// the request folded in, or the lazy request is pending.
	bool due = raw_cpu_read(__preempt_count) == 1 ||
		   (raw_cpu_read(__preempt_count) == PREEMPT_ENABLED + 1 &&
		    (current_thread_flags() & _TIF_NEED_RESCHED_LAZY));
	if (due) {
		kernel_fpu_end();
		kernel_fpu_begin();
	}
}

void fpu__prepare_read(fpu *fpu)
{
	if (fpu == current_fpu()) {
		fpu__save(fpu);
	} else if (!fpu->initialized) {
		fpstate_init(&fpu->state);
		fpu->initialized = 1;
	}
}

void fpu__prepare_write(fpu *fpu)
{
	if (fpu->initialized) {
		// No processor's registers count as a copy any more.
		fpu->last_cpu = FPU_NO_CPU;
	} else {
		fpstate_init(&fpu->state);
		fpu->initialized = 1;
	}
}

// The Pentium division erratum: 4195835 - (4195835 / 3145727) * 3145727 is
// 0 on a correct FPU.
void fpu__init_check_bugs(void)
{
	static const double x = 4195835.0, y = 3145727.0;
	int fdiv_bug = 0;
	kernel_fpu_begin();
	asm volatile("fninit\n\t"
		     "fldl %1\n\t"
		     "fdivl %2\n\t"
		     "fmull %2\n\t"
		     "fsubrl %1\n\t"
		     "fistpl %0\n\t"
		     "fwait\n\t"
		     "fninit"
		     : "=m"(fdiv_bug)
		     : "m"(x), "m"(y));
	kernel_fpu_end();
	if (fdiv_bug)
		pr_warn("Hmm, FPU with FDIV bug\n");
}

int arch_set_user_pkey_access(task_struct *, int pkey, unsigned long init_val)
{
	constexpr unsigned X86_FEATURE_OSPKE = 16 * 32 + 4;
	if (!boot_cpu_has(X86_FEATURE_OSPKE))
		return -EINVAL;
	WARN_ON_ONCE(pkey >= 16);
	u32 new_bits = (init_val & 3) << (2 * pkey);
	u32 pkru;
	asm volatile("rdpkru" : "=a"(pkru) : "c"(0) : "rdx");
	pkru = (pkru & ~(3u << (2 * pkey))) | new_bits;
	asm volatile("wrpkru" ::"a"(pkru), "c"(0), "d"(0));
	return 0;
}
