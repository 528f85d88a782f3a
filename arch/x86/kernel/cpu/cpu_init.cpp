// Per-CPU set-up of a processor as it comes up: its CR4 shadow, its own GDT
// and per-CPU segment, the system-call registers, the exception stacks and
// task-state segment reached through its entry area, and clean debug
// registers.
#include "cpu.h"
#include <asm/apic.h>
#include <asm/boot_layout.h>
#include <asm/cpu_entry_area.h>
#include <asm/cpufeature.h>
#include <asm/cr4.h>
#include <asm/desc.h>
#include <asm/entry.h>
#include <asm/fpu/internal.h>
#include <korva/irqflags.h>
#include <asm/ldt.h>
#include <asm/microcode.h>
#include <asm/msr.h>
#include <asm/numa.h>
#include <asm/processor.h>
#include <asm/smp.h>
#include <korva/bug.h>
#include <korva/percpu.h>
#include <korva/printk.h>
#include <korva/sched.h>
#include <korva/smp.h>
#include <korva/string.h>

DEFINE_PER_CPU(unsigned long, cpu_cr4_shadow);
DEFINE_PER_CPU(unsigned long, debug_stack_addr);

namespace {
constexpr u32 MSR_FS_BASE = 0xc0000100;
constexpr u32 MSR_KERNEL_GS_BASE = 0xc0000102;
constexpr u32 MSR_STAR = 0xc0000081;
constexpr u32 MSR_LSTAR = 0xc0000082;
constexpr u32 MSR_CSTAR = 0xc0000083;
constexpr u32 MSR_SYSCALL_MASK = 0xc0000084;
constexpr u32 MSR_IA32_SYSENTER_CS = 0x174;
constexpr u32 MSR_IA32_SYSENTER_ESP = 0x175;
constexpr u32 MSR_IA32_SYSENTER_EIP = 0x176;
// TF, IF, DF, IOPL, NT and AC are cleared on SYSCALL.
constexpr u64 SYSCALL_FLAG_MASK = 0x47700;
constexpr unsigned long CR4_VME_PVI_TSD_DE = 0xf;

// In IST order; the debug stack is twice the others.
constexpr unsigned int exception_stack_sizes[N_EXCEPTION_STACKS] = {EXCEPTION_STKSZ, EXCEPTION_STKSZ, DEBUG_STKSZ,
								  EXCEPTION_STKSZ};
static_assert(sizeof(exception_stack_sizes) / sizeof(exception_stack_sizes[0]) == 4);

void write_cr4(unsigned long v) { asm volatile("mov %0, %%cr4" ::"r"(v) : "memory"); }

void set_tss_desc(u64 *gdt, unsigned long addr)
{
	unsigned long limit = IO_BITMAP_OFFSET + IO_BITMAP_BYTES;
	u64 lo = (limit & 0xffff) | ((addr & 0xffffff) << 16) | (0x89ull << 40) | (((limit >> 16) & 0xf) << 48) |
		 (((addr >> 24) & 0xff) << 56);
	gdt[GDT_ENTRY_TSS] = lo;
	gdt[GDT_ENTRY_TSS + 1] = addr >> 32;
}

void load_gdt_at(unsigned long base)
{
	desc_ptr d = {GDT_ENTRIES * 8 - 1, base};
	asm volatile("lgdt %0" ::"m"(d) : "memory");
}

void set_debugreg_zero(void)
{
	unsigned long z = 0;
	asm volatile("mov %0, %%db0\n\tmov %0, %%db1\n\tmov %0, %%db2\n\tmov %0, %%db3\n\t"
		     "mov %0, %%db6\n\tmov %0, %%db7" ::"r"(z));
}
} // namespace

void cr4_init_shadow(void) { this_cpu_write(cpu_cr4_shadow, __read_cr4()); }

void cr4_set_bits(unsigned long mask)
{
	unsigned long flags = arch_local_irq_save();
	unsigned long cr4 = this_cpu_read(cpu_cr4_shadow);
	if ((cr4 | mask) != cr4) {
		cr4 |= mask;
		this_cpu_write(cpu_cr4_shadow, cr4);
		write_cr4(cr4);
	}
	arch_local_irq_restore(flags);
}

void cr4_clear_bits(unsigned long mask)
{
	unsigned long flags = arch_local_irq_save();
	unsigned long cr4 = this_cpu_read(cpu_cr4_shadow);
	if ((cr4 & ~mask) != cr4) {
		cr4 &= ~mask;
		this_cpu_write(cpu_cr4_shadow, cr4);
		write_cr4(cr4);
	}
	arch_local_irq_restore(flags);
}

void load_direct_gdt(unsigned int cpu) { load_gdt_at(reinterpret_cast<unsigned long>(get_cpu_gdt_rw(cpu))); }

void load_fixmap_gdt(unsigned int cpu) { load_gdt_at(reinterpret_cast<unsigned long>(get_cpu_entry_area(cpu)->gdt)); }

// The selector goes first: loading it may clear the base.
void load_percpu_segment(unsigned int cpu)
{
	asm volatile("movl %0, %%gs" ::"r"(0) : "memory");
	wrmsr(MSR_GS_BASE, __per_cpu_offset[cpu]);
}

