// 32-bit system calls from ring 3: a test-only 32-bit code page issues
// INT 0x80, SYSENTER and SYSCALL with valid, unassigned and out-of-range
// numbers, the way the 32-bit vDSO does, and checks what comes back.
#include "user_mode.h"
#include <asm/io_bitmap.h>
#include <asm/ldt.h>
#include <asm/uaccess.h>
#include <asm/vgtod.h>
#include <asm/vsyscall.h>
#include <korva/timekeeping.h>
#include <korva/time_user.h>
#include <korva/completion.h>
#include <korva/cpumask.h>
#include <korva/kernel.h>
#include <korva/kthread.h>
#include <korva/sched.h>
#include <korva/smp_call.h>
#include <korva/smp.h>
#include <korva/uaccess.h>
#include <asm/cpufeature.h>
#include <asm/entry.h>
#include <asm/processor.h>
#include <asm/pti.h>
#include <asm/setup.h>
#include <asm/traps.h>
#include <korva/errno.h>
#include <korva/ktest.h>
#include <korva/printk.h>
#include <korva/string.h>

namespace {
// Below 4 GiB, where 32-bit code can reach.
constexpr unsigned long U32_CODE = 0x40000000ul;
constexpr unsigned long U32_DATA = 0x40001000ul;
constexpr unsigned long U32_STACK = 0x40002000ul;

alignas(4096) u8 code_page[4096];
alignas(4096) u32 data_page[1024];
alignas(4096) u32 stack_page[1024];

struct low_tables {
	alignas(4096) u64 pud[512];
	alignas(4096) u64 pmd[512];
	alignas(4096) u64 pte[512];
};
low_tables tables;

constexpr u64 P = 0x1, RW = 0x2, US = 0x4, A = 0x20, D = 0x40;

u64 *top_entry()
{
	u64 *pgd = static_cast<u64 *>(__va(__read_cr3() & 0x000ffffffffff000ull));
	return &pgd[(U32_CODE >> 39) & 511];
}

// Maps the three pages in tables of their own; the kernel leaves the lowest
// 512 GiB of the address space empty.
struct user_pages32 {
	bool ok;
	user_pages32()
	{
		u64 *top = top_entry();
		ok = !(*top & P);
		if (!ok)
			return;
		memset(&tables, 0, sizeof(tables));
		tables.pud[(U32_CODE >> 30) & 511] = __pa_symbol(tables.pmd) | P | RW | US | A;
		tables.pmd[(U32_CODE >> 21) & 511] = __pa_symbol(tables.pte) | P | RW | US | A;
		tables.pte[(U32_CODE >> 12) & 511] = __pa_symbol(code_page) | P | US | A | D;
		tables.pte[(U32_DATA >> 12) & 511] = __pa_symbol(data_page) | P | RW | US | A | D;
		tables.pte[(U32_STACK >> 12) & 511] = __pa_symbol(stack_page) | P | RW | US | A | D;
		memset(code_page, 0xcc, sizeof(code_page));
		memset(data_page, 0, sizeof(data_page));
		set_pgd(top, __pa_symbol(tables.pud) | P | RW | US | A);
		write_cr3(__read_cr3());
	}
	~user_pages32()
	{
		if (!ok)
			return;
		set_pgd(top_entry(), 0);
		write_cr3(__read_cr3());
		vdso32_int80_landing_pad_interim = 0;
	}
};

// Copies a blob to the start of the code page; returns its user address.
unsigned long load(const char *start, const char *end)
{
	memcpy(code_page, start, end - start);
	return U32_CODE;
}

unsigned long user_addr(const char *blob, const char *label) { return U32_CODE + (label - blob); }

long run32(unsigned long ip) { return user_mode::run(ip, U32_STACK + 4096, 0, __USER32_CS); }

// Records the argument registers a handler sees.
unsigned long seen[6];
long fake_read(const pt_regs *regs)
{
	const unsigned long v[6] = {regs->bx, regs->cx, regs->dx, regs->si, regs->di, regs->bp};
	memcpy(seen, v, sizeof(seen));
	return 0x1234;
}
} // namespace

extern "C" char c32_int80[], c32_int80_end[], c32_fast[], c32_fast_landing[], c32_fast_end[],
	c32_syscall[], c32_syscall_landing[], c32_syscall_end[], c32_badstack[],
	c32_badstack_landing[], c32_badstack_end[], c32_tf[], c32_tf_landing[], c32_tf_end[], c32_bench[], c32_bench_end[], c64_int80_high[],
	c64_int80_high_end[];

