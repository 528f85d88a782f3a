#pragma once
// Emulation of the instructions UMIP stops in user mode.
struct pt_regs;

// True when the general-protection fault has been dealt with (emulated, or
// turned into a SIGSEGV for a failed store).
bool fixup_umip_exception(pt_regs *regs);
