#pragma once
// Descriptor-table formats.
#include <korva/compiler.h>
#include <korva/types.h>

struct gate_struct {
	u16 offset_low;
	u16 segment;
	u16 bits; // ist:3, zero:5, type:5 (incl. S bit), dpl:2, p:1
	u16 offset_middle;
	u32 offset_high;
	u32 reserved;
} __packed;
static_assert(sizeof(gate_struct) == 16);

struct desc_ptr {
	u16 size;
	u64 address;
} __packed;
static_assert(sizeof(desc_ptr) == 10);

constexpr unsigned GATE_INTERRUPT = 0xe;
constexpr unsigned IDT_ENTRIES = 256;

inline void load_idt(const desc_ptr *dtr) { asm volatile("lidt %0" ::"m"(*dtr)); }

// An NMI that interrupts the debug handler runs on this CPU's debug IDT,
// whose debug gate keeps the current stack: a breakpoint inside the NMI
// then cannot restart the debug stack under the interrupted handler.
void debug_stack_set_zero(void);
void debug_stack_reset(void);
// 1 when addr is on this CPU's debug stack or the debug handler runs.
int is_debug_stack(unsigned long addr);
inline void store_idt(desc_ptr *dtr) { asm volatile("sidt %0" : "=m"(*dtr)); }

extern gate_struct idt_table[IDT_ENTRIES];

