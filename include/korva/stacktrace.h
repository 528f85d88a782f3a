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
