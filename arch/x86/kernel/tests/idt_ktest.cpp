// The installed gates, device-interrupt stubs and NMI dispatch, checked in
// the running image.
#include "../../../../lib/tests/log_capture.h"
#include <asm/hw_irq.h>
#include <asm/desc.h>
#include <asm/entry.h>
#include <asm/espfix.h>
#include <asm/nmi.h>
#include <asm/pgtable.h>
#include <asm/setup.h>
#include <asm/traps.h>
#include <korva/bitops.h>
#include <korva/irqflags.h>
#include <korva/ktest.h>
#include <korva/sprintf.h>
#include <asm/processor.h>
#include <korva/percpu.h>
#include <korva/preempt.h>
#include <korva/smp.h>
#include <korva/timer.h>

extern gate_struct debug_idt_table[IDT_ENTRIES];
extern unsigned long system_vectors[];
extern "C" void irq_move_cleanup_interrupt(void);

namespace {
unsigned long gate_addr(const gate_struct &g)
{
	return g.offset_low | (static_cast<unsigned long>(g.offset_middle) << 16) |
	       (static_cast<unsigned long>(g.offset_high) << 32);
}
unsigned gate_ist(const gate_struct &g) { return g.bits & 7; }
unsigned gate_dpl(const gate_struct &g) { return (g.bits >> 13) & 3; }
template <typename F> unsigned long fn_addr(F *f) { return reinterpret_cast<unsigned long>(f); }
} // namespace

KTEST(idt, exception_gates_and_stacks)
{
	struct {
		unsigned vector;
		unsigned long addr;
		unsigned ist, dpl;
	} const cases[] = {
		{0, fn_addr(divide_error), 0, 0},
		{1, fn_addr(debug), 3, 0},
		{2, fn_addr(nmi), 2, 0},
		{3, fn_addr(int3), 0, 3},
		{4, fn_addr(overflow), 0, 3},
		{8, fn_addr(double_fault), 1, 0},
		{13, fn_addr(general_protection), 0, 0},
		{14, fn_addr(page_fault), 0, 0},
		{18, fn_addr(machine_check), 4, 0},
		{0x80, fn_addr(entry_INT80_compat), 0, 3},
		{0x20, fn_addr(irq_move_cleanup_interrupt), 0, 0},
	};
	for (auto &c : cases) {
		const gate_struct &g = idt_table[c.vector];
		KEXPECT_EQ(gate_addr(g), c.addr);
		KEXPECT_EQ(gate_ist(g), c.ist);
		KEXPECT_EQ(gate_dpl(g), c.dpl);
		KEXPECT_EQ(g.segment, 0x10);
		KEXPECT_EQ((g.bits >> 8) & 0x9f, 0x8eu); // present interrupt gate
	}
	// The second table keeps the debug exception on the current stack.
	KEXPECT_EQ(gate_ist(debug_idt_table[1]), 0u);
	KEXPECT_EQ(gate_addr(debug_idt_table[1]), fn_addr(debug));
	KEXPECT_EQ(gate_ist(debug_idt_table[2]), 2u);
}

KTEST(idt, external_vectors_have_their_stubs)
{
	for (unsigned v = 0x21; v < 0xec; v++) {
		if (v == 0x80)
			continue;
		unsigned long stub = reinterpret_cast<unsigned long>(irq_entries_start) + 8 * (v - 0x20);
		if (gate_addr(idt_table[v]) != stub) {
			KEXPECT_EQ(gate_addr(idt_table[v]), stub);
			break;
		}
		// push of a sign-extended byte: 0x5f minus the stub's index
		const u8 *code = reinterpret_cast<const u8 *>(stub);
		KEXPECT_EQ(code[0], 0x6a);
		KEXPECT_EQ(static_cast<s8>(code[1]), static_cast<s8>(0x5f - (v - 0x20)));
	}
	static const unsigned unclaimed[] = {0xed, 0xee, 0xef, 0xf3, 0xf5};
	for (unsigned v : unclaimed)
		KEXPECT_EQ(gate_addr(idt_table[v]),
			   reinterpret_cast<unsigned long>(spurious_entries_start) + 8 * (v - 0xec));
	KEXPECT_TRUE(test_bit(0x80, system_vectors));
	KEXPECT_TRUE(test_bit(0x20, system_vectors));
	KEXPECT_FALSE(test_bit(0x21, system_vectors));
}

