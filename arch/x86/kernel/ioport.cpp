// ioperm and iopl: a thread's own I/O port bitmap, mirrored into this
// processor's task-state segment while the thread runs, and its I/O
// privilege level.
#include <asm/entry.h>
#include <asm/io_bitmap.h>
#include <asm/ptrace.h>
#include <korva/errno.h>
#include <korva/preempt.h>
#include <korva/sched.h>
#include <korva/slab.h>
#include <korva/string.h>

namespace {
constexpr int CAP_SYS_RAWIO = 17;
constexpr unsigned long X86_EFLAGS_IOPL = 0x3000;
} // namespace

long ksys_ioperm(unsigned long from, unsigned long num, int turn_on)
{
	if (!ioperm_range_ok(from, num))
		return -EINVAL;
	if (turn_on && !capable(CAP_SYS_RAWIO))
		return -EPERM;

	thread_struct *t = &current->thread;
	// The first use gets a bitmap that denies everything; it stays until
	// the thread exits.
	if (!t->io_bitmap_ptr) {
		auto *bitmap = static_cast<unsigned long *>(kmalloc(IO_BITMAP_BYTES, GFP_KERNEL));
		if (!bitmap)
			return -ENOMEM;
		memset(bitmap, 0xff, IO_BITMAP_BYTES);
		t->io_bitmap_ptr = bitmap;
		set_tsk_thread_flag(current, TIF_IO_BITMAP);
		// The segment limit always covers the bitmap here: nothing
		// shortens it behind our back.
	}

	// Bitmap, length and this processor's copy change together.
	preempt_disable();
	unsigned int bytes = io_bitmap_update(t->io_bitmap_ptr, from, num, turn_on);
	unsigned int copy = bytes > t->io_bitmap_max ? bytes : t->io_bitmap_max;
	// Copying the old length too clears a range that shrank.
	memcpy(this_cpu_ptr(&cpu_tss_rw)->io_bitmap, t->io_bitmap_ptr, copy);
	t->io_bitmap_max = bytes;
	preempt_enable();
	return 0;
}

long ksys_iopl(unsigned int level, pt_regs *regs)
{
	thread_struct *t = &current->thread;
	unsigned int old = static_cast<unsigned int>(t->iopl >> 12);
	if (level > 3)
		return -EINVAL;
	if (level > old && !capable(CAP_SYS_RAWIO))
		return -EPERM;
	regs->flags = (regs->flags & ~X86_EFLAGS_IOPL) | (static_cast<unsigned long>(level) << 12);
	t->iopl = static_cast<unsigned long>(level) << 12;
	return 0;
}

void switch_io_bitmap(task_struct *prev, task_struct *next)
{
	unsigned long *tss_bitmap = this_cpu_ptr(&cpu_tss_rw)->io_bitmap;
	thread_struct *p = &prev->thread, *n = &next->thread;
	if (test_tsk_thread_flag(next, TIF_IO_BITMAP)) {
		unsigned int max = p->io_bitmap_max > n->io_bitmap_max ? p->io_bitmap_max : n->io_bitmap_max;
		memcpy(tss_bitmap, n->io_bitmap_ptr, max);
	} else if (test_tsk_thread_flag(prev, TIF_IO_BITMAP)) {
		memset(tss_bitmap, 0xff, p->io_bitmap_max);
	}
}

extern "C" long __x64_sys_ioperm(const pt_regs *regs)
{
	return ksys_ioperm(regs->di, regs->si, static_cast<int>(regs->dx));
}
extern "C" long __ia32_sys_ioperm(const pt_regs *regs)
{
	return ksys_ioperm(static_cast<u32>(regs->bx), static_cast<u32>(regs->cx), static_cast<int>(regs->dx));
}
// The frame is the task's own user register state.
extern "C" long __x64_sys_iopl(const pt_regs *regs)
{
	return ksys_iopl(static_cast<unsigned int>(regs->di), const_cast<pt_regs *>(regs));
}
extern "C" long __ia32_sys_iopl(const pt_regs *regs)
{
	return ksys_iopl(static_cast<unsigned int>(regs->bx), const_cast<pt_regs *>(regs));
}
