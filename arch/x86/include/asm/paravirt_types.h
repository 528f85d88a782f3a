#pragma once
// The paravirtual operation groups: privileged processor operations reached
// through tables a hypervisor guest could replace. This image fills them
// with the native routines; patch sites name a slot by its index in the
// concatenation of the groups (`paravirt_patch_template`).
#include <asm/paravirt_patch.h>
#include <korva/types.h>

struct desc_ptr;
struct desc_struct;
struct gate_struct;
struct task_struct;
struct thread_struct;
struct mm_struct;
struct cpumask;

// A routine that preserves every register but its result.
struct paravirt_callee_save {
	void (*func)(void);
};

struct pv_init_ops {
	unsigned (*patch)(u8 type, u16 clobbers, void *insn_buff, unsigned long addr, unsigned len);
};

struct pv_time_ops {
	u64 (*sched_clock)(void);
	u64 (*steal_clock)(int cpu);
};

struct pv_cpu_ops {
	unsigned long (*get_debugreg)(int regno);
	void (*set_debugreg)(int regno, unsigned long value);
	unsigned long (*read_cr0)(void);
	void (*write_cr0)(unsigned long);
	void (*write_cr4)(unsigned long);
	unsigned long (*read_cr8)(void);
	void (*write_cr8)(unsigned long);
	void (*load_tr_desc)(void);
	void (*load_gdt)(const desc_ptr *);
	void (*load_idt)(const desc_ptr *);
	void (*set_ldt)(const void *desc, unsigned entries);
	unsigned long (*store_tr)(void);
	void (*load_tls)(const task_struct *t, unsigned int cpu);
	void (*load_gs_index)(unsigned int idx);
	void (*write_ldt_entry)(desc_struct *ldt, int entry, const void *desc);
	void (*write_gdt_entry)(desc_struct *gdt, int entry, const void *desc, int type);
	void (*write_idt_entry)(gate_struct *idt, int entry, const gate_struct *gate);
	void (*alloc_ldt)(desc_struct *ldt, unsigned entries);
	void (*free_ldt)(desc_struct *ldt, unsigned entries);
	void (*load_sp0)(unsigned long sp0);
	void (*set_iopl_mask)(unsigned mask);
	void (*wbinvd)(void);
	void (*io_delay)(void);
	void (*cpuid)(unsigned *eax, unsigned *ebx, unsigned *ecx, unsigned *edx);
	u64 (*read_msr)(unsigned int msr);
	void (*write_msr)(unsigned int msr, unsigned low, unsigned high);
	u64 (*read_msr_safe)(unsigned int msr, int *err);
	int (*write_msr_safe)(unsigned int msr, unsigned low, unsigned high);
	u64 (*read_pmc)(int counter);
	void (*usergs_sysret64)(void); // entry-code labels: jumped to, never called
	void (*iret)(void);
	void (*swapgs)(void);
	void (*start_context_switch)(task_struct *prev);
	void (*end_context_switch)(task_struct *next);
};

struct pv_irq_ops {
	paravirt_callee_save save_fl;
	paravirt_callee_save restore_fl;
	paravirt_callee_save irq_disable;
	paravirt_callee_save irq_enable;
	void (*safe_halt)(void);
	void (*halt)(void);
};

struct pv_lazy_ops {
	void (*enter)(void);
	void (*leave)(void);
	void (*flush)(void);
};