void switch_to_new_gdt(unsigned int cpu)
{
	load_direct_gdt(cpu);
	load_percpu_segment(cpu);
}

void setup_cpu_local_masks(void) {}

void syscall_init(void)
{
	cpu_entry_area *cea = get_cpu_entry_area(static_cast<unsigned>(smp_processor_id()));
	unsigned long lstar = reinterpret_cast<u64>(entry_SYSCALL_64);
	// With page-table isolation SYSCALL lands in this processor's copy of
	// the trampoline, the only entry text that can find its stacks
	// without the kernel's page tables.
	if (boot_cpu_has(X86_FEATURE_PTI))
		lstar = reinterpret_cast<unsigned long>(cea->entry_trampoline) +
			(entry_SYSCALL_64_trampoline - _entry_trampoline);
	wrmsr(MSR_STAR, (static_cast<u64>(__USER32_CS) << 48) | (static_cast<u64>(__KERNEL_CS) << 32));
	wrmsr(MSR_LSTAR, lstar);
	wrmsr(MSR_CSTAR, reinterpret_cast<u64>(entry_SYSCALL_compat));
	// Processors without SYSENTER in long mode fault here; that is fine.
	wrmsrl_safe(MSR_IA32_SYSENTER_CS, __KERNEL_CS);
	wrmsrl_safe(MSR_IA32_SYSENTER_ESP, reinterpret_cast<u64>(&cea->entry_stack_page + 1));
	wrmsrl_safe(MSR_IA32_SYSENTER_EIP, reinterpret_cast<u64>(entry_SYSENTER_compat));
	wrmsr(MSR_SYSCALL_MASK, SYSCALL_FLAG_MASK);
}

// A CPU set up twice is told about, not stopped: the rest of the set-up is
// repeatable.
void wait_for_master_cpu(unsigned int cpu)
{
	unsigned long bit = 1ul << (cpu % 64);
	if (__atomic_fetch_or(&cpu_initialized_mask.bits[cpu / 64], bit, __ATOMIC_SEQ_CST) & bit)
		WARN(1, "CPU#%u already initialized!\n", cpu);
	while (!((__atomic_load_n(&cpu_callout_mask.bits[cpu / 64], __ATOMIC_ACQUIRE) >> (cpu % 64)) & 1))
		cpu_relax();
}

void cpu_init(void)
{
	unsigned int cpu = static_cast<unsigned int>(smp_processor_id());
	task_struct *me = current;
	cpu_entry_area *cea = get_cpu_entry_area(cpu);
	tss_struct *tss = this_cpu_ptr(&cpu_tss_rw);

	wait_for_master_cpu(cpu);
	cr4_init_shadow();
	if (cpu)
		load_ucode_ap();
	if (this_cpu_read(numa_node) == 0 && early_cpu_to_node(static_cast<int>(cpu)) != NUMA_NO_NODE)
		this_cpu_write(numa_node, early_cpu_to_node(static_cast<int>(cpu)));
	pr_debug("Initializing CPU#%d\n", cpu);
	cr4_clear_bits(CR4_VME_PVI_TSD_DE);

	switch_to_new_gdt(cpu);
	asm volatile("movl %0, %%fs" ::"r"(0) : "memory");
	load_current_idt();

	memset(me->thread.tls_array, 0, sizeof(me->thread.tls_array));
	syscall_init();
	wrmsr(MSR_FS_BASE, 0);
	wrmsr(MSR_KERNEL_GS_BASE, 0);
	__atomic_signal_fence(__ATOMIC_SEQ_CST);
	x2apic_setup();

	// The stack tops are computed on the first bring-up only; later ones
	// reuse them.
	unsigned long *ist = this_cpu_ptr(&orig_ist[0]);
	if (!ist[0]) {
		unsigned long top = reinterpret_cast<unsigned long>(&cea->exception_stacks);
		for (int v = 0; v < N_EXCEPTION_STACKS; v++) {
			top += exception_stack_sizes[v];
			ist[v] = top;
			tss->x86_tss.ist[v] = top;
			if (v == DEBUG_STACK)
				this_cpu_write(debug_stack_addr, top);
		}
	}
	tss->x86_tss.io_bitmap_base = IO_BITMAP_OFFSET;
	// No port for threads without a bitmap, one long beyond the map too:
	// the processor reads up to 8 bits past its end.
	memset(tss->io_bitmap, 0xff, sizeof(tss->io_bitmap));

	// The initial address space is the only one until processes exist.
	BUG_ON(me->mm);

	set_tss_desc(get_cpu_gdt_rw(cpu), reinterpret_cast<unsigned long>(&cea->tss));
	asm volatile("ltr %w0" ::"r"(__TSS_SEL));
	tss->x86_tss.sp0 = reinterpret_cast<unsigned long>(&cea->entry_stack_page + 1);
	cpu_init_irq_stack();
	// The initial address space has no LDT.
	asm volatile("lldt %w0" ::"r"(0));

	set_debugreg_zero();
	fpu__init_cpu();
	load_fixmap_gdt(cpu);
}
