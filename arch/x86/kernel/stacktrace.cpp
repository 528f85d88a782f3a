// Stack-trace capture for tracing, lock debugging and process files:
// return addresses from the frame-pointer unwinder into a caller's buffer.
#include <asm/stacktrace.h>
#include <asm/uaccess.h>
#include <asm/unwind.h>
#include <korva/sched.h>
#include <korva/stacktrace.h>
#include <korva/task_interim.h>
#include <korva/task_stack.h>

namespace {
constexpr unsigned long USER_LIMIT = 0x7ffffffff000ul;

// -1 once the buffer is full.
int save_stack_address(stack_trace *trace, unsigned long addr, bool nosched)
{
	if (nosched && in_sched_functions(addr))
		return 0;
	if (trace->skip > 0) {
		trace->skip--;
		return 0;
	}
	if (trace->nr_entries >= trace->max_entries)
		return -1;
	trace->entries[trace->nr_entries++] = addr;
	return 0;
}

void end_trace(stack_trace *trace)
{
	if (trace->nr_entries < trace->max_entries)
		trace->entries[trace->nr_entries++] = ~0ul;
}

noinline void __save_stack_trace(stack_trace *trace, task_struct *task, pt_regs *regs,
				   bool nosched)
{
	if (regs && save_stack_address(trace, regs->ip, nosched))
		return;
	unwind_state state;
	for (__unwind_start(&state, task, regs, nullptr); !unwind_done(&state);
	     unwind_next_frame(&state)) {
		unsigned long addr = unwind_get_return_address(&state);
		if (!addr || save_stack_address(trace, addr, nosched))
			break;
	}
	end_trace(trace);
}

struct stack_frame_user {
	unsigned long next_fp;
	unsigned long ret_addr;
};

bool copy_stack_frame(unsigned long fp, stack_frame_user *frame)
{
	if (fp >= USER_LIMIT || USER_LIMIT - fp < sizeof(*frame))
		return false;
	pagefault_disable();
	bool ok = raw_copy_from_user(frame, fp, sizeof(*frame)) == 0;
	pagefault_enable();
	return ok;
}
} // namespace

void save_stack_trace(stack_trace *trace) { __save_stack_trace(trace, current, nullptr, false); }

void save_stack_trace_regs(pt_regs *regs, stack_trace *trace)
{
	__save_stack_trace(trace, current, regs, false);
}

void save_stack_trace_tsk(task_struct *task, stack_trace *trace)
{
	if (!try_get_task_stack(task))
		return;
	__save_stack_trace(trace, task, nullptr, true);
	put_task_stack(task);
}

int save_stack_trace_tsk_reliable(task_struct *task, stack_trace *trace)
{
	if (!try_get_task_stack(task))
		return 0; // no stack: reliably empty
	int ret = -22;
	unwind_state state;
	for (__unwind_start(&state, task, nullptr, nullptr);
	     !unwind_done(&state) && !unwind_error(&state); unwind_next_frame(&state)) {
		if (pt_regs *regs = state.regs) {
			// The walk reached user mode: the whole kernel part is known.
			if (user_mode(regs)) {
				ret = 0;
				goto out;
			}
			// An interrupt or exception inside the kernel: the
			// interrupted function may not have set up its frame.
			goto fail;
		}
		unsigned long addr = unwind_get_return_address(&state);
		if (!addr || save_stack_address(trace, addr, false))
			goto fail;
	}
	if (unwind_error(&state))
		goto fail;
	// Only kernel threads and idle tasks end without a user frame.
	if (task->flags & (PF_KTHREAD | PF_IDLE))
		ret = 0;
	if (ret)
		goto fail;
out:
	end_trace(trace);
	put_task_stack(task);
	return 0;
fail:
	put_task_stack(task);
	return -22;
}

void save_stack_trace_user(stack_trace *trace)
{
	const pt_regs *regs = task_pt_regs(current);
	// Only a task that entered from user mode has a user stack to follow.
	if (user_mode(regs)) {
		if (trace->nr_entries < trace->max_entries)
			trace->entries[trace->nr_entries++] = regs->ip;
		unsigned long fp = regs->bp;
		while (trace->nr_entries < trace->max_entries) {
			stack_frame_user frame = {0, 0};
			if (!copy_stack_frame(fp, &frame))
				break;
			if (fp < regs->sp)
				break;
			if (frame.ret_addr)
				trace->entries[trace->nr_entries++] = frame.ret_addr;
			if (fp == frame.next_fp)
				break;
			fp = frame.next_fp;
		}
	}
	end_trace(trace);
}
