// The processor-specific half of a task switch and of thread creation.
#include <asm/bugs_runtime.h>
#include <asm/entry.h>
#include <asm/boot_layout.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/fpu/internal.h>
#include <asm/io_bitmap.h>
#include <asm/ldt.h>
#include <asm/switch_to.h>
#include <korva/bug.h>
#include <korva/sched.h>
#include <korva/smp.h>
#include <korva/string.h>
#include <korva/errno.h>
#include <asm/stacktrace.h>
#include <asm/uaccess.h>

static_assert(sizeof(fork_frame) == 64 + 168);
constexpr unsigned long MSR_FS_BASE = 0xc0000100, MSR_KERNEL_GS_BASE = 0xc0000102;

// The switch proper: stack pointer out, stack pointer in. Everything the
// C++ code may clobber is caller-saved, so only the callee-saved registers
// and the flags are kept on the outgoing stack.
extern "C" __attribute__((naked)) task_struct *__switch_to_asm(task_struct *, task_struct *)
{
	asm volatile("pushq %%rbp\n\t"
		     "pushq %%rbx\n\t"
		     "pushq %%r12\n\t"
		     "pushq %%r13\n\t"
		     "pushq %%r14\n\t"
		     "pushq %%r15\n\t"
		     "pushfq\n\t"
		     "movq %%rsp, %c[sp](%%rdi)\n\t"
		     "movq %c[sp](%%rsi), %%rsp\n\t"
		     "popfq\n\t"
		     "popq %%r15\n\t"
		     "popq %%r14\n\t"
		     "popq %%r13\n\t"
		     "popq %%r12\n\t"
		     "popq %%rbx\n\t"
		     "popq %%rbp\n\t"
		     "jmp __switch_to\n\t" ::[sp] "i"(__builtin_offsetof(task_struct, thread.sp)));
}

extern "C" void schedule_tail(task_struct *prev);

// A kernel thread whose function returned exits with its result.
extern "C" __noreturn void kthread_return_exit(long code) { do_exit(code); }

// First code of a new task, reached by the switch's return: rbx holds the
// kernel thread's function and r12 its argument. Realigning the stack moves
// the thread function's frame a word below the task's last frame; the
// return address is copied into the word above, so that unwinders still
// know the frame for the last one.
extern "C" __attribute__((naked)) void ret_from_fork(void)
{
	asm volatile("movq %%rax, %%rdi\n\t"
		     "movq %%rsp, %%r13\n\t"
		     "andq $-16, %%rsp\n\t"
		     "call schedule_tail\n\t"
		     "testq %%rbx, %%rbx\n\t"
		     "jz 1f\n\t"
		     "movq %%r12, %%rdi\n\t"
		     "leaq 2f(%%rip), %%rax\n\t"
		     "movq %%rax, (%%rsp)\n\t"
		     "call *%%rbx\n\t"
		     "2: movq %%rax, %%rdi\n\t"
		     "call kthread_return_exit\n\t"
		     // A user thread returns through the system call's exit with the
		     // registers its creator left in the fork frame.
		     "1: movq %%r13, %%rsp\n\t"
		     "movq %%rsp, %%rdi\n\t"
		     "call syscall_return_slowpath\n\t"
		     "jmp swapgs_restore_regs_and_return_to_usermode\n\t" ::);
}

// The running task's FPU record, for kernel use of the FPU registers.
fpu *current_fpu(void) { return &current->thread.fpu; }

static inline unsigned short read_seg_fs()
{
	unsigned short s;
	asm volatile("mov %%fs, %0" : "=r"(s));
	return s;
}
static inline unsigned short read_seg_gs()
{
	unsigned short s;
	asm volatile("mov %%gs, %0" : "=r"(s));
	return s;
}
static inline unsigned short read_seg_es()
{
	unsigned short s;
	asm volatile("mov %%es, %0" : "=r"(s));
	return s;
}
static inline unsigned short read_seg_ds()
{
	unsigned short s;
	asm volatile("mov %%ds, %0" : "=r"(s));
	return s;
}

// The kernel's GS base must survive a selector load: swap to the user base
// around it, as the entry code does.
static void native_load_gs_index(unsigned short sel)
{
	asm volatile("swapgs\n\tmovl %k0, %%gs\n\tswapgs" ::"r"(sel) : "memory");
}

static void load_seg_fs(unsigned short prev_index, unsigned long prev_base, unsigned short next_index,
			unsigned long next_base)
{
	if (next_index > 3) {
		asm volatile("movl %k0, %%fs" ::"r"(next_index));
	} else if (!next_base) {
		if (prev_index | next_index | prev_base)
			asm volatile("movl %k0, %%fs" ::"r"(next_index));
	} else {
		if (next_index != prev_index)
			asm volatile("movl %k0, %%fs" ::"r"(next_index));
		wrmsr(MSR_FS_BASE, next_base);
	}
}

