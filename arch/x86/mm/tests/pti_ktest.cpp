// Page-table isolation and the processors' entry areas from inside: what
// the entry areas map and what the processor takes from them, what the user
// half of the kernel's top-level table maps, and a ring-3 page that makes a
// system call, takes timer interrupts and faults on a kernel address while
// it runs on that half. Run with "pti=on"; without isolation the kernel
// address is mapped but not accessible.
#include "../../kernel/tests/test_mapping.h"
#include "../../kernel/tests/user_mode.h"
#include <asm/cpu_entry_area.h>
#include <asm/cpufeature.h>
#include <asm/desc.h>
#include <asm/ldt.h>
#include <asm/paravirt_types.h>
#include <asm/espfix.h>
#include <asm/pti.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <korva/irqflags.h>
#include <korva/jiffies.h>
#include <korva/ktest.h>
#include <korva/percpu_alloc.h>
#include <korva/sched.h>
#include <korva/sections.h>
#include <korva/smp.h>
#include <korva/timer.h>
#include <korva/uaccess.h>
#include <korva/vmalloc.h>

namespace {
constexpr u64 P = 0x1, PSE = 0x80, NX = 1ull << 63;
constexpr unsigned long PMD_SIZE = 2ul << 20;

// The leaf entry mapping addr under the given top-level table, or 0.
u64 leaf(const u64 *top, unsigned long addr)
{
	u64 e = top[(addr >> 39) & 511];
	for (int shift = 30; shift >= 12; shift -= 9) {
		if (!(e & P))
			return 0;
		e = static_cast<const u64 *>(__va(e & PTE_ADDR_MASK))[(addr >> shift) & 511];
		if (shift > 12 && (e & P) && (e & PSE))
			return e;
	}
	return (e & P) ? e : 0;
}

unsigned long addr_of(const void *p) { return reinterpret_cast<unsigned long>(p); }
u64 probe_variable;
} // namespace

KTEST(pti, user_half_maps_only_the_entry_mappings)
{
	if (!boot_cpu_has(X86_FEATURE_PTI))
		KTEST_SKIP("page-table isolation is off");
	// Kernel slots of the user half: the LDT alias (while there is an
	// LDT), the entry areas, the espfix stacks and the top slot (entry
	// text, vsyscall page); nothing else.
	for (unsigned slot = 256; slot < 512; slot++) {
		bool allowed = slot == ((0xffff880000000000ul >> 39) & 511) ||
			       slot == ((CPU_ENTRY_AREA_BASE >> 39) & 511) ||
			       slot == ((ESPFIX_BASE_ADDR >> 39) & 511) || slot == 511;
		if (!allowed)
			KEXPECT_EQ(init_top_pgt_user[slot], 0ull);
	}
	// In the top slot only whole 2 MiB pages of entry text, and the
	// vsyscall page's table.
	unsigned long text_lo = addr_of(__entry_text_start), text_hi = addr_of(__entry_text_end);
	KEXPECT_EQ(text_lo & (PMD_SIZE - 1), 0ul);
	const u64 *pud = static_cast<const u64 *>(__va(init_top_pgt_user[511] & PTE_ADDR_MASK));
	for (unsigned i = 0; i < 512; i++) {
		if (!(pud[i] & P))
			continue;
		const u64 *pmd = static_cast<const u64 *>(__va(pud[i] & PTE_ADDR_MASK));
		for (unsigned j = 0; j < 512; j++) {
			if (!(pmd[j] & P))
				continue;
			unsigned long va = 0xffffff8000000000ul | (static_cast<unsigned long>(i) << 30) |
					   (static_cast<unsigned long>(j) << 21);
			bool entry_text = va >= (text_lo & ~(PMD_SIZE - 1)) && va < text_hi;
			bool vsyscall = va == (0xffffffffff600000ul & ~(PMD_SIZE - 1));
			KEXPECT_TRUE(entry_text || vsyscall);
		}
	}

	// Kernel data, page tables, stacks and the direct map are not there;
	// the entry mappings are, read-only where the kernel's copy is.
	struct {
		const char *what;
		unsigned long addr;
		bool mapped;
	} cases[] = {
		{"kernel data", addr_of(&probe_variable), false},
		{"top-level table", addr_of(init_top_pgt), false},
		{"task stack", addr_of(current->stack), false},
		{"direct map", addr_of(__va(0x100000)), false},
		{"read-only data", addr_of(__start_rodata), false},
		{"writable TSS", addr_of(this_cpu_ptr(&cpu_tss_rw)), false},
		{"start-up text", addr_of(_text), false},
		{"SYSCALL entry", reinterpret_cast<unsigned long>(entry_SYSCALL_64), true},
		{"IDT alias", CPU_ENTRY_AREA_RO_IDT, true},
		{"entry area TSS", addr_of(&get_cpu_entry_area(0)->tss), true},
		{"entry stack", addr_of(&get_cpu_entry_area(0)->entry_stack_page), true},
		{"NMI stack", addr_of(get_cpu_entry_area(0)->exception_stacks.nmi), true},
	};
	for (const auto &c : cases) {
		KTEST_INFO("%s\n", c.what);
		KEXPECT_EQ(leaf(init_top_pgt_user, c.addr) != 0, c.mapped);
		if (c.mapped)
			KEXPECT_EQ(leaf(init_top_pgt_user, c.addr), leaf(init_top_pgt, c.addr));
	}
	KEXPECT_EQ(leaf(init_top_pgt_user, addr_of(&get_cpu_entry_area(0)->tss)) & 2, 0ull);
}

