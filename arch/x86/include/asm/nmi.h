#pragma once
// Non-maskable interrupt handling.
#include <korva/list.h>
#include <korva/types.h>

struct pt_regs;

enum {
	NMI_LOCAL = 0,
	NMI_UNKNOWN,
	NMI_SERR,
	NMI_IO_CHECK,
	NMI_MAX
};

constexpr unsigned long NMI_FLAG_FIRST = 1;
// What a handler returns: not its NMI, or its NMI (counted as handled).
constexpr int NMI_DONE = 0, NMI_HANDLED = 1;

using nmi_handler_t = int (*)(unsigned int type, pt_regs *regs);

struct nmiaction {
	list_head list;
	nmi_handler_t handler;
	u64 max_duration;
	unsigned long flags;
	const char *name;
};

struct nmi_stats {
	unsigned int normal;
	unsigned int unknown;
	unsigned int external;
	unsigned int swallow;
};

extern int unknown_nmi_panic;
extern int panic_on_unrecovered_nmi;
extern int panic_on_io_nmi;
extern u64 nmi_longest_ns;

int __register_nmi_handler(unsigned int type, nmiaction *action);
void unregister_nmi_handler(unsigned int type, const char *name);
int nmi_handle(unsigned int type, pt_regs *regs);
extern "C" void do_nmi(pt_regs *regs, long error_code);
void stop_nmi(void);
void restart_nmi(void);
void local_touch_nmi(void);
const nmi_stats *this_cpu_nmi_stats(void);
