// The early interrupt descriptor table: the 32 exception vectors point at
// the early handler stubs until the real trap handlers are installed.
#include <asm/boot_layout.h>
#include <asm/cpu_entry_area.h>
#include <asm/desc.h>
#include <asm/setup.h>
#include <korva/init.h>

__aligned(4096) gate_struct idt_table[IDT_ENTRIES];

gdt_page_t boot_gdt = gdt_flat_segments;

static void set_early_intr_gate(unsigned n, const void *addr)
{
	unsigned long a = reinterpret_cast<unsigned long>(addr);
	gate_struct &g = idt_table[n];
	g.offset_low = static_cast<u16>(a);
	g.segment = __KERNEL_CS;
	g.bits = static_cast<u16>((GATE_INTERRUPT << 8) | (1u << 15));
	g.offset_middle = static_cast<u16>(a >> 16);
	g.offset_high = static_cast<u32>(a >> 32);
	g.reserved = 0;
}

void __init idt_setup_early_handler(void)
{
	for (unsigned i = 0; i < NUM_EXCEPTION_VECTORS; i++)
		set_early_intr_gate(i, early_idt_handler_array[i]);
	desc_ptr idt_descr = {IDT_ENTRIES * 16 - 1, reinterpret_cast<u64>(idt_table)};
	load_idt(&idt_descr);
}