// Data page words: results at 0x00.., registers after the call at 0x40...
asm(R"(
	.pushsection .rodata
	.code32
	.globl c32_int80, c32_int80_end
c32_int80:
	movl	$3, %eax
	movl	$0x11, %ebx
	movl	$0x22, %ecx
	movl	$0x33, %edx
	movl	$0x44, %esi
	movl	$0x55, %edi
	movl	$0x66, %ebp
	int	$0x80
	movl	%eax, 0x40001000
	movl	%ebx, 0x40001040
	movl	%ecx, 0x40001044
	movl	%edx, 0x40001048
	movl	%esi, 0x4000104c
	movl	%edi, 0x40001050
	movl	%ebp, 0x40001054
	movl	$387, %eax
	int	$0x80
	movl	%eax, 0x40001004
	movl	$16, %eax
	int	$0x80
	movl	%eax, 0x40001008
	movl	$-1, %eax
	int	$0x80
	movl	%eax, 0x4000100c
	movl	$386, %eax
	int	$0x80
	movl	%eax, 0x40001010
	int3
c32_int80_end:

	// The vDSO's way: ECX, EDX and EBP saved on the user stack, the stack
	// pointer (SYSENTER) or ECX (SYSCALL) in EBP; both fast paths come
	// back after the INT 0x80. Each blob calls its entry routine twice.
	.globl c32_fast, c32_fast_landing, c32_fast_end
c32_fast:
	call	2f
	int3
2:	movl	$3, %eax
	movl	$0x11, %ebx
	movl	$0x22, %ecx
	movl	$0x33, %edx
	movl	$0x44, %esi
	movl	$0x55, %edi
	movl	$0x66, %ebp
	call	1f
	movl	%eax, 0x40001000
	movl	%ebx, 0x40001040
	movl	%ecx, 0x40001044
	movl	%edx, 0x40001048
	movl	%esi, 0x4000104c
	movl	%edi, 0x40001050
	movl	%ebp, 0x40001054
	movl	%esp, 0x40001058
	movl	$387, %eax
	call	1f
	movl	%eax, 0x40001004
	ret
1:	pushl	%ecx
	pushl	%edx
	pushl	%ebp
	movl	%esp, %ebp
	sysenter
	int	$0x80
c32_fast_landing:
	popl	%ebp
	popl	%edx
	popl	%ecx
	ret
c32_fast_end:

	.globl c32_syscall, c32_syscall_landing, c32_syscall_end
c32_syscall:
	call	2f
	int3
2:	movl	$3, %eax
	movl	$0x11, %ebx
	movl	$0x22, %ecx
	movl	$0x33, %edx
	movl	$0x44, %esi
	movl	$0x55, %edi
	movl	$0x66, %ebp
	call	1f
	movl	%eax, 0x40001000
	movl	%ebx, 0x40001040
	movl	%ecx, 0x40001044
	movl	%edx, 0x40001048
	movl	%esi, 0x4000104c
	movl	%edi, 0x40001050
	movl	%ebp, 0x40001054
	movl	%esp, 0x40001058
	movl	$-1, %eax
	call	1f
	movl	%eax, 0x40001004
	ret
1:	pushl	%ecx
	pushl	%edx
	pushl	%ebp
	movl	%ecx, %ebp
	syscall
	int	$0x80
c32_syscall_landing:
	popl	%ebp
	popl	%edx
	popl	%ecx
	ret
c32_syscall_end:

	// SYSENTER with TF set: the frame keeps TF, the IRET exit returns with
	// it, and the trap comes after the first instruction at the landing pad.
	.globl c32_tf, c32_tf_landing, c32_tf_end
c32_tf:
	movl	$3, %eax
	pushl	%ebp
	movl	%esp, %ebp
	pushfl
	orl	$0x100, (%esp)
	popfl
	sysenter
	int	$0x80
c32_tf_landing:
	movl	%eax, 0x40001000
	int3
c32_tf_end:

	// The sixth argument cannot be read: -EFAULT, no handler runs.
	.globl c32_badstack, c32_badstack_landing, c32_badstack_end
c32_badstack:
	movl	$3, %eax
	movl	$0x1000, %ebp
	sysenter
	int	$0x80
c32_badstack_landing:
	movl	%eax, 0x40001000
	int3
c32_badstack_end:

	// 0x40001000 = iterations; the counter difference lands at 0x40001008.
	.globl c32_bench, c32_bench_end
c32_bench:
	movl	0x40001000, %edi
	rdtsc
	movl	%eax, %esi
	movl	%edx, %ebx
1:	movl	$20, %eax
	int	$0x80
	decl	%edi
	jnz	1b
	rdtsc
	subl	%esi, %eax
	sbbl	%ebx, %edx
	movl	%eax, 0x40001008
	movl	%edx, 0x4000100c
	int3
c32_bench_end:
	.code64

	// Only the low 32 bits of RAX are the number, even from 64-bit code.
	.globl c64_int80_high, c64_int80_high_end
c64_int80_high:
	movabsq	$0x100000003, %rax
	int	$0x80
	movl	%eax, 0x40001000
	int3
c64_int80_high_end:
	.popsection
)");