namespace {
void first_handler() {}
void second_handler() {}
} // namespace

KTEST(idt, alloc_intr_gate_keeps_the_first)
{
	const unsigned v = 0xef;
	gate_struct saved = idt_table[v];
	alloc_intr_gate(v, reinterpret_cast<const void *>(first_handler));
	alloc_intr_gate(v, reinterpret_cast<const void *>(second_handler));
	KEXPECT_EQ(gate_addr(idt_table[v]), fn_addr(first_handler));
	update_intr_gate(v, reinterpret_cast<const void *>(second_handler));
	KEXPECT_EQ(gate_addr(idt_table[v]), fn_addr(second_handler));
	idt_table[v] = saved;
	clear_bit(v, system_vectors);
}

namespace {
// Device vectors come from the matrix, so any of them may be bound: the
// probe takes the first of a few that is free on this processor.
unsigned int raise_free_device_vector()
{
	static const unsigned int candidates[] = {0x21, 0x61, 0xa1, 0xe1};
	for (unsigned int v : candidates) {
		if (this_cpu_ptr(&vector_irq)[0][v] != VECTOR_UNUSED)
			continue;
		switch (v) {
		case 0x21:
			asm volatile("int $0x21" ::: "memory");
			break;
		case 0x61:
			asm volatile("int $0x61" ::: "memory");
			break;
		case 0xa1:
			asm volatile("int $0xa1" ::: "memory");
			break;
		default:
			asm volatile("int $0xe1" ::: "memory");
			break;
		}
		return v;
	}
	return 0;
}
} // namespace

KTEST(idt, device_vector_reaches_the_interrupt_layer)
{
	static log_capture cap;
	char expect[48];
	cap.start();
	unsigned int v = raise_free_device_vector();
	asm volatile("int $0xeb" ::: "memory");
	cap.stop();
	KASSERT_NE(v, 0u);
	// The complemented vector in orig_ax turns back into the vector.
	snprintf(expect, sizeof(expect), "0.%u No irq handler for vector", v);
	KEXPECT_TRUE(cap.has(expect));
	KEXPECT_TRUE(cap.has("0.235 No irq handler for vector"));
	KEXPECT_EQ(this_cpu_read(irq_nest_count), -1);
}

namespace {
int events_to_report;
int local_calls;
int two_events(unsigned int, pt_regs *)
{
	local_calls++;
	int n = events_to_report;
	events_to_report = 0;
	return n;
}
nmiaction local_action = {{}, two_events, 0, 0, "idt_ktest"};

// Software NMIs through the NMI gate, all from one instruction.
__attribute__((noipa)) void nmi_at_one_ip(int times)
{
	for (int i = 0; i < times; i++)
		asm volatile("int $2" ::: "memory");
}
} // namespace

KTEST(idt, nmi_swallowed_after_two_events_else_unknown)
{
	static log_capture cap;
	KASSERT_EQ(__register_nmi_handler(NMI_LOCAL, &local_action), 0);
	nmi_stats before = *this_cpu_nmi_stats();
	cap.start();
	events_to_report = 2;
	nmi_at_one_ip(2); // the second is the first one's second event
	cap.stop();
	const nmi_stats *after = this_cpu_nmi_stats();
	KEXPECT_EQ(after->normal - before.normal, 2u);
	KEXPECT_EQ(after->swallow - before.swallow, 1u);
	KEXPECT_FALSE(cap.has("Uhhuh"));

	cap.start();
	asm volatile("int $2" ::: "memory"); // somewhere else: unknown
	// The report goes through the NMI buffer, whose interrupt work brings
	// it to the log and the consoles a little later.
	for (int i = 0; i < 1000 && !cap.has("Dazed and confused"); i++)
		msleep(1);
	cap.stop();
	KEXPECT_TRUE(cap.has("Uhhuh. NMI received for unknown reason"));
	KEXPECT_TRUE(cap.has(" on CPU 0."));
	KEXPECT_TRUE(cap.has("Dazed and confused, but trying to continue"));
	KEXPECT_EQ(this_cpu_nmi_stats()->unknown - before.unknown, 1u);

	// While ignored, NMIs run no handler.
	int calls = local_calls;
	stop_nmi();
	nmi_at_one_ip(1);
	restart_nmi();
	KEXPECT_EQ(local_calls, calls);
	unregister_nmi_handler(NMI_LOCAL, "idt_ktest");
	unregister_nmi_handler(NMI_LOCAL, "not registered");
}

