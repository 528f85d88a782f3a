#pragma once
// Runs test code in ring 3 from a test case: the code comes back to the case
// when it takes a signal (an INT3 at its end, or a fault). The task's kernel
// stack for the run is a private one, so entries from user mode do not land
// on the frames of the case itself.
#include <asm/alternative.h>
#include <asm/entry.h>
#include <korva/types.h>

namespace user_mode {
struct trap_record {
	int sig, code;
	unsigned long addr, ip;
};
extern trap_record last_trap;

// Enters ring 3 at ip with the given code selector (0x33 or 0x23), stack
// pointer, RDI and RFLAGS (interrupts off by default); returns the signal
// that ended the run.
long run(unsigned long ip, unsigned long sp, unsigned long rdi, unsigned long cs,
	 unsigned long flags = 0x2);

// Calls fn(arg) in kernel mode as if for the user program: a signal sent
// to it ends the call; returns that signal, or 0.
long catch_signal(void (*fn)(void *), void *arg);

// Puts a handler into a (read-only) system-call table for one scope.
struct table_entry_scope {
	const sys_call_ptr_t *slot;
	sys_call_ptr_t saved;
	table_entry_scope(const sys_call_ptr_t *table, unsigned n, sys_call_ptr_t fn)
		: slot(&table[n]), saved(table[n])
	{
		text_poke(const_cast<sys_call_ptr_t *>(slot), &fn, sizeof(fn));
	}
	~table_entry_scope() { text_poke(const_cast<sys_call_ptr_t *>(slot), &saved, sizeof(saved)); }
	table_entry_scope(const table_entry_scope &) = delete;
	table_entry_scope &operator=(const table_entry_scope &) = delete;
};
} // namespace user_mode