KTEST(pti, kernel_translations_are_not_global)
{
	if (!boot_cpu_has(X86_FEATURE_PTI))
		KTEST_SKIP("page-table isolation is off");
	constexpr u64 GLOBAL = 0x100;
	void *v = vmalloc(4096);
	KASSERT_NE(v, nullptr);
	// Global translations would stay in the TLB while user code runs.
	struct {
		const char *what;
		unsigned long addr;
		bool global;
	} cases[] = {
		{"image data", addr_of(&probe_variable), false},
		{"image text", addr_of(_text), false},
		{"direct map", addr_of(__va(0x100000)), false},
		{"vmalloc", addr_of(v), false},
		{"entry area", addr_of(&get_cpu_entry_area(0)->tss), true},
		{"entry text", reinterpret_cast<unsigned long>(entry_SYSCALL_64), true},
	};
	for (const auto &c : cases) {
		KTEST_INFO("%s\n", c.what);
		u64 e = leaf(init_top_pgt, c.addr);
		KEXPECT_NE(e, 0ull);
		KEXPECT_EQ((e & GLOBAL) != 0, c.global && boot_cpu_has(X86_FEATURE_PGE));
	}
	vfree(v);
}

KTEST(pti, user_slots_are_mirrored_and_not_executable_in_the_kernel_half)
{
	if (!boot_cpu_has(X86_FEATURE_PTI))
		KTEST_SKIP("page-table isolation is off");
	constexpr u64 ENTRY = 0x123000 | 0x67; // present, user
	constexpr unsigned U = 44, K = 300;
	u64 saved = init_top_pgt[U], saved_user = init_top_pgt_user[U];
	set_pgd(&init_top_pgt[U], ENTRY);
	KEXPECT_EQ(init_top_pgt_user[U], ENTRY);
	KEXPECT_EQ(init_top_pgt[U], pte_nx_mask() ? ENTRY | NX : ENTRY);
	// A kernel slot is stored as given and the user half keeps its own.
	u64 ksaved = init_top_pgt[K], ksaved_user = init_top_pgt_user[K];
	set_pgd(&init_top_pgt[K], ENTRY);
	KEXPECT_EQ(init_top_pgt[K], ENTRY);
	KEXPECT_EQ(init_top_pgt_user[K], ksaved_user);
	init_top_pgt[K] = ksaved;
	init_top_pgt[U] = saved;
	init_top_pgt_user[U] = saved_user;
}

namespace {
constexpr unsigned long U_CODE = 0x7fffff000000ul, U_DATA = U_CODE + 0x1000, U_STACK = U_CODE + 0x2000;
alignas(4096) u8 code_page[4096];
alignas(4096) u64 data_page[512];
alignas(4096) u8 stack_page[4096];
} // namespace