extern "C" void native_load_gs_index(unsigned int selector);

KTEST(idt, load_gs_index_keeps_the_kernel_gs_base)
{
	constexpr u32 MSR_KERNEL_GS_BASE = 0xc0000102;
	u64 user_base = rdmsr(MSR_KERNEL_GS_BASE);
	int cpu = this_cpu_read(cpu_number);
	unsigned sel;
	native_load_gs_index(0x2b);
	asm volatile("movl %%gs, %0" : "=r"(sel));
	KEXPECT_EQ(sel, 0x2bu);
	KEXPECT_EQ(this_cpu_read(cpu_number), cpu); // per-CPU data still reached
	// A selector past the table faults; GS is left with 0.
	native_load_gs_index(0xfff8);
	asm volatile("movl %%gs, %0" : "=r"(sel));
	KEXPECT_EQ(sel, 0u);
	KEXPECT_EQ(this_cpu_read(cpu_number), cpu);
	wrmsr(MSR_KERNEL_GS_BASE, user_base);
}

extern "C" void test_irq_stub(void);
asm(R"(
	.pushsection .text
	.globl test_irq_stub
test_irq_stub:
	pushq	$~0xef
	call	interrupt_entry
	call	test_irq_handler
	jmp	ret_from_intr
	.popsection
)");

namespace {
struct irq_probe {
	int depth;
	int nest_seen[2];
	unsigned long sp_seen[2];
	bool dump;
} probe;
} // namespace

extern "C" void test_irq_handler(pt_regs *regs)
{
	int d = probe.depth++;
	probe.nest_seen[d] = this_cpu_read(irq_nest_count);
	probe.sp_seen[d] = reinterpret_cast<unsigned long>(__builtin_frame_address(0));
	KEXPECT_EQ(static_cast<long>(regs->orig_ax), ~0xefl);
	if (d == 0)
		asm volatile("int $0xef" ::: "memory"); // nests on the same stack
	else if (probe.dump)
		show_stack(nullptr, nullptr);
}

KTEST(idt, nested_interrupts_share_the_interrupt_stack)
{
	static log_capture cap;
	const unsigned v = 0xef;
	gate_struct saved = idt_table[v];
	alloc_intr_gate(v, reinterpret_cast<const void *>(test_irq_stub));
	probe = {};
	probe.dump = true;
	cap.start();
	asm volatile("int $0xef" ::: "memory");
	cap.stop();
	KEXPECT_EQ(probe.depth, 2);
	KEXPECT_EQ(probe.nest_seen[0], 0);
	KEXPECT_EQ(probe.nest_seen[1], 1);
	unsigned long top = reinterpret_cast<unsigned long>(this_cpu_read(irq_stack_ptr)) + 8;
	for (unsigned long sp : probe.sp_seen) {
		KEXPECT_LT(sp, top);
		KEXPECT_GT(sp, top - IRQ_STACK_SIZE);
	}
	KEXPECT_GT(probe.sp_seen[0], probe.sp_seen[1]);
	KEXPECT_EQ(this_cpu_read(irq_nest_count), -1);
	// The trace names the interrupt stack and returns to the task stack.
	KEXPECT_TRUE(cap.has(" <IRQ>\n"));
	KEXPECT_TRUE(cap.has(" </IRQ>\n"));
	idt_table[v] = saved;
	clear_bit(v, system_vectors);
}

KTEST(idt, processor_reads_the_read_only_alias)
{
	desc_ptr d;
	store_idt(&d);
	KEXPECT_EQ(d.address, CPU_ENTRY_AREA_RO_IDT);
	KEXPECT_EQ(d.size, IDT_ENTRIES * 16 - 1);
	int level;
	u64 *pte = lookup_address(CPU_ENTRY_AREA_RO_IDT, &level);
	KASSERT_TRUE(pte != nullptr);
	KEXPECT_EQ(level, 1);
	KEXPECT_EQ(*pte & 2, 0u);
	KEXPECT_EQ(*pte & PTE_ADDR_MASK, __pa_symbol(idt_table));
	// Gates written later through the table itself reach the processor.
	auto *alias = reinterpret_cast<const gate_struct *>(CPU_ENTRY_AREA_RO_IDT);
	KEXPECT_EQ(gate_addr(alias[0x80]), fn_addr(entry_INT80_compat));
	KEXPECT_EQ(gate_addr(alias[2]), gate_addr(idt_table[2]));
}

