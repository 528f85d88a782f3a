// The interrupt descriptor table: the gates start-up installs, in their
// order, and the services that add system vectors later.
#include <asm/x86_init.h>
#include <asm/boot_layout.h>
#include <asm/desc.h>
#include <asm/entry.h>
#include <asm/pgtable.h>
#include <asm/cpu_entry_area.h>
#include <asm/setup.h>
#include <korva/bitmap.h>
#include <korva/bitops.h>
#include <korva/bug.h>
#include <korva/init.h>
#include <korva/string.h>

namespace {
struct idt_data {
	unsigned int vector;
	unsigned int segment;
	u16 bits;
	const void *addr;
};

constexpr u16 gate_bits(unsigned ist, unsigned dpl)
{
	return static_cast<u16>(ist | (GATE_INTERRUPT << 8) | (dpl << 13) | (1u << 15));
}
constexpr u16 INTG = gate_bits(0, 0);
constexpr u16 SYSG = gate_bits(0, 3);
constexpr u16 ISTG(unsigned ist) { return gate_bits(ist + 1, 0); }

#define G(vec, fn, b) {vec, __KERNEL_CS, b, reinterpret_cast<const void *>(fn)}

// Breakpoints and single-steps during set-up.
const idt_data early_idts[] = {
	G(1, debug, INTG),
	G(3, int3, SYSG),
};

const idt_data def_idts[] = {
	G(0, divide_error, INTG),
	G(2, nmi, INTG),
	G(5, bounds, INTG),
	G(6, invalid_op, INTG),
	G(7, device_not_available, INTG),
	G(9, coprocessor_segment_overrun, INTG),
	G(10, invalid_TSS, INTG),
	G(11, segment_not_present, INTG),
	G(12, stack_segment, INTG),
	G(13, general_protection, INTG),
	G(15, spurious_interrupt_bug, INTG),
	G(16, coprocessor_error, INTG),
	G(17, alignment_check, INTG),
	G(19, simd_coprocessor_error, INTG),
	G(8, double_fault, INTG),
	G(1, debug, INTG),
	G(18, machine_check, INTG),
	G(4, overflow, SYSG),
	G(0x80, entry_INT80_compat, SYSG),
};

// Page faults reach their own handler once the early page tables are gone.
const idt_data early_pf_idts[] = {
	G(14, page_fault, INTG),
};

const idt_data ist_idts[] = {
	G(1, debug, ISTG(DEBUG_STACK)),
	G(2, nmi, ISTG(NMI_STACK)),
	G(8, double_fault, ISTG(DOUBLEFAULT_STACK)),
	G(18, machine_check, ISTG(MCE_STACK)),
};

const idt_data dbg_idts[] = {
	G(1, debug, INTG),
};

extern "C" {
void reschedule_interrupt(void);
void call_function_interrupt(void);
void call_function_single_interrupt(void);
void irq_move_cleanup_interrupt(void);
void reboot_interrupt(void);
void thermal_interrupt(void);
void threshold_interrupt(void);
void deferred_error_interrupt(void);
void apic_timer_interrupt(void);
void x86_platform_ipi(void);
void kvm_posted_intr_ipi(void);
void kvm_posted_intr_wakeup_ipi(void);
void kvm_posted_intr_nested_ipi(void);
void irq_work_interrupt(void);
void spurious_interrupt(void);
void error_interrupt(void);
}

const idt_data apic_idts[] = {
	G(0xfd, reschedule_interrupt, INTG),
	G(0xfc, call_function_interrupt, INTG),
	G(0xfb, call_function_single_interrupt, INTG),
	G(0x20, irq_move_cleanup_interrupt, INTG),
	G(0xf8, reboot_interrupt, INTG),
	G(0xfa, thermal_interrupt, INTG),
	G(0xf9, threshold_interrupt, INTG),
	G(0xf4, deferred_error_interrupt, INTG),
	G(0xec, apic_timer_interrupt, INTG),
	G(0xf7, x86_platform_ipi, INTG),
	G(0xf2, kvm_posted_intr_ipi, INTG),
	G(0xf1, kvm_posted_intr_wakeup_ipi, INTG),
	G(0xf0, kvm_posted_intr_nested_ipi, INTG),
	G(0xf6, irq_work_interrupt, INTG),
	G(0xff, spurious_interrupt, INTG),
	G(0xfe, error_interrupt, INTG),
};
#undef G

void idt_init_desc(gate_struct *g, const idt_data *d)
{
	unsigned long a = reinterpret_cast<unsigned long>(d->addr);
	g->offset_low = static_cast<u16>(a);
	g->segment = static_cast<u16>(d->segment);
	g->bits = d->bits;
	g->offset_middle = static_cast<u16>(a >> 16);
	g->offset_high = static_cast<u32>(a >> 32);
	g->reserved = 0;
}

void write_idt_entry(gate_struct *idt, unsigned n, const gate_struct *g)
{
	memcpy(&idt[n], g, sizeof(*g));
}
} // namespace

