// The operation groups filled with the native routines, the slot lookup of
// the default patcher, and the per-processor lazy modes.
#include <asm/boot_layout.h>
#include <asm/bugs_runtime.h>
#include <asm/cpu_entry_area.h>
#include <asm/cpufeature.h>
#include <asm/desc.h>
#include <asm/desc_defs.h>
#include <asm/entry.h>
#include <asm/extable.h>
#include <asm/ldt.h>
#include <asm/msr.h>
#include <asm/paravirt_types.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/pti.h>
#include <korva/bug.h>
#include <korva/ioport.h>
#include <korva/irqflags.h>
#include <korva/percpu.h>
#include <korva/preempt.h>
#include <korva/printk.h>
#include <korva/sched.h>
#include <korva/smp.h>
#include <korva/string.h>
#include <korva/tsc.h>

void native_io_delay(void);
extern "C" void native_load_gs_index(unsigned int);
// The same routines under the types of the slots they fill, so that the
// tables are constant data.
extern "C" void pv_usergs_sysret64_label(void) asm("swapgs_restore_regs_and_return_to_usermode");
extern "C" void pv_iret_label(void) asm("native_iret");
extern "C" void pv_ident_64_thunk(void) asm("_paravirt_ident_64");
extern "C" void pv_nop_void(void) asm("_paravirt_nop");
extern "C" void pv_nop_ldt(desc_struct *, unsigned) asm("_paravirt_nop");
extern "C" void pv_nop_task(task_struct *) asm("_paravirt_nop");
extern "C" void pv_nop_mm2(mm_struct *, mm_struct *) asm("_paravirt_nop");
extern "C" void pv_nop_mm(mm_struct *) asm("_paravirt_nop");
extern "C" void pv_nop_pgd(mm_struct *, u64 *) asm("_paravirt_nop");
extern "C" void pv_nop_alloc(mm_struct *, unsigned long) asm("_paravirt_nop");
extern "C" void pv_nop_release(unsigned long) asm("_paravirt_nop");

// The routines that keep every register: the callee-save slots.
extern "C" void native_save_fl_thunk(void), native_restore_fl_thunk(void),
	native_irq_disable_thunk(void), native_irq_enable_thunk(void);
asm(R"(
	.pushsection .text
	.globl native_save_fl_thunk, native_restore_fl_thunk
	.globl native_irq_disable_thunk, native_irq_enable_thunk
native_save_fl_thunk:
	pushfq
	popq	%rax
	ret
native_restore_fl_thunk:
	pushq	%rdi
	popfq
	ret
native_irq_disable_thunk:
	cli
	ret
native_irq_enable_thunk:
	sti
	ret
	.popsection
)");