KTEST(idt, espfix_stack_repeats_every_64k)
{
	preempt_disable();
	unsigned long stack = this_cpu_read(espfix_stack);
	unsigned long waddr = this_cpu_read(espfix_waddr);
	unsigned int cpu = smp_processor_id();
	preempt_enable();
	KASSERT_NE(stack, 0ul);
	KEXPECT_EQ(static_cast<long>(stack) >> 39, -2);
	KEXPECT_EQ(stack & (ESPFIX_STACK_SIZE - 1), 0ul);
	// Bits 16 to 31 are free for the user's stack pointer.
	KEXPECT_EQ(stack & 0xffff0000ul, 0ul);
	KEXPECT_EQ(stack, espfix_base_addr(cpu));
	u64 phys = reinterpret_cast<unsigned long>(waddr & ~4095ul) - page_offset_base;
	const unsigned long highs[] = {0, 0x10000, 0x12340000, 0xffff0000};
	for (unsigned long h : highs) {
		int level;
		u64 *pte = lookup_address(stack | h, &level);
		KASSERT_TRUE(pte != nullptr);
		KEXPECT_EQ(level, 1);
		KEXPECT_EQ(*pte & PTE_ADDR_MASK, phys);
		KEXPECT_EQ(*pte & 2, 0u); // read-only
		KEXPECT_EQ(*pte & 1, 1u);
		KEXPECT_EQ(*pte & _PAGE_NX, pte_nx_mask());
	}
	// Every CPU's slot differs; CPUs of one page share it.
	for (unsigned c = 1; c < 64; c++)
		KEXPECT_NE(espfix_base_addr(c), espfix_base_addr(0));
	KEXPECT_EQ(espfix_base_addr(1) & ~4095ul, espfix_base_addr(0) & ~4095ul);
	KEXPECT_NE(espfix_base_addr(64) & ~4095ul, espfix_base_addr(0) & ~4095ul);
	// What the return path writes shows through the alias.
	*reinterpret_cast<volatile unsigned long *>(waddr) = 0x5a5a1234;
	KEXPECT_EQ(*reinterpret_cast<volatile unsigned long *>(stack | 0xbeef0000), 0x5a5a1234ul);
}

DECLARE_PER_CPU(int, debug_stack_usage);

// The NMI's switch to the debug IDT: taken while the debug stack is in use,
// nested, and undone only by the last reset.
KTEST(idt, debug_idt_follows_the_debug_stack)
{
	extern desc_ptr idt_descr, debug_idt_descr;
	auto loaded = [] {
		desc_ptr d;
		asm volatile("sidt %0" : "=m"(d));
		return d.address;
	};
	preempt_disable();
	unsigned long top = this_cpu_read(orig_ist[DEBUG_STACK]);
	static const struct {
		long offset;
		int on;
	} cases[] = {{0, 1}, {-8, 1}, {-DEBUG_STKSZ + 1, 1}, {-DEBUG_STKSZ, 0}, {8, 0}};
	// The count of running debug handlers is left as it is found: a user
	// trap test earlier in the boot may have left the handler by its
	// fault path.
	int usage = this_cpu_read(debug_stack_usage);
	this_cpu_write(debug_stack_usage, 0);
	for (const auto &c : cases)
		KEXPECT_EQ(is_debug_stack(top + c.offset), c.on);
	this_cpu_write(debug_stack_usage, 1);
	KEXPECT_EQ(is_debug_stack(top + 8), 1);
	this_cpu_write(debug_stack_usage, usage);
	unsigned long flags;
	local_irq_save(flags);
	debug_stack_set_zero();
	debug_stack_set_zero();
	u64 nested = loaded();
	debug_stack_reset();
	u64 after_one = loaded();
	debug_stack_reset();
	u64 after_both = loaded();
	local_irq_restore(flags);
	preempt_enable();
	KEXPECT_EQ(nested, debug_idt_descr.address);
	KEXPECT_EQ(after_one, debug_idt_descr.address);
	KEXPECT_EQ(after_both, idt_descr.address);
}
