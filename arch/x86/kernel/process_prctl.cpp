// Per-thread processor controls: the FS and GS bases (arch_prctl), the
// CPUID-faulting and time-stamp-counter modes, the speculation controls
// with the per-core record through which sibling threads share the
// store-bypass-disable state, and the inspection of a sleeping thread.
#include <asm/boot_layout.h>
#include <asm/bugs_runtime.h>
#include <asm/cpu_regs.h>
#include <asm/cpufeature.h>
#include <asm/stacktrace.h>
#include <asm/thread_struct.h>
#include <asm/ptrace.h>
#include <asm/smp.h>
#include <asm/thread_info.h>
#include <korva/errno.h>
#include <korva/irqflags.h>
#include <korva/preempt.h>
#include <korva/sched.h>
#include <korva/smp.h>
#include <korva/spinlock.h>
#include <korva/task_stack.h>
#include <korva/uaccess.h>

constexpr int ARCH_SET_GS = 0x1001, ARCH_SET_FS = 0x1002, ARCH_GET_FS = 0x1003, ARCH_GET_GS = 0x1004;
constexpr int ARCH_GET_CPUID = 0x1011, ARCH_SET_CPUID = 0x1012;
// The end of the 64-bit user address space; its last page is excluded.
constexpr unsigned long TASK_SIZE_MAX_BASE = 0x7ffffffff000ul;
constexpr u32 MSR_FS_BASE = 0xc0000100, MSR_KERNEL_GS_BASE = 0xc0000102, MSR_MISC_FEATURES_ENABLES = 0x140;

static DEFINE_PER_CPU(u64, msr_misc_features_shadow);

// The user GS selector is loaded with the kernel's GS base swapped out of
// the way: loading a selector may rewrite the active base.
static void load_gs_index(unsigned int selector)
{
	unsigned long flags;
	local_irq_save(flags);
	asm volatile("swapgs\n\tmovl %0, %%gs\n\tswapgs" ::"r"(selector) : "memory");
	local_irq_restore(flags);
}

long do_arch_prctl_64(task_struct *task, int option, unsigned long arg2)
{
	bool live = task == current;
	switch (option) {
	case ARCH_SET_GS:
	case ARCH_SET_FS: {
		if (arg2 >= TASK_SIZE_MAX_BASE)
			return -EPERM;
		preempt_disable();
		if (option == ARCH_SET_GS) {
			task->thread.gsindex = 0;
			task->thread.gsbase = arg2;
		} else {
			task->thread.fsindex = 0;
			task->thread.fsbase = arg2;
		}
		if (live) {
			// Below the bound every address is canonical, so the
			// writes cannot fault.
			if (option == ARCH_SET_GS) {
				load_gs_index(0);
				wrmsr(MSR_KERNEL_GS_BASE, arg2);
			} else {
				asm volatile("movl %0, %%fs" ::"r"(0) : "memory");
				wrmsr(MSR_FS_BASE, arg2);
			}
		}
		preempt_enable();
		return 0;
	}
	case ARCH_GET_FS:
	case ARCH_GET_GS: {
		unsigned long base;
		if (option == ARCH_GET_FS)
			base = live ? rdmsr(MSR_FS_BASE) : task->thread.fsbase;
		else
			base = live ? rdmsr(MSR_KERNEL_GS_BASE) : task->thread.gsbase;
		return put_user(base, user_ptr<unsigned long>::from_addr(arg2)) ? -EFAULT : 0;
	}
	default:
		return -EINVAL;
	}
}

static void set_cpuid_faulting(bool on)
{
	u64 msrval = this_cpu_read(msr_misc_features_shadow);
	msrval = on ? (msrval | 1) : (msrval & ~1ull);
	this_cpu_write(msr_misc_features_shadow, msrval);
	wrmsr(MSR_MISC_FEATURES_ENABLES, msrval);
}

static void disable_cpuid(void)
{
	preempt_disable();
	if (!test_and_set_bit(TIF_CPUID_FAULT, &current->thread_info.flags))
		set_cpuid_faulting(true);
	preempt_enable();
}

static void enable_cpuid(void)
{
	preempt_disable();
	if (test_and_clear_bit(TIF_CPUID_FAULT, &current->thread_info.flags))
		set_cpuid_faulting(false);
	preempt_enable();
}

long do_arch_prctl_common(task_struct *, int option, unsigned long cpuid_enabled)
{
	switch (option) {
	case ARCH_GET_CPUID:
		return !test_bit(TIF_CPUID_FAULT, &current->thread_info.flags);
	case ARCH_SET_CPUID:
		if (!boot_cpu_has(X86_FEATURE_CPUID_FAULT))
			return -ENODEV;
		if (cpuid_enabled)
			enable_cpuid();
		else
			disable_cpuid();
		return 0;
	default:
		return -EINVAL;
	}
}

void arch_setup_new_exec(void)
{
	if (test_bit(TIF_CPUID_FAULT, &current->thread_info.flags))
		enable_cpuid();
}

extern "C" long __x64_sys_arch_prctl(const pt_regs *regs)
{
	int option = static_cast<int>(regs->di);
	long ret = do_arch_prctl_64(current, option, regs->si);
	if (ret == -EINVAL)
		ret = do_arch_prctl_common(current, option, regs->si);
	return ret;
}

// 32-bit programs reach only the common options; their argument is a
// 32-bit value.
extern "C" long __ia32_compat_sys_arch_prctl(const pt_regs *regs)
{
	return do_arch_prctl_common(current, static_cast<int>(regs->bx), static_cast<u32>(regs->cx));
}

