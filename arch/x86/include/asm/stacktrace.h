#pragma once
// Kernel stacks as the oops printer and the unwinder see them: which stack
// an address lies on, and where that stack was entered from.
#include <asm/ptrace.h>
#include <korva/types.h>

struct task_struct;

enum stack_type {
	STACK_TYPE_UNKNOWN,
	STACK_TYPE_TASK,
	STACK_TYPE_IRQ,
	STACK_TYPE_SOFTIRQ,
	STACK_TYPE_ENTRY,
	STACK_TYPE_EXCEPTION,
	STACK_TYPE_EXCEPTION_LAST = STACK_TYPE_EXCEPTION + 3,
};

struct stack_info {
	stack_type type;
	unsigned long *begin, *end; // end exclusive
	unsigned long *next_sp;     // where execution came from, or null
};

// 0, or -22 with info->type STACK_TYPE_UNKNOWN. With visit_mask, a stack
// type seen before is refused (a loop between stacks).
int get_stack_info(unsigned long *stack, task_struct *task, stack_info *info,
		   unsigned long *visit_mask);
const char *stack_type_name(stack_type type);
bool in_task_stack(unsigned long *stack, task_struct *task, stack_info *info);
bool in_entry_stack(unsigned long *stack, stack_info *info);

inline bool on_stack(const stack_info *info, const void *addr, size_t len)
{
	auto a = reinterpret_cast<unsigned long>(addr);
	auto begin = reinterpret_cast<unsigned long>(info->begin);
	auto end = reinterpret_cast<unsigned long>(info->end);
	return info->type != STACK_TYPE_UNKNOWN && a >= begin && a < end && a + len > a &&
	       a + len <= end;
}

inline bool user_mode(const pt_regs *regs) { return (regs->cs & 3) != 0; }

constexpr unsigned long TASK_STACK_SIZE = 16384;

// The user register frame at the top of a task's stack (for kernel threads
// the zeroed frame their creation leaves there).
pt_regs *task_pt_regs(const task_struct *task);

enum show_regs_mode { SHOW_REGS_SHORT, SHOW_REGS_USER, SHOW_REGS_ALL };
void __show_regs(pt_regs *regs, show_regs_mode mode);
void show_iret_regs(pt_regs *regs);
void show_trace_log_lvl(task_struct *task, pt_regs *regs, unsigned long *stack,
			const char *loglvl);

// What a full register dump reads from the processor besides the frame.
struct show_regs_hw {
	unsigned short ds, cs, es, fs, gs;
	unsigned long fsbase, gsbase, shadowgs;
	unsigned long cr0, cr2, cr3, cr4;
	unsigned long d0, d1, d2, d3, d6, d7;
	bool ospke;
	u32 pkru;
};
// Reads this processor's state; `all` false reads only the FS and kernel
// GS bases a user-mode dump shows.
void show_regs_read_hw(show_regs_hw *hw, bool all);
void show_ip(pt_regs *regs, const char *loglvl);
void show_opcodes(pt_regs *regs, const char *loglvl);