namespace {

unsigned long native_get_debugreg(int regno)
{
	unsigned long v = 0;
	switch (regno) {
	case 0: asm volatile("mov %%db0, %0" : "=r"(v)); break;
	case 1: asm volatile("mov %%db1, %0" : "=r"(v)); break;
	case 2: asm volatile("mov %%db2, %0" : "=r"(v)); break;
	case 3: asm volatile("mov %%db3, %0" : "=r"(v)); break;
	case 6: asm volatile("mov %%db6, %0" : "=r"(v)); break;
	case 7: asm volatile("mov %%db7, %0" : "=r"(v)); break;
	default: BUG();
	}
	return v;
}

void native_set_debugreg(int regno, unsigned long v)
{
	switch (regno) {
	case 0: asm volatile("mov %0, %%db0" ::"r"(v)); break;
	case 1: asm volatile("mov %0, %%db1" ::"r"(v)); break;
	case 2: asm volatile("mov %0, %%db2" ::"r"(v)); break;
	case 3: asm volatile("mov %0, %%db3" ::"r"(v)); break;
	case 6: asm volatile("mov %0, %%db6" ::"r"(v)); break;
	case 7: asm volatile("mov %0, %%db7" ::"r"(v)); break;
	default: BUG();
	}
}

unsigned long native_read_cr0(void)
{
	unsigned long v;
	asm volatile("mov %%cr0, %0" : "=r"(v));
	return v;
}
void native_write_cr0(unsigned long v) { asm volatile("mov %0, %%cr0" ::"r"(v) : "memory"); }
void native_write_cr4(unsigned long v) { asm volatile("mov %0, %%cr4" ::"r"(v) : "memory"); }
unsigned long native_read_cr8(void)
{
	unsigned long v;
	asm volatile("mov %%cr8, %0" : "=r"(v));
	return v;
}
void native_write_cr8(unsigned long v) { asm volatile("mov %0, %%cr8" ::"r"(v) : "memory"); }
unsigned long native_read_cr2(void) { return read_cr2(); }
void native_write_cr2(unsigned long v) { asm volatile("mov %0, %%cr2" ::"r"(v) : "memory"); }
unsigned long native_read_cr3(void) { return __read_cr3(); }
void native_write_cr3(unsigned long v) { write_cr3(v); }

// Loading the task register marks its descriptor busy, a write the
// read-only alias in the entry area would refuse: the load goes through the
// writable table.
void native_load_tr_desc(void)
{
	unsigned int cpu = static_cast<unsigned>(smp_processor_id());
	desc_ptr cur;
	asm volatile("sgdt %0" : "=m"(cur));
	u64 alias = reinterpret_cast<u64>(get_cpu_entry_area(cpu)->gdt);
	if (cur.address != alias) {
		asm volatile("ltr %w0" ::"r"(__TSS_SEL));
		return;
	}
	desc_ptr direct = {cur.size, reinterpret_cast<u64>(get_cpu_gdt_rw(cpu))};
	asm volatile("lgdt %0" ::"m"(direct) : "memory");
	asm volatile("ltr %w0" ::"r"(__TSS_SEL));
	asm volatile("lgdt %0" ::"m"(cur) : "memory");
}
void native_load_gdt(const desc_ptr *d) { asm volatile("lgdt %0" ::"m"(*d)); }
void native_load_idt(const desc_ptr *d) { load_idt(d); }

void native_set_ldt(const void *addr, unsigned entries)
{
	if (!entries) {
		asm volatile("lldt %w0" ::"q"(0));
		return;
	}
	unsigned long a = reinterpret_cast<unsigned long>(addr);
	unsigned long limit = entries * 8ul - 1;
	u64 *gdt = get_cpu_gdt_rw(smp_processor_id());
	gdt[GDT_ENTRY_LDT] = (limit & 0xffff) | ((a & 0xffffff) << 16) | (0x82ull << 40) |
			     (((limit >> 16) & 0xf) << 48) | (((a >> 24) & 0xff) << 56);
	gdt[GDT_ENTRY_LDT + 1] = a >> 32;
	asm volatile("lldt %w0" ::"q"(GDT_ENTRY_LDT * 8));
}

unsigned long native_store_tr(void)
{
	unsigned long tr;
	asm volatile("str %0" : "=r"(tr));
	return tr;
}

void native_write_ldt_entry(desc_struct *ldt, int entry, const void *desc) { memcpy(&ldt[entry], desc, 8); }
void native_write_gdt_entry(desc_struct *gdt, int entry, const void *desc, int type)
{
	// TSS and LDT descriptors are 16 bytes.
	memcpy(&gdt[entry], desc, type == 9 || type == 2 ? 16 : 8);
}
void native_write_idt_entry(gate_struct *idt, int entry, const gate_struct *gate)
{
	memcpy(&idt[entry], gate, sizeof(*gate));
}

void native_load_sp0(unsigned long sp0) { this_cpu_ptr(&cpu_tss_rw)->x86_tss.sp0 = sp0; }
void native_set_iopl_mask(unsigned) {}
void native_wbinvd(void) { asm volatile("wbinvd" ::: "memory"); }

void native_cpuid(unsigned *eax, unsigned *ebx, unsigned *ecx, unsigned *edx)
{
	asm volatile("cpuid" : "=a"(*eax), "=b"(*ebx), "=c"(*ecx), "=d"(*edx) : "0"(*eax), "2"(*ecx) : "memory");
}

u64 pv_read_msr(unsigned int msr) { return native_read_msr(msr); }
void pv_write_msr(unsigned int msr, unsigned lo, unsigned hi)
{
	native_write_msr(msr, (static_cast<u64>(hi) << 32) | lo);
}
u64 pv_read_msr_safe(unsigned int msr, int *err) { return native_read_msr_safe(msr, err); }
int pv_write_msr_safe(unsigned int msr, unsigned lo, unsigned hi)
{
	return native_write_msr_safe(msr, (static_cast<u64>(hi) << 32) | lo);
}
u64 pv_read_pmc(int counter) { return native_read_pmc(counter); }
void native_swapgs(void) { asm volatile("swapgs" ::: "memory"); }

// Buffers are cleared before idling when the mitigation asks for it.
void idle_clear_buffers(void)
{
	if (static_key_enabled(&mds_idle_clear)) {
		u16 ds = __KERNEL_DS;
		asm volatile("verw %0" ::"m"(ds) : "cc");
	}
}
void native_safe_halt(void)
{
	idle_clear_buffers();
	asm volatile("sti; hlt" ::: "memory");
}
void native_halt_op(void)
{
	idle_clear_buffers();
	asm volatile("hlt" ::: "memory");
}

u64 native_steal_clock(int) { return 0; }
u64 native_sched_clock_op(void) { return native_sched_clock(); }

void native_flush_tlb_user(void)
{
	WARN_ON_ONCE(preempt_count() == 0 && !irqs_disabled());
	write_cr3(__read_cr3());
}

void native_flush_tlb_kernel(void)
{
	if (boot_cpu_has(X86_FEATURE_INVPCID)) {
		struct {
			u64 pcid, addr;
		} desc = {0, 0};
		asm volatile("invpcid %0, %1" ::"m"(desc), "r"(2ul) : "memory");
		return;
	}
	unsigned long flags = arch_local_irq_save();
	unsigned long cr4 = __read_cr4();
	native_write_cr4(cr4 ^ (1ul << 7));
	native_write_cr4(cr4);
	arch_local_irq_restore(flags);
}

void native_flush_tlb_one_user(unsigned long addr) { asm volatile("invlpg (%0)" ::"r"(addr) : "memory"); }

// INTERIM (docs/interim.md): no other processor's TLB is shot down through
// this slot and no gather batch exists; both wait for the TLB code.
void native_flush_tlb_others(const cpumask *, const void *) { WARN_ON_ONCE(1); }
void native_tlb_remove_table(void *, void *) { WARN_ON_ONCE(1); }

int native_pgd_alloc(mm_struct *) { return 0; }
void native_set_pte(u64 *p, u64 v) { WRITE_ONCE(*p, v); }
void native_set_pte_at(mm_struct *, unsigned long, u64 *p, u64 v) { WRITE_ONCE(*p, v); }
u64 native_ptep_modify_prot_start(mm_struct *, unsigned long, u64 *p) { return __atomic_exchange_n(p, 0ull, __ATOMIC_SEQ_CST); }
void native_ptep_modify_prot_commit(mm_struct *mm, unsigned long addr, u64 *p, u64 v)
{
	pv_mmu_ops.set_pte_at(mm, addr, p, v);
}
void native_set_fixmap(unsigned idx, u64 phys, u64 flags) { __set_fixmap(idx, phys, flags); }
} // namespace

