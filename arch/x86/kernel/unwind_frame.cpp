// The frame-pointer unwinder. Every frame it moves to must lie wholly on a
// known stack and above the previous one on the same stack, so a corrupt
// chain ends the walk instead of faulting in the printer that called it.
#include <asm/ptrace.h>
#include <asm/thread_struct.h>
#include <asm/unwind.h>
#include <korva/extable.h>
#include <korva/printk.h>
#include <korva/sched.h>
#include <korva/string.h>

// Absent from host programs, which have no entry code.
extern char __entry_text_start[] __attribute__((weak));
extern char __entry_text_end[] __attribute__((weak));

namespace {
constexpr size_t FRAME_HEADER_SIZE = 2 * sizeof(long);

bool in_entry_code(unsigned long ip)
{
	return ip >= reinterpret_cast<unsigned long>(__entry_text_start) &&
	       ip < reinterpret_cast<unsigned long>(__entry_text_end);
}

// A frame pointer with bit 0 set stands for the register frame below it.
pt_regs *decode_frame_pointer(unsigned long *bp)
{
	auto v = reinterpret_cast<unsigned long>(bp);
	if (!(v & 1) || v == 1)
		return nullptr;
	return reinterpret_cast<pt_regs *>(v - 1);
}

unsigned long *last_frame(const unwind_state *state)
{
	return reinterpret_cast<unsigned long *>(task_pt_regs(state->task)) - 2;
}

// Two frames the start of a task may leave below its register frame, each
// matching a stack the starting code realigned.
bool is_last_task_frame(const unwind_state *state)
{
	unsigned long *last = last_frame(state);
	unsigned long *bp = state->bp;
	if (!bp || state->regs)
		return false;
	if (bp == last)
		return true;
	if (bp == last - 1 && bp[1] == last[1])
		return true;
	if (bp == last - 3 && bp[0] == bp[2] && bp[1] == bp[4])
		return true;
	return false;
}

void unwind_dump(unwind_state *state)
{
	static bool dumped_before;
	if (dumped_before)
		return;
	dumped_before = true;

	printk_deferred("unwind stack type:%d next_sp:%p mask:0x%lx graph_idx:%d\n",
			state->stack_info.type, state->stack_info.next_sp, state->stack_mask,
			state->graph_idx);
	stack_info info;
	unsigned long visit_mask = 0;
	bool zero = false;
	for (unsigned long *sp = state->orig_sp; sp;
	     sp = reinterpret_cast<unsigned long *>(
		     (reinterpret_cast<unsigned long>(info.next_sp) + 7) & ~7ul)) {
		if (get_stack_info(sp, state->task, &info, &visit_mask))
			break;
		for (; sp < info.end; sp++) {
			unsigned long word = READ_ONCE(*sp);
			bool prev_zero = zero;
			zero = word == 0;
			if (zero) {
				if (!prev_zero)
					printk_deferred("%p: %0*x ...\n", sp, 16, 0);
				continue;
			}
			printk_deferred("%p: %0*lx (%pB)\n", sp, 16, word,
					reinterpret_cast<void *>(word));
		}
	}
}

bool update_stack_state(unwind_state *state, unsigned long *next_bp)
{
	stack_info *info = &state->stack_info;
	stack_type prev_type = info->type;
	unsigned long prev_frame_end = 0;
	if (state->regs)
		prev_frame_end = reinterpret_cast<unsigned long>(state->regs) + sizeof(pt_regs);
	else if (state->bp)
		prev_frame_end = reinterpret_cast<unsigned long>(state->bp) + FRAME_HEADER_SIZE;

	pt_regs *regs = decode_frame_pointer(next_bp);
	unsigned long *frame;
	size_t len;
	if (regs) {
		frame = reinterpret_cast<unsigned long *>(regs);
		len = sizeof(pt_regs);
		state->got_irq = true;
	} else {
		frame = next_bp;
		len = FRAME_HEADER_SIZE;
	}

	// The frame may have been pushed on the stack this one was entered from.
	while (!on_stack(info, frame, len))
		if (get_stack_info(info->next_sp, state->task, info, &state->stack_mask))
			return false;

	// Frames only go up; one that overlaps or lies below the last is bogus.
	if (info->type == prev_type && prev_frame_end &&
	    reinterpret_cast<unsigned long>(frame) < prev_frame_end)
		return false;

	if (regs) {
		state->regs = regs;
		state->bp = nullptr;
	} else {
		state->bp = next_bp;
		state->regs = nullptr;
	}
	if (state->regs && user_mode(state->regs))
		state->ip = 0;
	else
		// INTERIM (docs/interim.md): no function-graph tracer replaces
		// return addresses yet.
		state->ip = READ_ONCE(*unwind_get_return_address_ptr(state));
	if (!state->orig_sp)
		state->orig_sp = frame;
	return true;
}
} // namespace