// ---------------------------------------------------------------------
// Store-bypass state shared by the threads of a core: the first thread of
// a core to come up owns the lock and the count.

struct ssb_state {
	struct ssb_state *shared_state;
	raw_spinlock_t lock;
	unsigned int disable_state;
	unsigned long local_state;
};
static DEFINE_PER_CPU(ssb_state, ssb_state);

void speculative_store_bypass_ht_init(void)
{
	struct ssb_state *st = this_cpu_ptr(&ssb_state);
	unsigned int this_cpu = static_cast<unsigned int>(smp_processor_id());
	st->local_state = 0;
	// A processor coming back keeps its link.
	if (st->shared_state)
		return;
	raw_spin_lock_init(&st->lock);
	unsigned int cpu;
	for_each_cpu(cpu, cpu_sibling_mask(static_cast<int>(this_cpu))) {
		if (cpu == this_cpu)
			continue;
		if (!per_cpu(ssb_state, cpu).shared_state)
			continue;
		st->shared_state = per_cpu(ssb_state, cpu).shared_state;
		return;
	}
	st->shared_state = st;
}

// ---------------------------------------------------------------------
// Time-stamp-counter mode: with the flag set, RDTSC in user mode faults
// (CR4.TSD). The flag and the register change together on this CPU.

constexpr int PR_TSC_ENABLE = 1, PR_TSC_SIGSEGV = 2;
constexpr unsigned long X86_CR4_TSD = 1ul << 2;

void disable_TSC(void)
{
	preempt_disable();
	if (!test_and_set_bit(TIF_TSC_FAULT, &current->thread_info.flags))
		cpu_regs.cr4_set_bits(X86_CR4_TSD);
	preempt_enable();
}

void enable_TSC(void)
{
	preempt_disable();
	if (test_and_clear_bit(TIF_TSC_FAULT, &current->thread_info.flags))
		cpu_regs.cr4_clear_bits(X86_CR4_TSD);
	preempt_enable();
}

int get_tsc_mode(unsigned long adr)
{
	unsigned int val = test_bit(TIF_TSC_FAULT, &current->thread_info.flags) ? PR_TSC_SIGSEGV
										  : PR_TSC_ENABLE;
	return put_user(val, user_ptr<unsigned int>::from_addr(adr)) ? -EFAULT : 0;
}

int set_tsc_mode(unsigned int val)
{
	if (val == PR_TSC_SIGSEGV)
		disable_TSC();
	else if (val == PR_TSC_ENABLE)
		enable_TSC();
	else
		return -EINVAL;
	return 0;
}

// ---------------------------------------------------------------------
// Speculation controls of the running task.

// The load-store configuration register is shared by the threads of a
// core: it keeps the disable bit while any of them wants it.
void amd_set_core_ssb_state(unsigned long tifn)
{
	u64 msr = x86_amd_ls_cfg_base;
	if (!boot_cpu_has(X86_FEATURE_ZEN)) {
		if (tifn & (1ul << TIF_SSB_DISABLE))
			msr |= x86_amd_ls_cfg_ssbd_mask;
		wrmsr(MSR_AMD64_LS_CFG, msr);
		return;
	}
	struct ssb_state *st = this_cpu_ptr(&ssb_state);
	if (tifn & (1ul << TIF_SSB_DISABLE)) {
		// Only this CPU touches its bit, with interrupts off.
		if (__test_and_set_bit(0, &st->local_state))
			return;
		raw_spin_lock(&st->shared_state->lock);
		if (!st->shared_state->disable_state)
			wrmsr(MSR_AMD64_LS_CFG, msr | x86_amd_ls_cfg_ssbd_mask);
		st->shared_state->disable_state++;
		raw_spin_unlock(&st->shared_state->lock);
	} else {
		if (!__test_and_clear_bit(0, &st->local_state))
			return;
		raw_spin_lock(&st->shared_state->lock);
		st->shared_state->disable_state--;
		if (!st->shared_state->disable_state)
			wrmsr(MSR_AMD64_LS_CFG, msr);
		raw_spin_unlock(&st->shared_state->lock);
	}
}

// ---------------------------------------------------------------------
// Inspecting a thread that is not running.

// Where a sleeping task waits: the first return address on its frame chain
// outside the scheduler, 0 for a running task or a chain that leaves the
// stack.
unsigned long get_wchan(task_struct *p)
{
	if (!p || p == current || READ_ONCE(p->state) == 0)
		return 0;
	if (!try_get_task_stack(p))
		return 0;
	unsigned long ret = 0;
	unsigned long bottom = reinterpret_cast<unsigned long>(p->stack);
	unsigned long top = bottom + THREAD_SIZE - 16;
	unsigned long sp = READ_ONCE(p->thread.sp);
	if (sp >= bottom && sp <= top) {
		unsigned long fp = READ_ONCE(reinterpret_cast<inactive_task_frame *>(sp)->bp);
		int count = 0;
		do {
			if (fp < bottom || fp > top)
				break;
			unsigned long ip = READ_ONCE(*reinterpret_cast<unsigned long *>(fp + 8));
			if (!in_sched_functions(ip)) {
				ret = ip;
				break;
			}
			fp = READ_ONCE(*reinterpret_cast<unsigned long *>(fp));
		} while (count++ < 16 && READ_ONCE(p->state) != 0);
	}
	put_task_stack(p);
	return ret;
}

unsigned long KSTK_ESP(task_struct *task) { return task_pt_regs(task)->sp; }