// RDI = the data page: word 0 the longest spin in TSC counts, word 1 a
// kernel address; word 2 receives getpid's result; the spin ends early when
// a kernel timer sets word 3, which needs interrupts taken from ring 3
// (word 4 says so).
extern "C" char pti_user_blob[], pti_user_blob_end[];
asm(R"(
	.pushsection .rodata
	.globl pti_user_blob, pti_user_blob_end
pti_user_blob:
	movl	$39, %eax
	syscall
	movq	%rax, 16(%rdi)
	rdtsc
	shlq	$32, %rdx
	orq	%rax, %rdx
	movq	%rdx, %r12
1:	pause
	cmpq	$0, 24(%rdi)
	jne	2f
	rdtsc
	shlq	$32, %rdx
	orq	%rax, %rdx
	subq	%r12, %rdx
	cmpq	0(%rdi), %rdx
	jb	1b
	jmp	3f
2:	movq	$1, 32(%rdi)
3:	movq	8(%rdi), %rax
	movq	(%rax), %rax
	int3
pti_user_blob_end:
	.popsection
)");

KTEST(pti, ring3_syscall_interrupts_and_fault)
{
	using namespace test_mapping;
	memset(code_page, 0xcc, sizeof(code_page));
	memcpy(code_page, pti_user_blob, pti_user_blob_end - pti_user_blob);
	data_page[0] = 20000000000ul; // TSC counts: seconds, a bound only
	data_page[1] = addr_of(&probe_variable);
	data_page[2] = data_page[3] = data_page[4] = 0;
	map(U_CODE, code_page, US);
	map(U_DATA, data_page, US | RW);
	map(U_STACK, stack_page, US | RW);
	user_mode::table_entry_scope call(sys_call_table, 39, [](const pt_regs *) -> long { return 0x5151; });
	static timer_list timer;
	timer_setup(&timer, [](timer_list *) { data_page[3] = 1; }, 0);
	mod_timer(&timer, jiffies + 2);
	long sig = user_mode::run(U_CODE, U_STACK + 4096, U_DATA, 0x33, 0x202);
	del_timer_sync(&timer);
	unmap_top(U_CODE);
	KEXPECT_EQ(sig, SIGSEGV);
	KEXPECT_EQ(user_mode::last_trap.addr, addr_of(&probe_variable));
	// With isolation the kernel address is absent from the tables user
	// code runs on; without, it is there but not accessible.
	KEXPECT_EQ(user_mode::last_trap.code, boot_cpu_has(X86_FEATURE_PTI) ? SEGV_MAPERR : SEGV_ACCERR);
	KEXPECT_EQ(data_page[2], 0x5151ull);
	// The timer ran while user code spun: interrupts came in from ring 3
	// and went back to it.
	KEXPECT_EQ(data_page[4], 1ull);
}

// The processors' entry areas, with or without isolation.
KTEST(cpu_entry_area, layout_and_what_the_processor_uses)
{
	KEXPECT_EQ(addr_of(get_cpu_entry_area(2)), 0xfffffe0000063000ul);
	cpu_entry_area *cea = get_cpu_entry_area(smp_processor_id());
	// The processor finds its tables and stacks there.
	desc_ptr gdt;
	asm volatile("sgdt %0" : "=m"(gdt));
	KEXPECT_EQ(gdt.address, addr_of(cea->gdt));
	const tss_struct *tss = this_cpu_ptr(&cpu_tss_rw);
	KEXPECT_EQ(tss->x86_tss.sp0, addr_of(&cea->entry_stack_page + 1));
	KEXPECT_EQ(tss->x86_tss.ist[NMI_STACK], addr_of(cea->exception_stacks.nmi + EXCEPTION_STKSZ));
	KEXPECT_EQ(rdmsr(0x175), addr_of(&cea->entry_stack_page + 1)); // SYSENTER_ESP
	unsigned long lstar = boot_cpu_has(X86_FEATURE_PTI)
				      ? addr_of(cea->entry_trampoline) + (entry_SYSCALL_64_trampoline - _entry_trampoline)
				      : reinterpret_cast<unsigned long>(entry_SYSCALL_64);
	KEXPECT_EQ(rdmsr(0xc0000082), lstar);
	// The aliases show the per-CPU memory: GDT and TSS read-only, the
	// entry stack writable, the trampoline executable.
	int level;
	u64 *e = lookup_address(addr_of(&cea->tss), &level);
	KASSERT_NE(e, nullptr);
	KEXPECT_EQ(*e & PTE_ADDR_MASK, per_cpu_ptr_to_phys(const_cast<tss_struct *>(tss)));
	KEXPECT_EQ(*e & 2, 0ull);
	e = lookup_address(addr_of(cea->gdt), &level);
	KEXPECT_EQ(*e & 2, 0ull);
	KEXPECT_NE(*lookup_address(addr_of(&cea->entry_stack_page), &level) & 2, 0ull);
	KEXPECT_EQ(*lookup_address(addr_of(cea->entry_trampoline), &level) & NX, 0ull);
	KEXPECT_EQ(memcmp(cea->entry_trampoline, _entry_trampoline, 64), 0);
}