KTEST(compat_entry, int80_numbers_and_registers)
{
	user_pages32 pages;
	KASSERT_TRUE(pages.ok);
	user_mode::table_entry_scope read_entry(ia32_sys_call_table, 3, fake_read);
	KASSERT_EQ(run32(load(c32_int80, c32_int80_end)), SIGTRAP);
	KEXPECT_EQ(user_mode::last_trap.code, SI_KERNEL);
	KEXPECT_EQ(data_page[0], 0x1234u);
	const unsigned long args[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
	for (int i = 0; i < 6; i++) {
		KEXPECT_EQ(seen[i], args[i]);
		KEXPECT_EQ(data_page[0x10 + i], static_cast<u32>(args[i]));
	}
	KEXPECT_EQ(static_cast<int>(data_page[1]), -ENOSYS); // 387, out of range
	KEXPECT_EQ(static_cast<int>(data_page[2]), -ENOSYS); // 16, unassigned
	KEXPECT_EQ(static_cast<int>(data_page[3]), -ENOSYS); // 0xffffffff
	KEXPECT_EQ(static_cast<int>(data_page[4]), -ENOSYS); // 386, the last, no handler yet
}

KTEST(compat_entry, int80_number_is_32_bits)
{
	user_pages32 pages;
	KASSERT_TRUE(pages.ok);
	user_mode::table_entry_scope read_entry(ia32_sys_call_table, 3, fake_read);
	unsigned long ip = load(c64_int80_high, c64_int80_high_end);
	KASSERT_EQ(user_mode::run(ip, U32_STACK + 4096, 0, __USER_CS), SIGTRAP);
	KEXPECT_EQ(data_page[0], 0x1234u);
}

KTEST(compat_entry, sysenter_like_the_vdso)
{
	user_pages32 pages;
	KASSERT_TRUE(pages.ok);
	user_mode::table_entry_scope read_entry(ia32_sys_call_table, 3, fake_read);
	unsigned long ip = load(c32_fast, c32_fast_end);
	vdso32_int80_landing_pad_interim = user_addr(c32_fast, c32_fast_landing);
	KASSERT_EQ(run32(ip), SIGTRAP);
	KEXPECT_EQ(data_page[0], 0x1234u);
	// The sixth argument came from the user stack, the others from their
	// registers; all come back as they were, the stack balanced.
	const unsigned long args[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
	for (int i = 0; i < 6; i++) {
		KEXPECT_EQ(seen[i], args[i]);
		KEXPECT_EQ(data_page[0x10 + i], static_cast<u32>(args[i]));
	}
	KEXPECT_EQ(data_page[0x16], static_cast<u32>(U32_STACK + 4096 - 4));
	KEXPECT_EQ(static_cast<int>(data_page[1]), -ENOSYS); // 387
}

KTEST(compat_entry, syscall_like_the_vdso)
{
	user_pages32 pages;
	KASSERT_TRUE(pages.ok);
	user_mode::table_entry_scope read_entry(ia32_sys_call_table, 3, fake_read);
	unsigned long ip = load(c32_syscall, c32_syscall_end);
	vdso32_int80_landing_pad_interim = user_addr(c32_syscall, c32_syscall_landing);
	KASSERT_EQ(run32(ip), SIGTRAP);
	KEXPECT_EQ(data_page[0], 0x1234u);
	const unsigned long args[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
	for (int i = 0; i < 6; i++) {
		KEXPECT_EQ(seen[i], args[i]);
		KEXPECT_EQ(data_page[0x10 + i], static_cast<u32>(args[i]));
	}
	KEXPECT_EQ(data_page[0x16], static_cast<u32>(U32_STACK + 4096 - 4));
	KEXPECT_EQ(static_cast<int>(data_page[1]), -ENOSYS); // 0xffffffff
}

KTEST(compat_entry, sysenter_with_trap_flag)
{
	user_pages32 pages;
	KASSERT_TRUE(pages.ok);
	user_mode::table_entry_scope read_entry(ia32_sys_call_table, 3, fake_read);
	unsigned long ip = load(c32_tf, c32_tf_end);
	unsigned long landing = user_addr(c32_tf, c32_tf_landing);
	vdso32_int80_landing_pad_interim = landing;
	KASSERT_EQ(run32(ip), SIGTRAP);
	KEXPECT_EQ(user_mode::last_trap.code, TRAP_TRACE);
	KEXPECT_EQ(user_mode::last_trap.ip, landing + 5);
	KEXPECT_EQ(data_page[0], 0x1234u);
}

KTEST(compat_entry, unreadable_sixth_argument)
{
	user_pages32 pages;
	KASSERT_TRUE(pages.ok);
	seen[0] = 0;
	user_mode::table_entry_scope read_entry(ia32_sys_call_table, 3, fake_read);
	unsigned long ip = load(c32_badstack, c32_badstack_end);
	vdso32_int80_landing_pad_interim = user_addr(c32_badstack, c32_badstack_landing);
	KASSERT_EQ(run32(ip), SIGTRAP);
	KEXPECT_EQ(static_cast<int>(data_page[0]), -EFAULT);
	KEXPECT_EQ(seen[0], 0ul);
}

// INT 0x80 null system calls from 32-bit code, for the in-kernel benchmark;
// returns the time-stamp-counter difference across the user loop.
unsigned long run_null_syscalls_int80(unsigned long iterations)
{
	if (!iterations)
		return 0;
	user_pages32 pages;
	if (!pages.ok)
		return 0;
	unsigned long ip = load(c32_bench, c32_bench_end);
	data_page[0] = static_cast<u32>(iterations);
	if (run32(ip) != SIGTRAP)
		return 0;
	return data_page[2] | (static_cast<unsigned long>(data_page[3]) << 32);
}

KTEST(compat_entry, int80_benchmark_runs)
{
	// Loop overhead: the number load, decrement and branch.
	unsigned long per_call = run_null_syscalls_int80(1000) / 1000 - 3;
	KEXPECT_GT(per_call, 0ul);
	pr_info("bench: INT 0x80 null system call round trip: %lu instructions\n", per_call);
}

// Segments and ports of a program's own, used from ring 3.
extern "C" char seg_tls[], seg_tls_end[], seg_ldt[], seg_ldt_end[], seg_port[], seg_port_end[];

asm(R"(
	.pushsection .rodata
	.code32
	// Reads the first word of the segment through FS, then leaves FS null
	// so that no stale selector outlives the run.
	.globl seg_tls, seg_tls_end
seg_tls:
	movl	$0x63, %eax		# GDT entry 12, ring 3
	movl	%eax, %fs
	movl	%fs:0, %eax
	movl	%eax, 0x40001004
	xorl	%eax, %eax
	movl	%eax, %fs
	int3
seg_tls_end:

	.globl seg_ldt, seg_ldt_end
seg_ldt:
	movl	$0x0f, %eax		# LDT entry 1, ring 3
	movl	%eax, %fs
	movl	%fs:4, %eax
	movl	%eax, 0x40001008
	xorl	%eax, %eax
	movl	%eax, %fs
	int3
seg_ldt_end:
	.code64

	.globl seg_port, seg_port_end
seg_port:
	inb	$0x80, %al
	int3
seg_port_end:
	.popsection
)");

namespace {
// The user-copy routines take kernel buffers for the length of a scope.
struct kernel_ds_scope {
	mm_segment_t saved = get_fs();
	kernel_ds_scope() { set_fs(KERNEL_DS); }
	~kernel_ds_scope() { set_fs(saved); }
};

user_desc data32(u32 entry, u32 base)
{
	user_desc u{};
	u.entry_number = entry;
	u.base_addr = base;
	u.limit = 0xfff;
	u.seg_32bit = 1;
	return u;
}

template <typename T> user_ptr<T> kptr(T *p) { return user_ptr<T>::from_addr(reinterpret_cast<unsigned long>(p)); }

void clear_tls_slots()
{
	user_desc empty{};
	empty.read_exec_only = 1;
	empty.seg_not_present = 1;
	kernel_ds_scope kds;
	for (u32 e = GDT_ENTRY_TLS_MIN; e <= GDT_ENTRY_TLS_MAX; e++) {
		empty.entry_number = e;
		do_set_thread_area(current, -1, kptr(&empty), 0);
	}
}
} // namespace

KTEST(user_segments, thread_area_slots)
{
	clear_tls_slots();
	kernel_ds_scope kds;
	user_desc u = data32(~0u, U32_DATA);
	for (u32 want = GDT_ENTRY_TLS_MIN; want <= GDT_ENTRY_TLS_MAX; want++) {
		u.entry_number = ~0u;
		KEXPECT_EQ(do_set_thread_area(current, -1, kptr(&u), 1), 0);
		KEXPECT_EQ(u.entry_number, want);
	}
	u.entry_number = ~0u;
	KEXPECT_EQ(do_set_thread_area(current, -1, kptr(&u), 1), -ESRCH);
	user_desc r{};
	r.entry_number = 13;
	KEXPECT_EQ(do_get_thread_area(current, -1, kptr(&r)), 0);
	KEXPECT_EQ(r.base_addr, static_cast<u32>(U32_DATA));
	KEXPECT_EQ(r.limit, 0xfffu);
	KEXPECT_EQ(r.seg_32bit, 1u);
	// The current task's slots are in this processor's GDT at once.
	u64 *gdt = get_cpu_gdt_rw(smp_processor_id());
	KEXPECT_EQ(memcmp(&gdt[GDT_ENTRY_TLS_MIN], current->thread.tls_array, 24), 0);
	KEXPECT_EQ(regset_tls_active(current), 3);
	// A 16-bit data segment is not a TLS segment; slot 11 is not a slot.
	u.entry_number = 12;
	u.seg_32bit = 0;
	KEXPECT_EQ(do_set_thread_area(current, -1, kptr(&u), 1), -EINVAL);
	u.seg_32bit = 1;
	u.entry_number = 11;
	KEXPECT_EQ(do_set_thread_area(current, -1, kptr(&u), 1), -EINVAL);
	KEXPECT_EQ(do_set_thread_area(current, -1, user_ptr<user_desc>::from_addr(8), 1), -EFAULT);
	clear_tls_slots();
	KEXPECT_EQ(regset_tls_active(current), 0);
}

KTEST(user_segments, tls_segment_from_ring3)
{
	user_pages32 pages;
	KASSERT_TRUE(pages.ok);
	data_page[0] = 0xfeedf00d;
	{
		kernel_ds_scope kds;
		user_desc u = data32(12, U32_DATA);
		KASSERT_EQ(do_set_thread_area(current, -1, kptr(&u), 0), 0);
	}
	KASSERT_EQ(run32(load(seg_tls, seg_tls_end)), SIGTRAP);
	KEXPECT_EQ(data_page[1], 0xfeedf00du);
	clear_tls_slots();
}

namespace {
void read_ldtr(void *out)
{
	u16 v;
	asm volatile("sldt %0" : "=r"(v));
	*static_cast<u16 *>(out) = v;
}

struct tls_thread_arg {
	completion done;
};

// Another task with a slot of its own runs on this processor in between.
int tls_thread(void *p)
{
	auto *a = static_cast<tls_thread_arg *>(p);
	kernel_ds_scope kds;
	user_desc u = data32(12, 0x7000);
	do_set_thread_area(current, -1, kptr(&u), 0);
	complete(&a->done);
	return 0;
}
} // namespace

KTEST(user_segments, tls_follows_the_task_switch)
{
	clear_tls_slots();
	{
		kernel_ds_scope kds;
		user_desc u = data32(13, 0x5000);
		KASSERT_EQ(do_set_thread_area(current, -1, kptr(&u), 0), 0);
	}
	tls_thread_arg a;
	init_completion(&a.done);
	migrate_disable();
	task_struct *t = kthread_create(tls_thread, &a, "tls_test");
	KASSERT_FALSE(IS_ERR(t));
	kthread_bind(t, smp_processor_id());
	wake_up_process(t);
	wait_for_completion(&a.done);
	u64 *gdt = get_cpu_gdt_rw(smp_processor_id());
	KEXPECT_EQ(memcmp(&gdt[GDT_ENTRY_TLS_MIN], current->thread.tls_array, 24), 0);
	KEXPECT_EQ(gdt[GDT_ENTRY_TLS_MIN], 0ull);
	migrate_enable();
	clear_tls_slots();
}

KTEST(user_segments, modify_ldt)
{
	kernel_ds_scope kds;
	user_desc u = data32(8191, 0x1000);
	KEXPECT_EQ(modify_ldt(0x11, kptr(&u).cast<void>(), sizeof(u)), 0);
	static u8 buf[100000];
	memset(buf, 0x5a, sizeof(buf));
	KEXPECT_EQ(modify_ldt(0, kptr(buf).cast<void>(), sizeof(buf)), 65536);
	u64 last;
	memcpy(&last, buf + 8191 * 8, 8);
	KEXPECT_EQ(last, 0x0040f30010000fffull); // base 0x1000, limit 0xfff, 32-bit data
	KEXPECT_EQ(buf[0], 0);
	KEXPECT_EQ(buf[65536], 0x5a);
	u.entry_number = 8192;
	KEXPECT_EQ(modify_ldt(0x11, kptr(&u).cast<void>(), sizeof(u)), 0xffffffeal); // -EINVAL, 32 bits
	KEXPECT_EQ(modify_ldt(3, kptr(&u).cast<void>(), sizeof(u)), 0xffffffdal);    // -ENOSYS
	KEXPECT_EQ(modify_ldt(0x11, kptr(&u).cast<void>(), 15), 0xffffffeal);
	KEXPECT_EQ(modify_ldt(2, kptr(buf).cast<void>(), 1000), 128);
	// This processor and the others loaded the table before the call
	// returned.
	u16 ldtr;
	asm volatile("sldt %0" : "=r"(ldtr));
	KEXPECT_EQ(ldtr, static_cast<u16>(GDT_ENTRY_LDT * 8));
	if (num_online_cpus() > 1) {
		int other = smp_processor_id() == 0 ? 1 : 0;
		KEXPECT_EQ(smp_call_function_single(other, read_ldtr, &ldtr, 1), 0);
		KEXPECT_EQ(ldtr, static_cast<u16>(GDT_ENTRY_LDT * 8));
	}
	destroy_context_ldt_interim();
	asm volatile("sldt %0" : "=r"(ldtr));
	KEXPECT_EQ(ldtr, 0);
	KEXPECT_EQ(modify_ldt(0, kptr(buf).cast<void>(), 16), 0);
}

KTEST(user_segments, ldt_segment_from_ring3)
{
	user_pages32 pages;
	KASSERT_TRUE(pages.ok);
	data_page[1] = 0xc0ffee11;
	{
		kernel_ds_scope kds;
		user_desc u = data32(1, U32_DATA);
		KASSERT_EQ(modify_ldt(1, kptr(&u).cast<void>(), sizeof(u)), 0);
	}
	KEXPECT_EQ(run32(load(seg_ldt, seg_ldt_end)), SIGTRAP);
	KEXPECT_EQ(data_page[2], 0xc0ffee11u);
	destroy_context_ldt_interim();
}

// A 16-bit stack segment from the LDT: the stack pointer's bits 16 to 31
// after a return to it are the program's own.
extern "C" char seg_espfix[], seg_espfix_ret[], seg_espfix_end[];

asm(R"(
	.pushsection .rodata
	.code32
	.globl seg_espfix, seg_espfix_ret, seg_espfix_end
seg_espfix:
	movl	%esp, %esi
	movl	$0x0f, %eax		# LDT entry 1, ring 3
	movl	%eax, %ss
	movl	$0xabcd0f00, %esp
	movl	$3, %eax
	int	$0x80
seg_espfix_ret:
	movl	%esp, %ecx
	movl	$0x2b, %eax
	movl	%eax, %ss
	movl	%esi, %esp
	movl	%ecx, 0x40001010
	int3
seg_espfix_end:
	.code64
	.popsection
)");

namespace {
user_desc data16(u32 entry, u32 base)
{
	user_desc u = data32(entry, base);
	u.seg_32bit = 0;
	return u;
}

long nop_call(const pt_regs *) { return 0; }

// The stack segment vanishes while the program is in the kernel, so the
// return to it faults on the read-only espfix stack.
long drop_stack_segment(const pt_regs *)
{
	kernel_ds_scope kds;
	user_desc empty{};
	empty.entry_number = 1;
	empty.read_exec_only = 1;
	empty.seg_not_present = 1;
	modify_ldt(1, kptr(&empty).cast<void>(), sizeof(empty));
	return 0;
}
} // namespace

KTEST(user_segments, espfix_keeps_the_user_stack_pointer)
{
	user_pages32 pages;
	KASSERT_TRUE(pages.ok);
	{
		kernel_ds_scope kds;
		user_desc u = data16(1, U32_STACK);
		KASSERT_EQ(modify_ldt(1, kptr(&u).cast<void>(), sizeof(u)), 0);
	}
	{
		user_mode::table_entry_scope entry(ia32_sys_call_table, 3, nop_call);
		KEXPECT_EQ(run32(load(seg_espfix, seg_espfix_end)), SIGTRAP);
		KEXPECT_EQ(data_page[4], 0xabcd0f00u);
	}
	{
		user_mode::table_entry_scope entry(ia32_sys_call_table, 3, drop_stack_segment);
		KEXPECT_EQ(run32(load(seg_espfix, seg_espfix_end)), SIGSEGV);
		KEXPECT_EQ(user_mode::last_trap.ip, user_addr(seg_espfix, seg_espfix_ret));
	}
	destroy_context_ldt_interim();
}

KTEST(user_segments, ioperm_and_iopl)
{
	user_pages32 pages;
	KASSERT_TRUE(pages.ok);
	unsigned long ip = load(seg_port, seg_port_end);
	thread_struct *t = &current->thread;
	// Without permission the port access faults.
	if (!t->io_bitmap_ptr)
		KEXPECT_EQ(user_mode::run(ip, U32_STACK + 4096, 0, __USER_CS), SIGSEGV);
	KEXPECT_EQ(ksys_ioperm(0x80, 1, 1), 0);
	KEXPECT_EQ(t->io_bitmap_max, 24u);
	KEXPECT_EQ(user_mode::run(ip, U32_STACK + 4096, 0, __USER_CS), SIGTRAP);
	KEXPECT_EQ(ksys_ioperm(0x3f8, 8, 1), 0);
	KEXPECT_EQ(t->io_bitmap_max, 128u);
	KEXPECT_EQ(ksys_ioperm(0x3f8, 8, 0), 0);
	KEXPECT_EQ(ksys_ioperm(0x80, 1, 0), 0);
	KEXPECT_EQ(t->io_bitmap_max, 8u);
	// The processor's copy no longer allows the longer range either.
	KEXPECT_EQ(this_cpu_ptr(&cpu_tss_rw)->io_bitmap[15], ~0ul);
	KEXPECT_EQ(user_mode::run(ip, U32_STACK + 4096, 0, __USER_CS), SIGSEGV);
	KEXPECT_EQ(ksys_ioperm(65535, 2, 1), -EINVAL);
	KEXPECT_EQ(ksys_ioperm(10, 0, 1), -EINVAL);

	pt_regs regs{};
	regs.flags = 0x202;
	KEXPECT_EQ(ksys_iopl(4, &regs), -EINVAL);
	KEXPECT_EQ(ksys_iopl(3, &regs), 0);
	KEXPECT_EQ(regs.flags, 0x3202ul);
	KEXPECT_EQ(ksys_iopl(0, &regs), 0);
	KEXPECT_EQ(regs.flags, 0x202ul);
	KEXPECT_EQ(t->iopl, 0ul);
}

// UMIP: SGDT, SIDT and SMSW of 32-bit code are emulated, the rest refused.
extern "C" char umip32[], umip32_end[], umip32_sgdt_ro[], umip32_sgdt_ro_end[], umip32_sldt[],
	umip32_sldt_end[], umip64_sidt[], umip64_sidt_end[];

asm(R"(
	.pushsection .rodata
	.code32
	.globl umip32, umip32_end
umip32:
	movl	$0x2b, %eax		# a 32-bit program's data segments
	movl	%eax, %ds
	movl	%eax, %es
	smsw	%eax
	movl	%eax, 0x40001000
	smsw	%bx
	movl	%ebx, 0x40001004
	sgdt	0x40001010
	sidt	0x40001020
	int3
umip32_end:

	.globl umip32_sgdt_ro, umip32_sgdt_ro_end
umip32_sgdt_ro:
	movl	$0x2b, %eax
	movl	%eax, %ds
	sgdt	0x40004000		# not mapped
	int3
umip32_sgdt_ro_end:

	.globl umip32_sldt, umip32_sldt_end
umip32_sldt:
	sldt	%eax
	int3
umip32_sldt_end:
	.code64

	.globl umip64_sidt, umip64_sidt_end
umip64_sidt:
	sidt	0x40001020
	int3
umip64_sidt_end:
	.popsection
)");

namespace {
constexpr unsigned long X86_CR4_UMIP = 1ul << 11;
void native_write_cr4(unsigned long v) { asm volatile("mov %0, %%cr4" ::"r"(v) : "memory"); }

// UMIP on this processor for one scope, when QEMU offers it.
struct umip_scope {
	bool ok = boot_cpu_has(X86_FEATURE_UMIP);
	umip_scope()
	{
		if (ok)
			native_write_cr4(__read_cr4() | X86_CR4_UMIP);
	}
	~umip_scope()
	{
		if (ok)
			native_write_cr4(__read_cr4() & ~X86_CR4_UMIP);
	}
};
} // namespace

KTEST(umip, emulated_for_32bit_code)
{
	umip_scope umip;
	if (!umip.ok) {
		pr_info("umip: the processor does not offer UMIP\n");
		return;
	}
	user_pages32 pages;
	KASSERT_TRUE(pages.ok);
	memset(data_page, 0xaa, 64);
	KASSERT_EQ(run32(load(umip32, umip32_end)), SIGTRAP);
	KEXPECT_EQ(data_page[0], 0x80050033u);
	KEXPECT_EQ(data_page[1] & 0xffff, 0x0033u);
	u8 *gdt = reinterpret_cast<u8 *>(&data_page[4]), *idt = reinterpret_cast<u8 *>(&data_page[8]);
	const u8 want_gdt[] = {0, 0, 0, 0, 0xfe, 0xff, 0xaa}, want_idt[] = {0, 0, 0, 0, 0xff, 0xff, 0xaa};
	KEXPECT_EQ(memcmp(gdt, want_gdt, sizeof(want_gdt)), 0);
	KEXPECT_EQ(memcmp(idt, want_idt, sizeof(want_idt)), 0);
}

KTEST(umip, refused_cases)
{
	umip_scope umip;
	if (!umip.ok)
		return;
	user_pages32 pages;
	KASSERT_TRUE(pages.ok);
	// A store that fails is the program's page fault, at the operand, and
	// the instruction is not skipped.
	KASSERT_EQ(run32(load(umip32_sgdt_ro, umip32_sgdt_ro_end)), SIGSEGV);
	KEXPECT_EQ(user_mode::last_trap.code, 1);
	KEXPECT_EQ(user_mode::last_trap.addr, U32_CODE + 0x4000);
	KEXPECT_EQ(user_mode::last_trap.ip, U32_CODE + 7);
	KEXPECT_EQ(current->thread.cr2, U32_CODE + 0x4000);
	KEXPECT_EQ(current->thread.trap_nr, static_cast<unsigned long>(X86_TRAP_PF));
	// SLDT is never emulated; nothing is from 64-bit code.
	KASSERT_EQ(run32(load(umip32_sldt, umip32_sldt_end)), SIGSEGV);
	KEXPECT_EQ(user_mode::last_trap.ip, U32_CODE);
	KEXPECT_EQ(current_fault_info_interim()->trap_nr, X86_TRAP_GP);
	unsigned long ip = load(umip64_sidt, umip64_sidt_end);
	KASSERT_EQ(user_mode::run(ip, U32_STACK + 4096, 0, __USER_CS), SIGSEGV);
	KEXPECT_EQ(user_mode::last_trap.ip, U32_CODE);
}

extern "C" long __x64_sys_time(const pt_regs *regs);

// The vsyscall page: its mapping in each mode, and the emulation the page
// fault of a call into it asks for.
namespace {
u64 *vsyscall_pte()
{
	u64 *t = static_cast<u64 *>(__va(__read_cr3() & 0x000ffffffffff000ull));
	const int shifts[] = {39, 30, 21};
	for (int s : shifts) {
		u64 e = t[(VSYSCALL_ADDR >> s) & 511];
		if (!(e & P))
			return nullptr;
		t = static_cast<u64 *>(__va(e & 0x000ffffffffff000ull));
	}
	return &t[(VSYSCALL_ADDR >> 12) & 511];
}

struct emulate_call {
	pt_regs regs;
	bool handled;
};

void do_emulate(void *arg)
{
	auto *c = static_cast<emulate_call *>(arg);
	c->handled = emulate_vsyscall(&c->regs, c->regs.ip);
}

// A call to slot address from user code whose stack holds a return address.
emulate_call call_at(unsigned long address, unsigned long di, unsigned long sp = U32_STACK + 4096 - 8)
{
	emulate_call c{};
	c.regs.ip = address;
	c.regs.cs = __USER_CS;
	c.regs.sp = sp;
	c.regs.di = di;
	c.regs.ax = 0x1234;
	stack_page[1022] = 0x40000abc; // the return address, little-endian
	stack_page[1023] = 0;
	return c;
}
} // namespace

KTEST(vsyscall, mapping)
{
	u64 *pte = vsyscall_pte();
	if (vsyscall_mode == NONE) {
		KEXPECT_TRUE(!pte || !(*pte & P));
		KEXPECT_FALSE(in_gate_area_no_mm(VSYSCALL_ADDR));
		return;
	}
	KASSERT_TRUE(pte != nullptr);
	KEXPECT_EQ(*pte & (P | RW | US), P | US);
	KEXPECT_EQ(*pte & 0x000ffffffffff000ull, __pa_symbol(__vsyscall_page));
	// Read as user mode sees it: a user page, so inside the access window.
	const u8 *page = reinterpret_cast<const u8 *>(VSYSCALL_ADDR);
	const u8 time_entry[] = {0x48, 0xc7, 0xc0, 201, 0, 0, 0, 0x0f, 0x05, 0xc3};
	stac();
	int differs = memcmp(page + 1024, time_entry, sizeof(time_entry));
	u8 b10 = page[10], b4095 = page[4095];
	clac();
	KEXPECT_EQ(differs, 0);
	KEXPECT_EQ(b10, 0xcc);
	KEXPECT_EQ(b4095, 0xcc);
	KEXPECT_TRUE(in_gate_area_no_mm(VSYSCALL_ADDR + 0x400));
	KEXPECT_FALSE(in_gate_area_no_mm(VSYSCALL_ADDR + 0x1000));
}

KTEST(vsyscall, emulation)
{
	user_pages32 pages;
	KASSERT_TRUE(pages.ok);
	if (vsyscall_mode == NONE) {
		emulate_call c = call_at(VSYSCALL_ADDR + 0x400, U32_DATA);
		KEXPECT_EQ(user_mode::catch_signal(do_emulate, &c), 0);
		KEXPECT_FALSE(c.handled);
		KEXPECT_EQ(c.regs.ip, VSYSCALL_ADDR + 0x400);
		return;
	}
	// time(): the handler's result, and the return emulated.
	emulate_call c = call_at(VSYSCALL_ADDR + 0x400, U32_DATA);
	pt_regs probe = c.regs;
	long want = __x64_sys_time(&probe);
	KEXPECT_EQ(user_mode::catch_signal(do_emulate, &c), 0);
	KEXPECT_TRUE(c.handled);
	KEXPECT_EQ(static_cast<long>(c.regs.ax), want);
	KEXPECT_EQ(c.regs.ip, 0x40000abcul);
	KEXPECT_EQ(c.regs.sp, U32_STACK + 4096ul);

	// Misaligned entries and a stack that cannot be read are the
	// program's SIGSEGV.
	const unsigned long bad[] = {VSYSCALL_ADDR + 0xc00, VSYSCALL_ADDR + 1};
	for (unsigned long a : bad) {
		c = call_at(a, U32_DATA);
		KEXPECT_EQ(user_mode::catch_signal(do_emulate, &c), SIGSEGV);
		KEXPECT_EQ(c.regs.ip, a);
	}
	c = call_at(VSYSCALL_ADDR, U32_DATA, 0x1000);
	KEXPECT_EQ(user_mode::catch_signal(do_emulate, &c), SIGSEGV);

	// gettimeofday() into kernel memory: SEGV_MAPERR at the pointer, and
	// no return. A user task's address limit applies.
	mm_segment_t saved_fs = get_fs();
	set_fs(USER_DS);
	unsigned long kaddr = reinterpret_cast<unsigned long>(data_page);
	c = call_at(VSYSCALL_ADDR, kaddr);
	long sig = user_mode::catch_signal(do_emulate, &c);
	set_fs(saved_fs);
	KEXPECT_EQ(sig, SIGSEGV);
	KEXPECT_EQ(user_mode::last_trap.code, 1);
	KEXPECT_EQ(user_mode::last_trap.addr, kaddr);
	KEXPECT_EQ(current->thread.cr2, kaddr);
	KEXPECT_EQ(c.regs.ip, VSYSCALL_ADDR);
}

extern "C" char vsys_call64[], vsys_call64_end[], pf_read64[], pf_read64_end[], pf_write64[],
	pf_write64_end[];

// Data page: time() result at 0x00, what it stored at 0x08, the return
// marker at 0x10.
asm(R"(
	.pushsection .rodata
	.code64
	.globl vsys_call64, vsys_call64_end
vsys_call64:
	movq	$0x40001008, %rdi
	movq	$0xffffffffff600400, %rax
	call	*%rax
	movq	%rax, 0x40001000
	movl	$0x600d, 0x40001010
	int3
vsys_call64_end:

	.globl pf_read64, pf_read64_end
pf_read64:
	movl	0x40004000, %eax
	int3
pf_read64_end:

	.globl pf_write64, pf_write64_end
pf_write64:
	movl	$1, 0x40000000
	int3
pf_write64_end:
	.popsection
)");

// The page faults a program takes: a call into the vsyscall page comes back
// emulated; other faults are the program's SIGSEGV with the fault recorded.
KTEST(vsyscall, page_faults_from_user_mode)
{
	user_pages32 pages;
	KASSERT_TRUE(pages.ok);
	unsigned long ip = load(vsys_call64, vsys_call64_end);
	long sig = user_mode::run(ip, U32_STACK + 4096, 0, __USER_CS);
	if (vsyscall_mode == NONE) {
		KEXPECT_EQ(sig, SIGSEGV);
		KEXPECT_EQ(user_mode::last_trap.code, SEGV_MAPERR);
		KEXPECT_EQ(user_mode::last_trap.ip, VSYSCALL_ADDR + 0x400);
		KEXPECT_EQ(data_page[4], 0u);
	} else {
		KEXPECT_EQ(sig, SIGTRAP);
		KEXPECT_EQ(data_page[4], 0x600du);
		const u64 got = data_page[0] | static_cast<u64>(data_page[1]) << 32;
		const u64 stored = data_page[2] | static_cast<u64>(data_page[3]) << 32;
		KEXPECT_EQ(got, stored);
		s64 now = ktime_get_real_seconds();
		KEXPECT_LE(static_cast<s64>(got), now);
		KEXPECT_GE(static_cast<s64>(got) + 2, now);
	}

	struct {
		const char *start, *end;
		int code;
		unsigned long addr, error_code;
	} const faults[] = {
		{pf_read64, pf_read64_end, SEGV_MAPERR, U32_CODE + 0x4000, 4},
		{pf_write64, pf_write64_end, SEGV_ACCERR, U32_CODE, 7},
	};
	for (const auto &f : faults) {
		ip = load(f.start, f.end);
		KEXPECT_EQ(user_mode::run(ip, U32_STACK + 4096, 0, __USER_CS), SIGSEGV);
		KEXPECT_EQ(user_mode::last_trap.code, f.code);
		KEXPECT_EQ(user_mode::last_trap.addr, f.addr);
		KEXPECT_EQ(user_mode::last_trap.ip, U32_CODE);
		KEXPECT_EQ(current->thread.cr2, f.addr);
		KEXPECT_EQ(current->thread.trap_nr, static_cast<unsigned long>(X86_TRAP_PF));
		KEXPECT_EQ(current->thread.error_code, f.error_code);
	}
}

extern "C" char sys64_call[], sys64_call_end[], sys32_call[], sys32_call_end[];

// One call with one argument: number and argument in the data page's first
// two words, the result stored in the third.
asm(R"(
	.pushsection .rodata
	.code64
	.globl sys64_call, sys64_call_end
sys64_call:
	movq	0x40001000, %rax
	movq	0x40001008, %rdi
	syscall
	movq	%rax, 0x40001010
	int3
sys64_call_end:

	.code32
	.globl sys32_call, sys32_call_end
sys32_call:
	movl	0x40001000, %eax
	movl	0x40001008, %ebx
	int	$0x80
	movl	%eax, 0x40001010
	int3
sys32_call_end:
	.code64
	.popsection
)");

// Calls the table reaches from a program, in both ABIs.
KTEST(compat_entry, typed_calls_reached_from_programs)
{
	user_pages32 pages;
	KASSERT_TRUE(pages.ok);
	const long now = static_cast<long>(ktime_get_real_seconds());
	struct {
		bool compat;
		unsigned long nr, arg;
		long lo, hi;
	} const cases[] = {
		{false, 201, 0, now, now + 2},		   // time(NULL)
		{false, 146, 1, 99, 99},		   // sched_get_priority_max(SCHED_FIFO)
		{false, 24, 0, 0, 0},			   // sched_yield
		{false, 201, 8, -EFAULT, -EFAULT},	   // time() into an unmapped page
		{true, 13, 0, now, now + 2},		   // time(NULL)
		{true, 159, 2, 99, 99},			   // sched_get_priority_max(SCHED_RR)
		{true, 34, 0, 0, 0},			   // nice(0) from the current value
	};
	for (const auto &c : cases) {
		u64 *w = reinterpret_cast<u64 *>(data_page);
		w[0] = c.nr;
		w[1] = c.arg;
		w[2] = 0xdead;
		long sig = c.compat ? run32(load(sys32_call, sys32_call_end))
				    : user_mode::run(load(sys64_call, sys64_call_end), U32_STACK + 4096, 0,
						     __USER_CS);
		KEXPECT_EQ(sig, SIGTRAP);
		const long got = c.compat ? static_cast<long>(static_cast<s32>(w[2])) : static_cast<long>(w[2]);
		KEXPECT_GE(got, c.lo);
		KEXPECT_LE(got, c.hi);
	}
}

extern "C" char sys32_call2[], sys32_call2_end[];

// Two arguments: number at 0x00, arguments at 0x08 and 0x18, the result
// stored at 0x10.
asm(R"(
	.pushsection .rodata
	.code32
	.globl sys32_call2, sys32_call2_end
sys32_call2:
	movl	0x40001000, %eax
	movl	0x40001008, %ebx
	movl	0x40001018, %ecx
	int	$0x80
	movl	%eax, 0x40001010
	int3
sys32_call2_end:
	.code64
	.popsection
)");

// The time calls of 32-bit programs through INT 0x80: their 32-bit records
// in, the 32-bit records out, and the errors for bad fields.
KTEST(compat_entry, time_calls_from_32bit_programs)
{
	user_pages32 pages;
	KASSERT_TRUE(pages.ok);
	u64 *w = reinterpret_cast<u64 *>(data_page);
	// Records at 0x100 (in the data page, word index 0x40).
	constexpr u32 REC = U32_DATA + 0x100;
	u32 *rec = &data_page[0x40];
	// The program's result; a program that did not end at its INT3 gives
	// a value no case expects.
	auto call = [&](unsigned long nr, unsigned long a1, unsigned long a2) -> long {
		w[0] = nr;
		w[1] = a1;
		w[3] = a2;
		w[2] = 0xdead;
		if (run32(load(sys32_call2, sys32_call2_end)) != SIGTRAP)
			return -100000;
		return static_cast<long>(static_cast<s32>(w[2]));
	};

	// gettimeofday(78): 32-bit seconds and microseconds.
	const long now = static_cast<long>(ktime_get_real_seconds());
	memset(rec, 0xff, 16);
	KEXPECT_EQ(call(78, REC, 0), 0);
	KEXPECT_GE(static_cast<long>(static_cast<s32>(rec[0])), now);
	KEXPECT_LE(static_cast<long>(static_cast<s32>(rec[0])), now + 2);
	KEXPECT_LT(rec[1], 1000000u);
	KEXPECT_EQ(rec[2], 0xffffffffu); // nothing past the 8-byte record
	KEXPECT_EQ(call(78, 8, 0), -EFAULT);

	// nanosleep(162): {0, 1e9} and negative seconds are refused, a short
	// sleep succeeds, an unreadable request faults.
	struct {
		s32 sec, nsec;
		long want;
	} const sleeps[] = {
		{0, 1000000000, -EINVAL},
		{0, -1, -EINVAL},
		{-1, 0, -EINVAL},
		{0, 100000, 0},
	};
	for (const auto &c : sleeps) {
		rec[0] = static_cast<u32>(c.sec);
		rec[1] = static_cast<u32>(c.nsec);
		KEXPECT_EQ(call(162, REC, 0), c.want);
	}
	KEXPECT_EQ(call(162, 8, 0), -EFAULT);

	// settimeofday(79) with 1,000,000 microseconds: refused, clock unchanged.
	rec[0] = static_cast<u32>(now);
	rec[1] = 1000000;
	KEXPECT_EQ(call(79, REC, 0), -EINVAL);
	KEXPECT_GE(static_cast<long>(ktime_get_real_seconds()), now);

	// adjtimex(124) reading the state: the 32-bit record comes back with
	// the user tick length, 10,000 microseconds, and a tolerance of
	// 500 ppm.
	compat_timex *tx = reinterpret_cast<compat_timex *>(rec);
	memset(tx, 0, sizeof(*tx));
	KEXPECT_GE(call(124, REC, 0), 0);
	KEXPECT_EQ(tx->tick, 10000);
	KEXPECT_EQ(tx->tolerance, 32768000);
	KEXPECT_EQ(call(124, 8, 0), -EFAULT);
}

// A zone set through settimeofday reaches the data programs read.
KTEST(vsyscall, time_zone_follows_settimeofday)
{
	timezone tz = {0, 1};
	KASSERT_EQ(__x64_sys_settimeofday(nullptr, user_ptr<const timezone>::from_addr(reinterpret_cast<unsigned long>(&tz))), 0);
	KEXPECT_EQ(gtod_load(vsyscall_gtod_data.tz_dsttime), 1);
	KEXPECT_EQ(gtod_load(vsyscall_gtod_data.tz_minuteswest), 0);
	tz.tz_dsttime = 0;
	KEXPECT_EQ(__x64_sys_settimeofday(nullptr, user_ptr<const timezone>::from_addr(reinterpret_cast<unsigned long>(&tz))), 0);
	KEXPECT_EQ(gtod_load(vsyscall_gtod_data.tz_dsttime), 0);
}

KTEST(vsyscall, time_data_follows_timekeeping)
{
	// Timekeeping has updated the data at every tick since start-up.
	u32 seq = gtod_read_begin(&vsyscall_gtod_data);
	s64 sec = gtod_load(vsyscall_gtod_data.wall_time_coarse_sec);
	KEXPECT_GT(seq, 0u);
	KEXPECT_EQ(seq & 1, 0u);
	s64 now = ktime_get_real_seconds();
	KEXPECT_LE(sec, now);
	KEXPECT_GE(sec + 1, now);
	KEXPECT_NE(vclocks_used, 0u);
}