__aligned(4096) gate_struct debug_idt_table[IDT_ENTRIES];
desc_ptr idt_descr = {IDT_ENTRIES * 16 - 1, reinterpret_cast<u64>(idt_table)};
desc_ptr debug_idt_descr = {IDT_ENTRIES * 16 - 1, reinterpret_cast<u64>(debug_idt_table)};

static DEFINE_PER_CPU(u32, debug_idt_ctr);
DECLARE_PER_CPU(int, debug_stack_usage);

void load_current_idt(void)
{
	if (this_cpu_read(debug_idt_ctr))
		load_idt(&debug_idt_descr);
	else
		load_idt(&idt_descr);
}

void debug_stack_set_zero(void)
{
	this_cpu_write(debug_idt_ctr, this_cpu_read(debug_idt_ctr) + 1);
	load_current_idt();
}

void debug_stack_reset(void)
{
	if (WARN_ON(!this_cpu_read(debug_idt_ctr)))
		return;
	this_cpu_write(debug_idt_ctr, this_cpu_read(debug_idt_ctr) - 1);
	if (!this_cpu_read(debug_idt_ctr))
		load_current_idt();
}

int is_debug_stack(unsigned long addr)
{
	unsigned long top = this_cpu_read(debug_stack_addr);
	return this_cpu_read(debug_stack_usage) || (addr <= top && addr > top - DEBUG_STKSZ);
}
DECLARE_BITMAP(system_vectors, NR_VECTORS);

namespace {
void idt_setup_from_table(gate_struct *idt, const idt_data *t, size_t count, bool sys)
{
	for (size_t i = 0; i < count; i++) {
		gate_struct desc;
		idt_init_desc(&desc, &t[i]);
		write_idt_entry(idt, t[i].vector, &desc);
		if (sys)
			set_bit(t[i].vector, system_vectors);
	}
}

void set_intr_gate_raw(unsigned int n, const void *addr)
{
	idt_data d = {n, __KERNEL_CS, INTG, addr};
	gate_struct desc;
	idt_init_desc(&desc, &d);
	write_idt_entry(idt_table, n, &desc);
}
} // namespace

void set_intr_gate(unsigned int n, const void *addr)
{
	BUG_ON(n > 0xff);
	set_intr_gate_raw(n, addr);
}

void alloc_intr_gate(unsigned int n, const void *addr)
{
	BUG_ON(n < FIRST_SYSTEM_VECTOR);
	if (!test_and_set_bit(n, system_vectors))
		set_intr_gate(n, addr);
}

void update_intr_gate(unsigned int n, const void *addr)
{
	if (WARN_ON_ONCE(!test_bit(n, system_vectors)))
		return;
	set_intr_gate(n, addr);
}

void idt_invalidate(void *addr)
{
	desc_ptr idt = {0, reinterpret_cast<u64>(addr)};
	load_idt(&idt);
}

void __init idt_setup_early_traps(void)
{
	idt_setup_from_table(idt_table, early_idts, ARRAY_SIZE(early_idts), true);
	load_idt(&idt_descr);
}

void __init idt_setup_early_pf(void)
{
	idt_setup_from_table(idt_table, early_pf_idts, ARRAY_SIZE(early_pf_idts), true);
}

void __init idt_setup_apic_and_irq_gates(void)
{
	idt_setup_from_table(idt_table, apic_idts, ARRAY_SIZE(apic_idts), true);
	unsigned i = FIRST_EXTERNAL_VECTOR;
	for (; i < FIRST_SYSTEM_VECTOR; i++) {
		if (test_bit(i, system_vectors))
			continue;
		set_intr_gate_raw(i, irq_entries_start + 8 * (i - FIRST_EXTERNAL_VECTOR));
	}
	for (; i < NR_VECTORS; i++) {
		if (test_bit(i, system_vectors))
			continue;
		set_intr_gate_raw(i, spurious_entries_start + 8 * (i - FIRST_SYSTEM_VECTOR));
	}
}

void __init trap_init(void)
{
	idt_setup_from_table(idt_table, def_idts, ARRAY_SIZE(def_idts), true);
	// The processor reads the table through a read-only alias, so a stray
	// write through the address it was given cannot change a gate.
	cea_set_pte(CPU_ENTRY_AREA_RO_IDT, __pa_symbol(idt_table),
		    (PAGE_KERNEL_RO_FLAGS | pte_nx_mask()) & __supported_pte_mask);
	idt_descr.address = CPU_ENTRY_AREA_RO_IDT;
	setup_cpu_entry_areas();
	cpu_init();
	load_idt(&idt_descr);
	idt_setup_from_table(idt_table, ist_idts, ARRAY_SIZE(ist_idts), true);
	memcpy(debug_idt_table, idt_table, IDT_ENTRIES * 16);
	idt_setup_from_table(debug_idt_table, dbg_idts, ARRAY_SIZE(dbg_idts), false);
	x86_init.irqs.trap_init();
}
