#pragma once
// Saved stack traces and their printing.
#include <korva/types.h>

struct stack_trace {
	unsigned int nr_entries, max_entries;
	unsigned long *entries;
	int skip;
};

// One line per entry: spaces + 1 blanks, then the address as a symbol.
void print_stack_trace(const stack_trace *trace, int spaces);
// The same into buf; returns the length all lines need, like snprintf.
int snprint_stack_trace(char *buf, size_t size, const stack_trace *trace, int spaces);

struct task_struct;
struct pt_regs;
// Capture into a caller-owned buffer; a trace with room left ends with
// ULONG_MAX, and skip drops that many leading entries.
void save_stack_trace(stack_trace *trace);
void save_stack_trace_regs(pt_regs *regs, stack_trace *trace);
void save_stack_trace_tsk(task_struct *task, stack_trace *trace);
// 0 only when every frame is known good; -22 otherwise.
int save_stack_trace_tsk_reliable(task_struct *task, stack_trace *trace);
void save_stack_trace_user(stack_trace *trace);
