#pragma once
// Segment selection, shared with the tests of this library only.
#include <asm/insn-eval.h>

// Segment register index that applies to the operand at pt_regs offset off
// (-EDOM for a displacement-only address), or a negative error.
int resolve_seg_reg(const insn *insn, const pt_regs *regs, int off);
