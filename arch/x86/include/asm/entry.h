#pragma once
// Per-CPU state the entry code uses, and the services around it.
#include <asm/entry_layout.h>
#include <asm/io_bitmap.h>
#include <asm/ptrace.h>
#include <korva/compiler.h>
#include <korva/percpu.h>
#include <korva/types.h>

struct x86_hw_tss {
	u32 reserved1;
	u64 sp0; // entry stack top
	u64 sp1; // current task's stack top
	u64 sp2;
	u64 reserved2;
	u64 ist[7];
	u32 reserved3;
	u32 reserved4;
	u16 reserved5;
	u16 io_bitmap_base;
} __packed;
static_assert(sizeof(x86_hw_tss) == 104);
static_assert(__builtin_offsetof(x86_hw_tss, sp0) == TSS_sp0);
static_assert(__builtin_offsetof(x86_hw_tss, sp1) == TSS_sp1);
static_assert(__builtin_offsetof(x86_hw_tss, ist) == TSS_ist);

// The I/O bitmap follows the hardware part; one extra long of ones ends it,
// as the processor may read a byte past the last port's. Whole pages: the
// processor's entry area maps them, and nothing else may share them.
struct tss_struct {
	x86_hw_tss x86_tss;
	unsigned long io_bitmap[IO_BITMAP_LONGS + 1];
} __aligned(4096);
static_assert(sizeof(tss_struct) == 3 * 4096);
constexpr unsigned int IO_BITMAP_OFFSET = __builtin_offsetof(tss_struct, io_bitmap);

DECLARE_PER_CPU(tss_struct, cpu_tss_rw);
DECLARE_PER_CPU(unsigned long, rsp_scratch);
DECLARE_PER_CPU(int, irq_nest_count);
DECLARE_PER_CPU(char *, irq_stack_ptr);
// The exception stacks, lowest first: double fault, NMI, debug (two
// levels), machine check.
DECLARE_PER_CPU(unsigned long, orig_ist[N_EXCEPTION_STACKS]);

extern "C" {
// Entry points the gates and MSRs point at.
void entry_SYSCALL_64(void);
void entry_INT80_compat(void);
void entry_SYSENTER_compat(void);
void entry_SYSCALL_compat(void);
void divide_error(void);
void debug(void);
void nmi(void);
void int3(void);
void overflow(void);
void bounds(void);
void invalid_op(void);
void device_not_available(void);
void double_fault(void);
void coprocessor_segment_overrun(void);
void invalid_TSS(void);
void segment_not_present(void);
void stack_segment(void);
void general_protection(void);
void page_fault(void);
void spurious_interrupt_bug(void);
void coprocessor_error(void);
void alignment_check(void);
void machine_check(void);
void simd_coprocessor_error(void);
extern char irq_entries_start[], spurious_entries_start[];
extern char native_irq_return_iret[], repeat_nmi[], end_repeat_nmi[];
extern char __end_entry_SYSENTER_compat[];
extern char __entry_text_start[], __entry_text_end[];
extern char _entry_trampoline[], entry_SYSCALL_64_trampoline[];

void do_syscall_64(unsigned long nr, pt_regs *regs);
void do_page_fault(pt_regs *regs, unsigned long error_code);
void do_int80_syscall_32(pt_regs *regs);
// Nonzero when the SYSRET exit may be used.
long do_fast_syscall_32(pt_regs *regs);
// Ends a tracked CPU's user-mode stretch (context tracking) on every entry from user mode.
void enter_from_user_mode(void);
void prepare_exit_to_usermode(pt_regs *regs);
void syscall_return_slowpath(pt_regs *regs);
pt_regs *sync_regs(pt_regs *eregs);
struct bad_iret_stack;
bad_iret_stack *fixup_bad_iret(bad_iret_stack *s);
void retint_kernel_preempt(void);
long sys_ni_syscall(const pt_regs *regs);
}

using sys_call_ptr_t = long (*)(const pt_regs *);
extern const sys_call_ptr_t sys_call_table[NR_syscalls];
extern const sys_call_ptr_t ia32_sys_call_table[IA32_NR_syscalls];
extern unsigned long vdso32_int80_landing_pad_interim;

// Per-CPU set-up of the running CPU (descriptor tables, stacks, system-call
// registers), and the parts of it the entry code owns.
void cpu_init(void);
void syscall_init(void);
void cpu_init_irq_stack(void);
void load_current_idt(void);
void load_direct_gdt(unsigned int cpu);
void load_fixmap_gdt(unsigned int cpu);
void load_percpu_segment(unsigned int cpu);
void switch_to_new_gdt(unsigned int cpu);
void setup_cpu_local_masks(void);
DECLARE_PER_CPU(unsigned long, debug_stack_addr);

void trap_init(void);
void idt_setup_early_traps(void);
void idt_setup_early_pf(void);
void idt_setup_apic_and_irq_gates(void);
void set_intr_gate(unsigned int n, const void *addr);
void alloc_intr_gate(unsigned int n, const void *addr);
void update_intr_gate(unsigned int n, const void *addr);
void idt_invalidate(void *addr);
// The current task's kernel stack top: entries from user mode move there
// from the entry stack.
inline void update_task_stack_top(unsigned long top)
{
	asm volatile("movq %0, %%gs:cpu_tss_rw+%c1" ::"r"(top), "i"(TSS_sp1) : "memory");
}
inline unsigned long current_task_stack_top()
{
	unsigned long v;
	asm volatile("movq %%gs:cpu_tss_rw+%c1, %0" : "=r"(v) : "i"(TSS_sp1));
	return v;
}