pt_regs *task_pt_regs(const task_struct *task)
{
	return reinterpret_cast<pt_regs *>(static_cast<char *>(task->stack) + TASK_STACK_SIZE) - 1;
}

unsigned long *unwind_get_return_address_ptr(unwind_state *state)
{
	if (unwind_done(state))
		return nullptr;
	if (state->regs)
		return &state->regs->ip;
	return state->bp ? state->bp + 1 : nullptr;
}

unsigned long unwind_get_return_address(unwind_state *state)
{
	if (unwind_done(state))
		return 0;
	return __kernel_text_address(state->ip) ? state->ip : 0;
}

bool unwind_next_frame(unwind_state *state)
{
	if (unwind_done(state))
		return false;
	if (state->regs && user_mode(state->regs))
		goto the_end;

	if (is_last_task_frame(state)) {
		pt_regs *regs = task_pt_regs(state->task);
		// Kernel threads end here: their register frame holds nothing.
		if (!user_mode(regs))
			goto the_end;
		// The system-call frame of a user task, which no frame pointer
		// encodes.
		state->regs = regs;
		state->bp = nullptr;
		state->ip = 0;
		return true;
	}

	{
		unsigned long *next_bp;
		if (state->next_bp) {
			next_bp = state->next_bp;
			state->next_bp = nullptr;
		} else if (state->regs) {
			next_bp = reinterpret_cast<unsigned long *>(state->regs->bp);
		} else {
			next_bp = reinterpret_cast<unsigned long *>(READ_ONCE(*state->bp));
		}
		if (update_stack_state(state, next_bp))
			return true;

		state->error = true;
		// Another task may run and rewrite its stack under us.
		if (state->task != current)
			goto the_end;
		// Entry code may be interrupted before it has set up its frame.
		if (state->got_irq && in_entry_code(state->ip))
			goto the_end;
		if (state->regs &&
		    state->regs->sp >= reinterpret_cast<unsigned long>(last_frame(state) - 1) &&
		    state->regs->sp < reinterpret_cast<unsigned long>(task_pt_regs(state->task)))
			goto the_end;

		if (state->regs)
			printk_deferred_once(KERN_WARNING "WARNING: kernel stack regs at %p in %s:%d has bad 'bp' value %p\n",
					     state->regs, state->task->comm, state->task->pid, next_bp);
		else
			printk_deferred_once(KERN_WARNING "WARNING: kernel stack frame pointer at %p in %s:%d has bad value %p\n",
					     state->bp, state->task->comm, state->task->pid, next_bp);
		unwind_dump(state);
	}
the_end:
	state->stack_info.type = STACK_TYPE_UNKNOWN;
	return false;
}

void __unwind_start(unwind_state *state, task_struct *task, pt_regs *regs,
		    unsigned long *first_frame)
{
	memset(state, 0, sizeof(*state));
	state->task = task;
	state->got_irq = regs != nullptr;

	// A user frame has no kernel stack below it to walk.
	if (regs && user_mode(regs)) {
		state->stack_info.type = STACK_TYPE_UNKNOWN;
		return;
	}

	unsigned long *bp;
	if (regs)
		bp = reinterpret_cast<unsigned long *>(regs->bp);
	else if (task == current)
		bp = static_cast<unsigned long *>(__builtin_frame_address(0));
	else
		bp = reinterpret_cast<unsigned long *>(
			reinterpret_cast<inactive_task_frame *>(task->thread.sp)->bp);

	if (!first_frame) {
		if (regs)
			first_frame = reinterpret_cast<unsigned long *>(regs->sp);
		else if (task == current)
			first_frame = bp;
		else
			first_frame = reinterpret_cast<unsigned long *>(task->thread.sp);
	}

	// A call through a null function pointer: the caller's return address
	// is the word at sp, with no frame of the callee above it.
	if (regs && regs->ip == 0 && reinterpret_cast<unsigned long *>(regs->sp) >= first_frame) {
		state->next_bp = bp;
		bp = reinterpret_cast<unsigned long *>(regs->sp) - 1;
	}

	get_stack_info(bp, task, &state->stack_info, &state->stack_mask);
	if (!update_stack_state(state, bp)) {
		state->error = true;
		state->stack_info.type = STACK_TYPE_UNKNOWN;
		return;
	}

	while (!unwind_done(state)) {
		auto *frame = state->regs ? reinterpret_cast<unsigned long *>(state->regs) : state->bp;
		if (on_stack(&state->stack_info, first_frame, sizeof(long)) &&
		    (state->next_bp || frame >= first_frame))
			break;
		unwind_next_frame(state);
	}
}
