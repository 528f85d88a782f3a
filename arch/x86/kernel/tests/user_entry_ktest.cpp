// System calls from ring 3: a test-only user page issues SYSCALL with valid,
// unassigned and out-of-range numbers, with TF set and with a return
// address that is not canonical, and checks what comes back.
#include "test_mapping.h"
#include "user_mode.h"
#include <asm/alternative.h>
#include <asm/entry.h>
#include <asm/traps.h>
#include <korva/errno.h>
#include <korva/irqflags.h>
#include <korva/ktest.h>
#include <korva/sched.h>
#include <korva/preempt.h>
#include <korva/printk.h>

namespace {
constexpr unsigned long U_CODE = 0x7ffffffff000ul;  // last user page
constexpr unsigned long U_DATA = 0x7fffffffe000ul;
constexpr unsigned long U_STACK = 0x7fffffffd000ul;

alignas(4096) u8 code_page[4096];
alignas(4096) u64 data_page[512];
alignas(4096) u8 stack_page[4096];
} // namespace

extern "C" char user_blob[], user_blob_tf[], user_blob_bench[], user_blob_bench_nr[], user_blob_bench_noargs[], user_blob_end[];

asm(R"(
	.pushsection .rodata
	.globl user_blob, user_blob_tf, user_blob_bench, user_blob_bench_nr, user_blob_bench_noargs, user_blob_end
user_blob:
	movl	$0, %eax
	syscall
	movq	%rax, 0(%rdi)
	movq	%rcx, 8(%rdi)
	movq	%r11, 16(%rdi)
	movl	$334, %eax
	syscall
	movq	%rax, 24(%rdi)
	movl	$335, %eax
	syscall
	movq	%rax, 32(%rdi)
	movq	$-1, %rax
	syscall
	movq	%rax, 40(%rdi)
	movabsq	$0x100000000, %rax
	syscall
	movq	%rax, 48(%rdi)
	movabsq	$0x1122334455667788, %r12
	movq	%r12, %rbx
	movq	%r12, %rbp
	movq	%r12, %r8
	movq	%r12, %r9
	movq	%r12, %r10
	movq	%r12, %rdx
	movq	%r12, %rsi
	movl	$39, %eax
	syscall
	movq	%r12, 56(%rdi)
	movq	%rbx, 64(%rdi)
	movq	%rbp, 72(%rdi)
	movq	%r8, 80(%rdi)
	movq	%r9, 88(%rdi)
	movq	%r10, 96(%rdi)
	movq	%rdx, 104(%rdi)
	movq	%rsi, 112(%rdi)
	int3
user_blob_tf:
	pushfq
	orq	$0x100, (%rsp)
	popfq
	movl	$39, %eax
	syscall
	nop
	nop
	int3
user_blob_bench:
	// rdi = data page, 0(%rdi) = iterations; the TSC counts instructions
	// under -icount.
	movq	0(%rdi), %r12
	rdtsc
	shlq	$32, %rdx
	orq	%rax, %rdx
	movq	%rdx, %r13
1:	movl	$39, %eax
	syscall
	decq	%r12
	jnz	1b
	rdtsc
	shlq	$32, %rdx
	orq	%rax, %rdx
	subq	%r13, %rdx
	movq	%rdx, 8(%rdi)
	int3
user_blob_bench_nr:
	// The same for call 16(%rdi) with the arguments (0, 7, 0, 24(%rdi)):
	// prlimit64's read of this process's open-file limit, which the
	// calls without arguments ignore.
	movq	%rdi, %rbx
	movq	0(%rbx), %r12
	movq	16(%rbx), %r14
	movq	24(%rbx), %r15
	rdtsc
	shlq	$32, %rdx
	orq	%rax, %rdx
	movq	%rdx, %r13
1:	movl	%r14d, %eax
	xorl	%edi, %edi
	movl	$7, %esi
	xorl	%edx, %edx
	movq	%r15, %r10
	syscall
	decq	%r12
	jnz	1b
	rdtsc
	shlq	$32, %rdx
	orq	%rax, %rdx
	subq	%r13, %rdx
	movq	%rdx, 8(%rbx)
	int3
user_blob_bench_noargs:
	// Call 16(%rdi) without arguments: the loop of user_blob_bench.
	movq	0(%rdi), %r12
	movq	16(%rdi), %r14
	rdtsc
	shlq	$32, %rdx
	orq	%rax, %rdx
	movq	%rdx, %r13
1:	movl	%r14d, %eax
	syscall
	decq	%r12
	jnz	1b
	rdtsc
	shlq	$32, %rdx
	orq	%rax, %rdx
	subq	%r13, %rdx
	movq	%rdx, 8(%rdi)
	int3
user_blob_end:
	.popsection
)");

namespace {
void setup_user_pages()
{
	using namespace test_mapping;
	memset(code_page, 0xcc, sizeof(code_page));
	memcpy(code_page, user_blob, user_blob_end - user_blob);
	// SYSCALL in the last two bytes: its return address is 2^47.
	code_page[4094] = 0x0f;
	code_page[4095] = 0x05;
	memset(data_page, 0, sizeof(data_page));
	map(U_CODE, code_page, US);
	map(U_DATA, data_page, US | RW);
	map(U_STACK, stack_page, US | RW);
}

long run_user(unsigned long ip) { return user_mode::run(ip, U_STACK + 4096, U_DATA, 0x33); }

unsigned long user_addr(const char *label) { return U_CODE + (label - user_blob); }

struct user_pages {
	user_pages() { setup_user_pages(); }
	~user_pages() { test_mapping::unmap_top(U_CODE); }
};
} // namespace

