#pragma once
// Control register 4 through a per-CPU shadow: reads come from memory, and
// a write happens only when a bit really changes.
#include <korva/percpu.h>

DECLARE_PER_CPU(unsigned long, cpu_cr4_shadow);

// Reads the register into this CPU's shadow; every CPU does so before any
// use of the shadow.
void cr4_init_shadow(void);
void cr4_set_bits(unsigned long mask);
void cr4_clear_bits(unsigned long mask);
inline unsigned long cr4_read_shadow(void) { return this_cpu_read(cpu_cr4_shadow); }