KTEST(cpu_entry_area, task_register_reloads_under_the_read_only_gdt)
{
	unsigned long flags;
	local_irq_save(flags);
	u64 *gdt = get_cpu_gdt_rw(smp_processor_id());
	// A busy descriptor cannot be loaded: make it available again, as a
	// change of the TSS limit would.
	gdt[GDT_ENTRY_TSS] &= ~(2ull << 40);
	pv_cpu_ops.load_tr_desc();
	desc_ptr cur;
	asm volatile("sgdt %0" : "=m"(cur));
	local_irq_restore(flags);
	KEXPECT_EQ(cur.address, addr_of(get_cpu_entry_area(smp_processor_id())->gdt));
	KEXPECT_EQ(pv_cpu_ops.store_tr(), static_cast<unsigned long>(__TSS_SEL));
	KEXPECT_NE(gdt[GDT_ENTRY_TSS] & (2ull << 40), 0ull); // busy again
}

// The LDT is read by the processor while the user half is loaded: with
// isolation it is mapped read-only in one of two alias slots, a
// replacement takes the other one, and the old slot is unmapped.
KTEST(pti, ldt_alias_slots_alternate)
{
	if (!boot_cpu_has(X86_FEATURE_PTI))
		KTEST_SKIP("page-table isolation is off");
	constexpr unsigned long SLOT0 = 0xffff880000000000ul, SLOT1 = SLOT0 + 0x10000;
	const unsigned top = (SLOT0 >> 39) & 511;
	KASSERT_EQ(init_top_pgt[top], 0ull);
	mm_segment_t saved = get_fs();
	set_fs(KERNEL_DS);
	user_desc u{};
	u.limit = 0xfff;
	u.seg_32bit = 1;
	auto write = [&](unsigned entry) {
		u.entry_number = entry;
		return modify_ldt(1, user_ptr<void>::from_addr(addr_of(&u)), sizeof(u));
	};
	KEXPECT_EQ(write(1), 0);
	KEXPECT_EQ(init_top_pgt_user[top], init_top_pgt[top]);
	u64 e0 = leaf(init_top_pgt_user, SLOT0);
	KEXPECT_NE(e0, 0ull);
	KEXPECT_EQ(e0 & 2, 0ull); // read-only
	KEXPECT_EQ(leaf(init_top_pgt_user, SLOT1), 0ull);
	// 600 entries: two pages, in the other slot.
	KEXPECT_EQ(write(599), 0);
	KEXPECT_EQ(leaf(init_top_pgt_user, SLOT0), 0ull);
	KEXPECT_NE(leaf(init_top_pgt_user, SLOT1), 0ull);
	KEXPECT_NE(leaf(init_top_pgt_user, SLOT1 + 4096), 0ull);
	desc_struct d;
	KEXPECT_TRUE(ldt_read_entry(599, &d));
	set_fs(saved);
	destroy_context_ldt_interim();
	KEXPECT_EQ(init_top_pgt[top], 0ull);
	KEXPECT_EQ(init_top_pgt_user[top], 0ull);
}
