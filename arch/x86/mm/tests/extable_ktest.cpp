// Exception fix-ups in the running kernel: a faulting instruction with a
// table entry continues at its fix-up with the handler's effect.
#include <asm/extable.h>
#include <korva/extable.h>
#include <korva/ktest.h>

namespace {
// Beyond what the early page-fault handler maps: every access faults.
constexpr unsigned long UNMAPPED = 0xffffe98000000000ul;
constexpr int X86_TRAP_PF = 14, X86_TRAP_UD = 6;
} // namespace

KTEST(extable, default_handler_continues_at_fixup)
{
	unsigned long v = 7;
	int step = 0;
	asm volatile("movl $1, %1\n"
		     "1:\tmovq (%2), %0\n"
		     "\tmovl $2, %1\n" // skipped by the fix-up
		     "2:\n" _ASM_EXTABLE(1b, 2b)
		     : "+r"(v), "+r"(step)
		     : "r"(UNMAPPED)
		     : "memory");
	KEXPECT_EQ(step, 1);
	KEXPECT_EQ(v, 7ul);
}

KTEST(extable, fault_handler_reports_trap_number)
{
	unsigned long ax = 0;
	asm volatile("1:\tmovq (%1), %%rdx\n"
		     "2:\n" _ASM_EXTABLE_FAULT(1b, 2b)
		     : "+a"(ax)
		     : "r"(UNMAPPED)
		     : "rdx", "memory");
	KEXPECT_EQ(ax, static_cast<unsigned long>(X86_TRAP_PF));

	// Any exception, not only page faults: an invalid opcode.
	ax = 0;
	asm volatile("1:\tud2\n"
		     "2:\n" _ASM_EXTABLE_FAULT(1b, 2b)
		     : "+a"(ax)::"memory");
	KEXPECT_EQ(ax, static_cast<unsigned long>(X86_TRAP_UD));
}

KTEST(extable, rdmsr_unsafe_reads_zero)
{
	u32 lo = 0x1234, hi = 0x5678;
	// An MSR that does not exist raises #GP.
	asm volatile("1:\trdmsr\n"
		     "2:\n" _ASM_EXTABLE_HANDLE(1b, 2b, ex_handler_rdmsr_unsafe)
		     : "=a"(lo), "=d"(hi)
		     : "c"(0xdeadbeefu), "a"(lo), "d"(hi)
		     : "memory");
	KEXPECT_EQ(lo, 0u);
	KEXPECT_EQ(hi, 0u);
}

KTEST(extable, image_table_is_sorted_and_searchable)
{
	extern exception_table_entry __start___ex_table[], __stop___ex_table[];
	sort_main_extable();
	size_t n = static_cast<size_t>(__stop___ex_table - __start___ex_table);
	KASSERT_GT(n, 3ul);
	for (size_t i = 1; i < n; i++)
		KEXPECT_LE(ex_to_insn(&__start___ex_table[i - 1]), ex_to_insn(&__start___ex_table[i]));
	for (size_t i = 0; i < n; i++)
		KEXPECT_EQ(search_exception_tables(ex_to_insn(&__start___ex_table[i])) != nullptr, true);
	KEXPECT_TRUE(search_exception_tables(reinterpret_cast<unsigned long>(&sort_main_extable)) ==
		     nullptr);
}
