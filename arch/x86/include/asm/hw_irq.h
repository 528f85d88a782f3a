#pragma once
// The per-CPU vector table and the x86 interrupt entry.
#include <asm/irq_vectors.h>
#include <asm/ptrace.h>
#include <korva/percpu.h>

struct irq_desc;
typedef irq_desc *vector_irq_t[NR_VECTORS];
DECLARE_PER_CPU(vector_irq_t, vector_irq);

// Markers besides descriptor pointers; any value in the top 4,095
// addresses counts as no descriptor.
#define VECTOR_UNUSED (static_cast<irq_desc *>(nullptr))
#define VECTOR_SHUTDOWN (reinterpret_cast<irq_desc *>(-1l))
#define VECTOR_RETRIGGERED (reinterpret_cast<irq_desc *>(-2l))

DECLARE_PER_CPU(pt_regs *, irq_regs);
inline pt_regs *get_irq_regs() { return this_cpu_read(irq_regs); }
inline pt_regs *set_irq_regs(pt_regs *new_regs)
{
	pt_regs *old = this_cpu_read(irq_regs);
	this_cpu_write(irq_regs, new_regs);
	return old;
}

extern "C" unsigned int do_IRQ(pt_regs *regs);
bool handle_irq(irq_desc *desc, pt_regs *regs);
void init_IRQ(void);
void native_init_IRQ(void);
void init_ISA_irqs(void);
void fixup_irqs(void);
u64 arch_irq_stat_cpu(unsigned int cpu);
u64 arch_irq_stat(void);
struct seq_buf;
// The architecture rows of /proc/interrupts; prec is the width of the
// label column. Returns 0.
int arch_show_interrupts(seq_buf *p, int prec);
extern void (*x86_platform_ipi_callback)(void);
void kvm_set_posted_intr_wakeup_handler(void (*handler)(void));