pv_info_t pv_info = {0, 1, 0x33, "bare hardware"};

struct pv_init_ops pv_init_ops = {native_patch};

struct pv_time_ops pv_time_ops = {native_sched_clock_op, native_steal_clock};

struct pv_cpu_ops pv_cpu_ops = {
	native_get_debugreg,
	native_set_debugreg,
	native_read_cr0,
	native_write_cr0,
	native_write_cr4,
	native_read_cr8,
	native_write_cr8,
	native_load_tr_desc,
	native_load_gdt,
	native_load_idt,
	native_set_ldt,
	native_store_tr,
	load_TLS,
	native_load_gs_index,
	native_write_ldt_entry,
	native_write_gdt_entry,
	native_write_idt_entry,
	pv_nop_ldt,
	pv_nop_ldt,
	native_load_sp0,
	native_set_iopl_mask,
	native_wbinvd,
	native_io_delay,
	native_cpuid,
	pv_read_msr,
	pv_write_msr,
	pv_read_msr_safe,
	pv_write_msr_safe,
	pv_read_pmc,
	pv_usergs_sysret64_label,
	pv_iret_label,
	native_swapgs,
	pv_nop_task,
	pv_nop_task,
};

struct pv_irq_ops pv_irq_ops = {
	{native_save_fl_thunk},
	{native_restore_fl_thunk},
	{native_irq_disable_thunk},
	{native_irq_enable_thunk},
	native_safe_halt,
	native_halt_op,
};

