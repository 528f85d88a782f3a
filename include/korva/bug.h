#pragma once
// Warnings and bug traps.
//
// In the kernel every site is a UD2 instruction described by an entry in the
// "__bug_table" section; the invalid-opcode handler finds the entry, prints
// the report and either continues after the trap (warnings) or goes on to
// the oops path (bugs). Keeping the report out of line leaves each site two
// bytes of code plus the entry.
//
// Host test builds have no trap handler: there the sites call the report
// functions directly.
#include <korva/compiler.h>
#include <korva/printk.h>
#include <korva/types.h>

struct pt_regs;

// One site. Both displacements are relative to the start of the entry.
struct bug_entry {
	s32 bug_addr_disp;
	s32 file_disp;
	u16 line;
	u16 flags;
};
static_assert(sizeof(bug_entry) == 12);
static_assert(__builtin_offsetof(bug_entry, file_disp) == 4);
static_assert(__builtin_offsetof(bug_entry, line) == 8);
static_assert(__builtin_offsetof(bug_entry, flags) == 10);

#define BUGFLAG_WARNING (1 << 0)
#define BUGFLAG_ONCE (1 << 1)
#define BUGFLAG_DONE (1 << 2)
#define BUGFLAG_TAINT(taint) ((taint) << 8)
#define BUG_GET_TAINT(bug) ((bug)->flags >> 8)

constexpr unsigned TAINT_WARN = 9;

enum bug_trap_type {
	BUG_TRAP_TYPE_NONE = 0,
	BUG_TRAP_TYPE_WARN = 1,
	BUG_TRAP_TYPE_BUG = 2,
};

#define CUT_HERE "------------[ cut here ]------------\n"

struct warn_args;

void __warn_printk(const char *fmt, ...) __printf(1, 2);
// Prints the WARNING report for a site (file may be null) and adds the taint.
void __warn(const char *file, int line, void *caller, unsigned taint, pt_regs *regs,
	    warn_args *args);

// The trap side: see lib/bug.cpp.
bug_trap_type report_bug(unsigned long bugaddr, pt_regs *regs);
bug_entry *find_bug(unsigned long bugaddr);
void generic_bug_clear_once(void);
int is_valid_bugaddr(unsigned long addr);

inline unsigned long bug_addr(const bug_entry *bug)
{
	return reinterpret_cast<unsigned long>(bug) + bug->bug_addr_disp;
}

// Table walks shared by the image's table and the host tests' tables.
bug_entry *bug_table_find(bug_entry *start, bug_entry *stop, unsigned long bugaddr);
void bug_table_clear_once(bug_entry *start, bug_entry *stop);
bug_trap_type report_bug_entry(bug_entry *bug, unsigned long bugaddr, pt_regs *regs);

#ifndef KORVA_HOST

#define _BUG_FLAGS(ins, flags)                                                                   \
	asm volatile("1:\t" ins "\n"                                                             \
		     ".pushsection __bug_table,\"aw?\"\n"                                        \
		     "2:\t.long 1b - 2b\n"                                                       \
		     "\t.long %c0 - 2b\n"                                                        \
		     "\t.word %c1\n"                                                             \
		     "\t.word %c2\n"                                                             \
		     "\t.org 2b + %c3\n"                                                         \
		     ".popsection"                                                               \
		     :                                                                           \
		     : "i"(__FILE__), "i"(__LINE__), "i"(flags), "i"(sizeof(bug_entry)))

#define BUG()                                                                                    \
	do {                                                                                     \
		_BUG_FLAGS("ud2", 0);                                                            \
		__builtin_unreachable();                                                         \
	} while (0)

#define __WARN_FLAGS(flags) _BUG_FLAGS("ud2", BUGFLAG_WARNING | (flags))

#else // KORVA_HOST

#define BUG() panic("kernel BUG at %s:%d!", __FILE__, __LINE__)
#define __WARN_FLAGS(flags)                                                                      \
	do {                                                                                     \
		static bool __host_warned;                                                       \
		if (!((flags) & BUGFLAG_ONCE) || !__host_warned) {                               \
			__host_warned = true;                                                    \
			__warn(__FILE__, __LINE__, nullptr, (flags) >> 8, nullptr, nullptr);    \
		}                                                                                \
	} while (0)

#endif

#define BUG_ON(cond)                                                                             \
	do {                                                                                     \
		if (unlikely(cond))                                                              \
			BUG();                                                                   \
	} while (0)

// A plain warning prints the banner itself; a warning with a message has
// __warn_printk print it with the message; a once-warning prints nothing
// before its trap.
#define __WARN()                                                                                 \
	do {                                                                                     \
		printk(KERN_WARNING CUT_HERE);                                                   \
		__WARN_FLAGS(BUGFLAG_TAINT(TAINT_WARN));                                         \
	} while (0)
#define __WARN_printf(...)                                                                       \
	do {                                                                                     \
		__warn_printk(__VA_ARGS__);                                                      \
		__WARN_FLAGS(BUGFLAG_TAINT(TAINT_WARN));                                         \
	} while (0)

#define WARN_ON(cond)                                                                            \
	({                                                                                       \
		bool __ret_warn_on = !!(cond);                                                   \
		if (unlikely(__ret_warn_on))                                                     \
			__WARN();                                                                \
		unlikely(__ret_warn_on);                                                         \
	})
#define WARN(cond, ...)                                                                          \
	({                                                                                       \
		bool __ret_warn_on = !!(cond);                                                   \
		if (unlikely(__ret_warn_on))                                                     \
			__WARN_printf(__VA_ARGS__);                                              \
		unlikely(__ret_warn_on);                                                         \
	})
#define WARN_ON_ONCE(cond)                                                                       \
	({                                                                                       \
		bool __ret_warn_on = !!(cond);                                                   \
		if (unlikely(__ret_warn_on))                                                     \
			__WARN_FLAGS(BUGFLAG_ONCE | BUGFLAG_TAINT(TAINT_WARN));                  \
		unlikely(__ret_warn_on);                                                         \
	})
// The message is formatted before the trap, so the once-flag lives at the
// site rather than in the table.
#define WARN_ONCE(cond, ...)                                                                     \
	({                                                                                       \
		static bool __warned;                                                            \
		bool __ret_warn_once = !!(cond);                                                 \
		if (unlikely(__ret_warn_once) && !__warned) {                                    \
			__warned = true;                                                         \
			__WARN_printf(__VA_ARGS__);                                              \
		}                                                                                \
		unlikely(__ret_warn_once);                                                       \
	})
