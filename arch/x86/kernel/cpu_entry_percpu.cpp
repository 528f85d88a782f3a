// The per-CPU memory behind each CPU's entry area (GDT, TSS, exception and
// entry stacks) and its interrupt stack.
#include <asm/boot_layout.h>
#include <asm/cpu_entry_area.h>
#include <asm/cpufeature.h>
#include <asm/desc.h>
#include <asm/entry.h>
#include <asm/ldt.h>
#include <asm/processor.h>
#include <korva/percpu.h>
#include <korva/sched.h>
#include <korva/smp.h>
#include <korva/string.h>

__section(".data..percpu..page_aligned") tss_struct cpu_tss_rw;
DEFINE_PER_CPU(unsigned long, rsp_scratch);
DEFINE_PER_CPU(int, irq_nest_count) = -1;
DEFINE_PER_CPU(char *, irq_stack_ptr);
DEFINE_PER_CPU(unsigned long, orig_ist[N_EXCEPTION_STACKS]);

// Every processor's copy starts as the flat segments; the TSS and LDT
// descriptors are written as each processor comes up.
__section(".data..percpu..page_aligned") gdt_page_t gdt_page = gdt_flat_segments;

struct irq_stack_union_t {
	char irq_stack[IRQ_STACK_SIZE];
} __aligned(16384);
__section(".data..percpu..page_aligned") irq_stack_union_t irq_stack_union;

__section(".data..percpu..page_aligned") exception_stacks_t exception_stacks;
__section(".data..percpu..page_aligned") entry_stack_page_t entry_stack_storage;

extern "C" char init_thread_union[];

u64 *get_cpu_gdt_rw(unsigned int cpu) { return per_cpu(gdt_page, cpu).gdt; }

void cpu_init_irq_stack(void)
{
	char *irq_top = this_cpu_ptr(&irq_stack_union)->irq_stack + IRQ_STACK_SIZE;
	// The top word is kept for the interrupted stack pointer.
	this_cpu_write(irq_stack_ptr, irq_top - 8);
	update_task_stack_top(reinterpret_cast<unsigned long>(current->stack) + THREAD_SIZE);
}
