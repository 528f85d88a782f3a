#pragma once
// The register frame saved at kernel entry, lowest address first.
#include <korva/types.h>

struct pt_regs {
	unsigned long r15, r14, r13, r12, bp, bx;
	unsigned long r11, r10, r9, r8, ax, cx, dx, si, di;
	unsigned long orig_ax;
	unsigned long ip, cs, flags, sp, ss;
};
static_assert(sizeof(pt_regs) == 21 * 8);
static_assert(__builtin_offsetof(pt_regs, orig_ax) == 15 * 8);
static_assert(__builtin_offsetof(pt_regs, ss) == 20 * 8);