struct pv_mmu_ops {
	unsigned long (*read_cr2)(void);
	void (*write_cr2)(unsigned long);
	unsigned long (*read_cr3)(void);
	void (*write_cr3)(unsigned long);
	void (*activate_mm)(mm_struct *prev, mm_struct *next);
	void (*dup_mmap)(mm_struct *oldmm, mm_struct *mm);
	void (*exit_mmap)(mm_struct *mm);
	void (*flush_tlb_user)(void);
	void (*flush_tlb_kernel)(void);
	void (*flush_tlb_one_user)(unsigned long addr);
	void (*flush_tlb_others)(const cpumask *cpus, const void *info);
	void (*tlb_remove_table)(void *tlb, void *table);
	int (*pgd_alloc)(mm_struct *mm);
	void (*pgd_free)(mm_struct *mm, u64 *pgd);
	void (*alloc_pte)(mm_struct *mm, unsigned long pfn);
	void (*alloc_pmd)(mm_struct *mm, unsigned long pfn);
	void (*alloc_pud)(mm_struct *mm, unsigned long pfn);
	void (*alloc_p4d)(mm_struct *mm, unsigned long pfn);
	void (*release_pte)(unsigned long pfn);
	void (*release_pmd)(unsigned long pfn);
	void (*release_pud)(unsigned long pfn);
	void (*release_p4d)(unsigned long pfn);
	void (*set_pte)(u64 *ptep, u64 pte);
	void (*set_pte_at)(mm_struct *mm, unsigned long addr, u64 *ptep, u64 pte);
	void (*set_pmd)(u64 *pmdp, u64 pmd);
	u64 (*ptep_modify_prot_start)(mm_struct *mm, unsigned long addr, u64 *ptep);
	void (*ptep_modify_prot_commit)(mm_struct *mm, unsigned long addr, u64 *ptep, u64 pte);
	paravirt_callee_save pte_val;
	paravirt_callee_save make_pte;
	paravirt_callee_save pgd_val;
	paravirt_callee_save make_pgd;
	void (*set_pud)(u64 *pudp, u64 pud);
	paravirt_callee_save pmd_val;
	paravirt_callee_save make_pmd;
	paravirt_callee_save pud_val;
	paravirt_callee_save make_pud;
	void (*set_p4d)(u64 *p4dp, u64 p4d);
	pv_lazy_ops lazy_mode;
	void (*set_fixmap)(unsigned idx, u64 phys, u64 flags);
};

// Not instantiated in this image; present for the slot numbering.
struct pv_lock_ops {
	void (*queued_spin_lock_slowpath)(void);
	paravirt_callee_save queued_spin_unlock;
	void (*wait)(void);
	void (*kick)(void);
	paravirt_callee_save vcpu_is_preempted;
};

struct paravirt_patch_template {
	pv_init_ops init;
	pv_time_ops time;
	pv_cpu_ops cpu;
	pv_irq_ops irq;
	pv_mmu_ops mmu;
	pv_lock_ops lock;
};

#define PARAVIRT_PATCH(field) static_cast<u8>(__builtin_offsetof(paravirt_patch_template, field) / 8)
static_assert(PARAVIRT_PATCH(cpu.wbinvd) == PV_WBINVD);
static_assert(PARAVIRT_PATCH(cpu.usergs_sysret64) == PV_USERGS_SYSRET64);
static_assert(PARAVIRT_PATCH(cpu.iret) == PV_IRET);
static_assert(PARAVIRT_PATCH(cpu.swapgs) == PV_SWAPGS);
static_assert(PARAVIRT_PATCH(irq.save_fl) == PV_SAVE_FL);
static_assert(PARAVIRT_PATCH(irq.restore_fl) == PV_RESTORE_FL);
static_assert(PARAVIRT_PATCH(irq.irq_disable) == PV_IRQ_DISABLE);
static_assert(PARAVIRT_PATCH(irq.irq_enable) == PV_IRQ_ENABLE);
static_assert(PARAVIRT_PATCH(mmu.read_cr2) == PV_READ_CR2);
static_assert(PARAVIRT_PATCH(mmu.read_cr3) == PV_READ_CR3);
static_assert(PARAVIRT_PATCH(mmu.write_cr3) == PV_WRITE_CR3);
static_assert(sizeof(paravirt_patch_template) == 89 * 8);

struct pv_info_t {
	unsigned int kernel_rpl;
	int shared_kernel_pmd;
	u16 extra_user_64bit_cs;
	const char *name;
};

extern pv_info_t pv_info;
extern pv_init_ops pv_init_ops;
extern pv_time_ops pv_time_ops;
extern pv_cpu_ops pv_cpu_ops;
extern pv_irq_ops pv_irq_ops;
extern const pv_mmu_ops pv_mmu_ops;

enum paravirt_lazy_mode {
	PARAVIRT_LAZY_NONE = 0,
	PARAVIRT_LAZY_MMU = 1,
	PARAVIRT_LAZY_CPU = 2,
};
// Thread flag: switched out while in lazy MMU mode.
constexpr unsigned TIF_LAZY_MMU_UPDATES = 27;

const void *paravirt_slot_target(u8 type);
void paravirt_enter_lazy_mmu(void);
void paravirt_leave_lazy_mmu(void);
void paravirt_flush_lazy_mmu(void);
void paravirt_start_context_switch(task_struct *prev);
void paravirt_end_context_switch(task_struct *next);
paravirt_lazy_mode paravirt_get_lazy_mode(void);
void native_pv_lock_init(void);
void default_banner(void);
int paravirt_disable_iospace(void);
