// The image's symbol table, kernel text ranges and stack-trace text.
#include <korva/extable.h>
#include <korva/kallsyms.h>
#include <korva/ktest.h>
#include <korva/sections.h>
#include <korva/sprintf.h>
#include <korva/stacktrace.h>
#include <korva/string.h>

int do_one_initcall(int (*fn)(void));

KTEST(symbols, names_and_offsets)
{
	char buf[KSYM_SYMBOL_LEN];
	unsigned long fn = reinterpret_cast<unsigned long>(do_one_initcall);
	sprint_symbol(buf, fn);
	KEXPECT_TRUE(strncmp(buf, "do_one_initcall+0x0/0x", 22) == 0);
	sprint_symbol_no_offset(buf, fn + 4);
	KEXPECT_STREQ(buf, "do_one_initcall");
	// A return address just past a call names the caller.
	sprint_backtrace(buf, fn + 1);
	KEXPECT_TRUE(strncmp(buf, "do_one_initcall+0x1/", 20) == 0);
	snprintf(buf, sizeof(buf), "%pS", reinterpret_cast<void *>(fn + 3));
	KEXPECT_TRUE(strncmp(buf, "do_one_initcall+0x3/", 20) == 0);
	// Data has no text symbol.
	sprint_symbol(buf, reinterpret_cast<unsigned long>(&buf));
	KEXPECT_EQ(buf[0], '0');
}

KTEST(symbols, text_ranges)
{
	KEXPECT_TRUE(core_kernel_text(reinterpret_cast<unsigned long>(do_one_initcall)));
	// Start-up text counts while the system is still starting.
	KEXPECT_TRUE(core_kernel_text(reinterpret_cast<unsigned long>(_sinittext)));
	KEXPECT_TRUE(__kernel_text_address(reinterpret_cast<unsigned long>(_sinittext)));
	KEXPECT_FALSE(core_kernel_text(reinterpret_cast<unsigned long>(_sdata)));
	KEXPECT_EQ(search_exception_tables(reinterpret_cast<unsigned long>(_sdata)),
		   static_cast<const exception_table_entry *>(nullptr));
}

KTEST(symbols, stack_trace_text)
{
	unsigned long entries[] = {reinterpret_cast<unsigned long>(do_one_initcall),
				   reinterpret_cast<unsigned long>(do_one_initcall) + 1};
	stack_trace trace = {2, 2, entries, 0};
	char full[256], small[16];
	int need = snprint_stack_trace(full, sizeof(full), &trace, 2);
	KEXPECT_EQ(need, static_cast<int>(strlen(full)));
	KEXPECT_TRUE(strncmp(full, "   do_one_initcall+0x0/", 23) == 0);
	// Too small: the full length comes back, the buffer holds a
	// terminated prefix.
	KEXPECT_EQ(snprint_stack_trace(small, sizeof(small), &trace, 2), need);
	KEXPECT_EQ(strlen(small), sizeof(small) - 1);
	KEXPECT_TRUE(strncmp(small, full, sizeof(small) - 1) == 0);
}