static void load_seg_gs(unsigned short prev_index, unsigned long prev_base, unsigned short next_index,
			unsigned long next_base)
{
	if (next_index > 3) {
		native_load_gs_index(next_index);
	} else if (!next_base) {
		if (prev_index | next_index | prev_base)
			native_load_gs_index(next_index);
	} else {
		if (next_index != prev_index)
			native_load_gs_index(next_index);
		wrmsr(MSR_KERNEL_GS_BASE, next_base);
	}
}

extern "C" task_struct *__switch_to(task_struct *prev_p, task_struct *next_p)
{
	thread_struct *prev = &prev_p->thread, *next = &next_p->thread;
	int cpu = smp_processor_id();

	switch_fpu_prepare(&prev->fpu, cpu);

	prev->fsindex = read_seg_fs();
	if (prev->fsindex)
		prev->fsbase = 0;
	prev->gsindex = read_seg_gs();
	if (prev->gsindex)
		prev->gsbase = 0;

	// The segment loads below read the new thread's TLS slots.
	load_TLS(next_p, cpu);

	prev->es = read_seg_es();
	if (next->es | prev->es)
		asm volatile("movl %k0, %%es" ::"r"(next->es));
	prev->ds = read_seg_ds();
	if (next->ds | prev->ds)
		asm volatile("movl %k0, %%ds" ::"r"(next->ds));

	load_seg_fs(prev->fsindex, prev->fsbase, next->fsindex, next->fsbase);
	load_seg_gs(prev->gsindex, prev->gsbase, next->gsindex, next->gsbase);

	switch_fpu_finish(&next->fpu, cpu);

	if ((prev_p->thread_info.flags | next_p->thread_info.flags) & (1ul << TIF_IO_BITMAP))
		switch_io_bitmap(prev_p, next_p);

	this_cpu_write(current_task, next_p);
	// Entries from user mode and SYSCALL land on the new task's stack.
	update_task_stack_top(reinterpret_cast<unsigned long>(next_p->stack) + THREAD_SIZE);
	if (unlikely((prev_p->thread_info.flags | next_p->thread_info.flags) & _TIF_SPEC_CTXSW))
		switch_to_speculation_ctrl(prev_p, next_p);
	return prev_p;
}

int copy_thread_tls(unsigned long clone_flags, unsigned long sp, unsigned long arg, task_struct *p,
		    unsigned long tls)
{
	char *top = static_cast<char *>(p->stack) + THREAD_SIZE;
	auto *ff = reinterpret_cast<fork_frame *>(top - sizeof(fork_frame));
	memset(ff, 0, sizeof(*ff));
	ff->frame.flags = 0x2;
	ff->frame.bp = 0;
	ff->frame.ret_addr = reinterpret_cast<unsigned long>(ret_from_fork);
	p->thread.sp = reinterpret_cast<unsigned long>(ff);
	// INTERIM (docs/interim.md): a child gets no I/O bitmap of its parent's.
	p->thread.io_bitmap_ptr = nullptr;
	p->thread.io_bitmap_max = 0;
	p->thread_info.flags &= ~(1ul << TIF_IO_BITMAP);

	p->thread.gsindex = read_seg_gs();
	p->thread.gsbase = p->thread.gsindex ? 0 : current->thread.gsbase;
	p->thread.fsindex = read_seg_fs();
	p->thread.fsbase = p->thread.fsindex ? 0 : current->thread.fsbase;
	p->thread.es = read_seg_es();
	p->thread.ds = read_seg_ds();
	for (auto &bp : p->thread.ptrace_bps)
		bp = nullptr;

	if (p->flags & PF_KTHREAD) {
		ff->frame.bx = sp;
		ff->frame.r12 = arg;
		return 0;
	}
	// A user thread resumes where its creator entered the kernel, with 0 as
	// the call's result and, if given, its own stack and thread pointer.
	ff->frame.bx = 0;
	ff->regs = *task_pt_regs(current);
	ff->regs.ax = 0;
	if (sp)
		ff->regs.sp = sp;
	if (clone_flags & CLONE_SETTLS) {
		if (tls >= TASK_SIZE_MAX)
			return -EPERM;
		p->thread.fsindex = 0;
		p->thread.fsbase = tls;
	}
	return 0;
}

// A kernel thread starts without FPU state of its own: the parent's
// registers are not live in its record, so nothing is copied into use.
int arch_dup_task_struct(task_struct *dst, task_struct *src)
{
	memcpy(dst, src, sizeof(*dst));
	dst->thread.fpu.initialized = 0;
	dst->thread.fpu.last_cpu = FPU_NO_CPU;
	return 0;
}

void exit_thread(task_struct *) {}
void release_thread(task_struct *) {}