const struct pv_mmu_ops pv_mmu_ops = {
	native_read_cr2,
	native_write_cr2,
	native_read_cr3,
	native_write_cr3,
	pv_nop_mm2,
	pv_nop_mm2,
	pv_nop_mm,
	native_flush_tlb_user,
	native_flush_tlb_kernel,
	native_flush_tlb_one_user,
	native_flush_tlb_others,
	native_tlb_remove_table,
	native_pgd_alloc,
	pv_nop_pgd,
	pv_nop_alloc,
	pv_nop_alloc,
	pv_nop_alloc,
	pv_nop_alloc,
	pv_nop_release,
	pv_nop_release,
	pv_nop_release,
	pv_nop_release,
	native_set_pte,
	native_set_pte_at,
	native_set_pte,
	native_ptep_modify_prot_start,
	native_ptep_modify_prot_commit,
	{pv_ident_64_thunk},
	{pv_ident_64_thunk},
	{pv_ident_64_thunk},
	{pv_ident_64_thunk},
	native_set_pte,
	{pv_ident_64_thunk},
	{pv_ident_64_thunk},
	{pv_ident_64_thunk},
	{pv_ident_64_thunk},
	// Top-level entries keep page-table isolation's user half in step.
	set_pgd,
	{pv_nop_void, pv_nop_void, pv_nop_void},
	native_set_fixmap,
};

const void *paravirt_slot_target(u8 type)
{
	paravirt_patch_template tmpl;
	memset(&tmpl, 0, sizeof(tmpl));
	tmpl.init = pv_init_ops;
	tmpl.time = pv_time_ops;
	tmpl.cpu = pv_cpu_ops;
	tmpl.irq = pv_irq_ops;
	tmpl.mmu = pv_mmu_ops;
	if (type >= sizeof(tmpl) / sizeof(void *))
		return nullptr;
	void *slots[sizeof(tmpl) / sizeof(void *)];
	memcpy(slots, &tmpl, sizeof(tmpl));
	return slots[type];
}

// ---- Lazy modes ----

static DEFINE_PER_CPU(paravirt_lazy_mode, paravirt_lazy_mode_state);

static void enter_lazy(paravirt_lazy_mode mode)
{
	BUG_ON(this_cpu_read(paravirt_lazy_mode_state) != PARAVIRT_LAZY_NONE);
	this_cpu_write(paravirt_lazy_mode_state, mode);
}

static void leave_lazy(paravirt_lazy_mode mode)
{
	BUG_ON(this_cpu_read(paravirt_lazy_mode_state) != mode);
	this_cpu_write(paravirt_lazy_mode_state, PARAVIRT_LAZY_NONE);
}

void paravirt_enter_lazy_mmu(void) { enter_lazy(PARAVIRT_LAZY_MMU); }
void paravirt_leave_lazy_mmu(void) { leave_lazy(PARAVIRT_LAZY_MMU); }

paravirt_lazy_mode paravirt_get_lazy_mode(void)
{
	if (in_interrupt())
		return PARAVIRT_LAZY_NONE;
	return this_cpu_read(paravirt_lazy_mode_state);
}

void paravirt_flush_lazy_mmu(void)
{
	preempt_disable();
	if (paravirt_get_lazy_mode() == PARAVIRT_LAZY_MMU) {
		pv_mmu_ops.lazy_mode.leave();
		pv_mmu_ops.lazy_mode.enter();
	}
	preempt_enable();
}

void paravirt_start_context_switch(task_struct *prev)
{
	BUG_ON(preempt_count() == 0);
	if (this_cpu_read(paravirt_lazy_mode_state) == PARAVIRT_LAZY_MMU) {
		pv_mmu_ops.lazy_mode.leave();
		set_tsk_thread_flag(prev, TIF_LAZY_MMU_UPDATES);
	}
	enter_lazy(PARAVIRT_LAZY_CPU);
}

void paravirt_end_context_switch(task_struct *next)
{
	BUG_ON(preempt_count() == 0);
	leave_lazy(PARAVIRT_LAZY_CPU);
	if (test_tsk_thread_flag(next, TIF_LAZY_MMU_UPDATES)) {
		clear_tsk_thread_flag(next, TIF_LAZY_MMU_UPDATES);
		pv_mmu_ops.lazy_mode.enter();
	}
}

void default_banner(void) { pr_info("Booting paravirtualized kernel on %s\n", pv_info.name); }

static resource reserve_ioports = {0, 0xffff, "paravirt-ioport", IORESOURCE_IO | IORESOURCE_BUSY, 0, nullptr, nullptr, nullptr};

int paravirt_disable_iospace(void) { return request_resource(&ioport_resource, &reserve_ioports); }
