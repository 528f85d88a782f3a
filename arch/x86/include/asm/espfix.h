#pragma once
// IRET to a 16-bit stack segment leaves bits 16 to 31 of the stack pointer
// as they were in the kernel. The return therefore runs from a small
// per-CPU stack seen through a mapping that repeats every 64 KiB, so those
// bits can be the user's own.
#include <korva/percpu.h>
#include <korva/types.h>

constexpr unsigned long ESPFIX_BASE_ADDR = 0xffffff0000000000ul;
constexpr unsigned ESPFIX_STACK_SIZE = 64;
constexpr unsigned ESPFIX_STACKS_PER_PAGE = 4096 / ESPFIX_STACK_SIZE;
constexpr unsigned ESPFIX_PAGE_SPACE = 2048;

// The stack as the IRET sees it (read-only alias) and its writable address.
DECLARE_PER_CPU(unsigned long, espfix_stack);
DECLARE_PER_CPU(unsigned long, espfix_waddr);

void init_espfix_bsp(void);
void init_espfix_ap(int cpu);
// The espfix address a processor's stack gets (exposed for tests).
unsigned long espfix_base_addr(unsigned int cpu);
