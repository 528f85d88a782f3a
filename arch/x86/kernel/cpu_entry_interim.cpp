// INTERIM (docs/interim.md): what per-CPU set-up must give the entry code
// on this processor: its GDT and TSS (reached through its entry area), the
// interrupt-stack table, the interrupt stack, and the system-call MSRs.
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

__section(".data..percpu..page_aligned") gdt_page_t gdt_page;

struct irq_stack_union_t {
	char irq_stack[IRQ_STACK_SIZE];
} __aligned(16384);
__section(".data..percpu..page_aligned") irq_stack_union_t irq_stack_union;

__section(".data..percpu..page_aligned") exception_stacks_t exception_stacks;
__section(".data..percpu..page_aligned") entry_stack_page_t entry_stack_storage;

extern "C" char init_thread_union[];

namespace {
constexpr u32 MSR_STAR = 0xc0000081;
constexpr u32 MSR_LSTAR = 0xc0000082;
constexpr u32 MSR_CSTAR = 0xc0000083;
constexpr u32 MSR_SYSCALL_MASK = 0xc0000084;
constexpr u32 MSR_IA32_SYSENTER_CS = 0x174;
constexpr u32 MSR_IA32_SYSENTER_ESP = 0x175;
constexpr u32 MSR_IA32_SYSENTER_EIP = 0x176;
// TF, IF, DF, IOPL, NT and AC are cleared on SYSCALL.
constexpr u64 SYSCALL_FLAG_MASK = 0x47700;

void set_tss_desc(u64 *gdt, unsigned long addr)
{
	unsigned long limit = IO_BITMAP_OFFSET + IO_BITMAP_BYTES;
	u64 lo = (limit & 0xffff) | ((addr & 0xffffff) << 16) | (0x89ull << 40) |
		 (((limit >> 16) & 0xf) << 48) | (((addr >> 24) & 0xff) << 56);
	gdt[GDT_ENTRY_TSS] = lo;
	gdt[GDT_ENTRY_TSS + 1] = addr >> 32;
}
} // namespace

u64 *get_cpu_gdt_rw(unsigned int cpu) { return per_cpu(gdt_page, cpu).gdt; }

void syscall_init_interim(void)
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
	wrmsr(MSR_IA32_SYSENTER_CS, __KERNEL_CS);
	wrmsr(MSR_IA32_SYSENTER_ESP, reinterpret_cast<u64>(&cea->entry_stack_page + 1));
	wrmsr(MSR_IA32_SYSENTER_EIP, reinterpret_cast<u64>(entry_SYSENTER_compat));
	wrmsr(MSR_SYSCALL_MASK, SYSCALL_FLAG_MASK);
}

void cpu_init_entry_interim(void)
{
	unsigned int cpu = static_cast<unsigned>(smp_processor_id());
	cpu_entry_area *cea = get_cpu_entry_area(cpu);
	tss_struct *tss = this_cpu_ptr(&cpu_tss_rw);
	// The processor reaches its stacks through the entry area, which the
	// user half maps as well.
	exception_stacks_t *es = &cea->exception_stacks;
	unsigned long *ist = this_cpu_ptr(&orig_ist[0]);
	ist[DOUBLEFAULT_STACK] = reinterpret_cast<unsigned long>(es->df + sizeof(es->df));
	ist[NMI_STACK] = reinterpret_cast<unsigned long>(es->nmi + sizeof(es->nmi));
	ist[DEBUG_STACK] = reinterpret_cast<unsigned long>(es->db + sizeof(es->db));
	ist[MCE_STACK] = reinterpret_cast<unsigned long>(es->mc + sizeof(es->mc));
	for (int i = 0; i < N_EXCEPTION_STACKS; i++)
		tss->x86_tss.ist[i] = ist[i];
	tss->x86_tss.sp0 = reinterpret_cast<unsigned long>(&cea->entry_stack_page + 1);
	tss->x86_tss.io_bitmap_base = IO_BITMAP_OFFSET;
	memset(tss->io_bitmap, 0xff, sizeof(tss->io_bitmap)); // no port for threads without a bitmap
	char *irq_top = this_cpu_ptr(&irq_stack_union)->irq_stack + IRQ_STACK_SIZE;
	// The top word is kept for the interrupted stack pointer.
	this_cpu_write(irq_stack_ptr, irq_top - 8);
	update_task_stack_top(reinterpret_cast<unsigned long>(current->stack) + THREAD_SIZE);

	// Each processor has its own table (a TSS descriptor turns busy when
	// loaded). The task register is loaded through the writable table;
	// afterwards the processor reads the read-only alias in the entry area.
	u64 *gdt = this_cpu_ptr(&gdt_page)->gdt;
	memcpy(gdt, boot_gdt, sizeof(gdt_page.gdt));
	desc_ptr d = {GDT_ENTRIES * 8 - 1, reinterpret_cast<u64>(gdt)};
	asm volatile("lgdt %0" ::"m"(d) : "memory");
	set_tss_desc(gdt, reinterpret_cast<unsigned long>(&cea->tss));
	asm volatile("ltr %w0" ::"r"(__TSS_SEL));
	desc_ptr ro = {GDT_ENTRIES * 8 - 1, reinterpret_cast<u64>(cea->gdt)};
	asm volatile("lgdt %0" ::"m"(ro) : "memory");
	syscall_init_interim();
}