namespace {
long fake_read(const pt_regs *regs) { return 0x1234 + static_cast<long>(regs->orig_ax); }

} // namespace

KTEST(user_entry, syscall_numbers_and_registers)
{
	user_pages pages;
	user_mode::table_entry_scope read_entry(sys_call_table, 0, fake_read);
	KASSERT_EQ(run_user(U_CODE), SIGTRAP);
	KEXPECT_EQ(user_mode::last_trap.code, SI_KERNEL);
	KEXPECT_EQ(static_cast<long>(data_page[0]), 0x1234);
	// RCX and R11 come back as the return address and the flags.
	KEXPECT_EQ(data_page[1], U_CODE + 7);
	KEXPECT_EQ(data_page[2] & 0x3fffff, 0x2ul);
	// The others have no handler yet, or none at all.
	KEXPECT_EQ(static_cast<long>(data_page[3]), -ENOSYS); // 334, the last entry
	KEXPECT_EQ(static_cast<long>(data_page[4]), -ENOSYS); // 335, out of range
	KEXPECT_EQ(static_cast<long>(data_page[5]), -ENOSYS); // -1 as unsigned
	KEXPECT_EQ(static_cast<long>(data_page[6]), -ENOSYS); // 2^32 does not reach 0
	for (int i = 7; i <= 14; i++)
		KEXPECT_EQ(data_page[i], 0x1122334455667788ul);
	const thread_fault_info_interim *fi = current_fault_info_interim();
	KEXPECT_EQ(fi->trap_nr, X86_TRAP_BP);
}

KTEST(user_entry, trap_flag_returns_through_iret)
{
	user_pages pages;
	// SYSRET would trap before the first instruction after SYSCALL; the
	// IRET return lets it run and traps after it.
	unsigned long syscall_at = user_addr(user_blob_tf) + 1 + 5 + 1 + 5;
	KASSERT_EQ(run_user(user_addr(user_blob_tf)), SIGTRAP);
	KEXPECT_EQ(user_mode::last_trap.code, TRAP_TRACE);
	KEXPECT_EQ(user_mode::last_trap.ip, syscall_at + 2 + 1);
}

KTEST(user_entry, non_canonical_return_faults_in_user_mode)
{
	user_pages pages;
	// IRET to 2^47 faults; the fault is the user program's, at that address.
	KASSERT_EQ(run_user(U_CODE + 4094), SIGSEGV);
	KEXPECT_EQ(user_mode::last_trap.ip, 0x800000000000ul);
	KEXPECT_EQ(current_fault_info_interim()->trap_nr, X86_TRAP_GP);
}

KTEST(user_entry, int80_from_64bit_code)
{
	user_pages pages;
	// INT 0x80 takes the 32-bit table even from 64-bit code: call 20 is
	// getpid there (writev, not provided, in the 64-bit table).
	const u8 blob[] = {0xb8, 0x14, 0, 0, 0, 0xcd, 0x80, 0x48, 0x89, 0x07, 0xcc};
	memcpy(code_page + 2048, blob, sizeof(blob));
	KASSERT_EQ(run_user(U_CODE + 2048), SIGTRAP);
	KEXPECT_EQ(static_cast<long>(data_page[0]), static_cast<long>(current->tgid));
}

// Null system calls from ring 3 (SYSCALL to an unassigned number and back),
// for the in-kernel benchmark; returns the time-stamp-counter difference
// across the user loop.
unsigned long run_null_syscalls(unsigned long iterations)
{
	if (!iterations)
		return 0;
	user_pages pages;
	data_page[0] = iterations;
	if (run_user(user_addr(user_blob_bench)) != SIGTRAP)
		return 0;
	return data_page[1];
}

// System call nr from ring 3, iterations times, with prlimit64's
// arguments for reading the open-file limit into the data page.
unsigned long run_user_syscalls(unsigned nr, unsigned long iterations)
{
	if (!iterations)
		return 0;
	user_pages pages;
	data_page[0] = iterations;
	data_page[2] = nr;
	data_page[3] = U_DATA + 256;
	if (run_user(user_addr(user_blob_bench_nr)) != SIGTRAP)
		return 0;
	return data_page[1];
}

unsigned long run_user_syscalls_noargs(unsigned nr, unsigned long iterations)
{
	if (!iterations)
		return 0;
	user_pages pages;
	data_page[0] = iterations;
	data_page[2] = nr;
	if (run_user(user_addr(user_blob_bench_noargs)) != SIGTRAP)
		return 0;
	return data_page[1];
}

namespace {
unsigned long bench_null_syscall(unsigned long iterations)
{
	// Loop overhead: the number load, decrement and branch.
	return run_null_syscalls(iterations) / iterations - 3;
}
} // namespace

KTEST(user_entry, null_syscall_benchmark_runs)
{
	unsigned long per_call = bench_null_syscall(1000);
	KEXPECT_GT(per_call, 0ul);
	pr_info("bench: null system call round trip: %lu instructions\n", per_call);
}
