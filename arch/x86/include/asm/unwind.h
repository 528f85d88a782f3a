#pragma once
// The frame-pointer unwinder: walks the saved-frame-pointer chain of a task
// across its stacks, crossing entry register frames. The state lives on the
// caller's stack for one walk.
#include <asm/stacktrace.h>

struct unwind_state {
	struct stack_info stack_info;
	unsigned long stack_mask; // a bit per stack type already visited
	task_struct *task;
	int graph_idx;
	bool error;
	bool got_irq; // an interrupt frame was crossed
	unsigned long *bp, *orig_sp, ip;
	unsigned long *next_bp; // consumed by the next step
	pt_regs *regs;
};

// first_frame null starts at the stack pointer of regs, of the caller
// (current task) or of the switched-out task.
void __unwind_start(unwind_state *state, task_struct *task, pt_regs *regs,
		    unsigned long *first_frame);
bool unwind_next_frame(unwind_state *state);
unsigned long unwind_get_return_address(unwind_state *state);
unsigned long *unwind_get_return_address_ptr(unwind_state *state);

inline bool unwind_done(const unwind_state *state)
{
	return state->stack_info.type == STACK_TYPE_UNKNOWN;
}
inline bool unwind_error(const unwind_state *state) { return state->error; }
// The register frame the walk stands on, if any.
inline pt_regs *unwind_get_entry_regs(unwind_state *state)
{
	return unwind_done(state) ? nullptr : state->regs;
}
