// The early interrupt descriptor table: the 32 exception vectors point at
// the early handler stubs until the real trap handlers are installed.
#include <asm/boot_layout.h>
#include <asm/desc.h>
#include <asm/setup.h>
#include <korva/init.h>

__aligned(4096) gate_struct idt_table[IDT_ENTRIES];

// Flat segments: 32-bit kernel code, 64-bit kernel code, kernel data, then
// the user segments; the rest are filled when the per-CPU set-up exists.
__aligned(4096) u64 boot_gdt[GDT_ENTRIES] = {
	0,
	0x00cf9b000000ffffull, // __KERNEL32_CS
	0x00af9b000000ffffull, // __KERNEL_CS
	0x00cf93000000ffffull, // __KERNEL_DS
	0x00cffb000000ffffull, // __USER32_CS
	0x00cff3000000ffffull, // __USER_DS
	0x00affb000000ffffull, // __USER_CS
};

static void set_intr_gate(unsigned n, const void *addr)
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
		set_intr_gate(i, early_idt_handler_array[i]);
	desc_ptr idt_descr = {IDT_ENTRIES * 16 - 1, reinterpret_cast<u64>(idt_table)};
	load_idt(&idt_descr);
}
