#pragma once
// The legacy vsyscall page at the top of 64-bit address spaces.
#include <asm/pgtable.h>
#include <korva/types.h>

struct pt_regs;

enum vsyscall_mode_t { EMULATE = 0, NONE = 1 };
extern vsyscall_mode_t vsyscall_mode;

constexpr unsigned long VSYSCALL_ADDR = 0xffffffffff600000ul;
constexpr unsigned VSYSCALL_PAGE = 511;
static_assert(fix_to_virt(VSYSCALL_PAGE) == VSYSCALL_ADDR);

extern "C" char __vsyscall_page[];

// Called by the page-fault handler for a user instruction fetch in the
// page: true when the call was emulated or a signal sent.
bool emulate_vsyscall(pt_regs *regs, unsigned long address);
bool in_gate_area_no_mm(unsigned long addr);
void map_vsyscall(void);
