// Kernel text ranges, the image's exception table and stack-trace printing.
// Modules, tracing trampolines, probe slots and filter programs do not exist
// yet, so their text queries answer no.
#include <korva/bug.h>
#include <korva/extable.h>
#include <korva/init.h>
#include <korva/printk.h>
#include <korva/sections.h>
#include <korva/sprintf.h>
#include <korva/stacktrace.h>
#include <korva/system_state.h>

extern "C" exception_table_entry __start___ex_table[], __stop___ex_table[];

// The build leaves the table in link order; it is sorted once at start-up,
// or at the first search if a fault comes earlier.
static u32 main_extable_sort_needed = 1;

void sort_main_extable(void)
{
	if (main_extable_sort_needed && __stop___ex_table != &__start___ex_table[0]) {
		pr_notice("Sorting __ex_table...\n");
		sort_extable(__start___ex_table, __stop___ex_table);
	}
	main_extable_sort_needed = 0;
}

const exception_table_entry *search_exception_tables(unsigned long addr)
{
	if (main_extable_sort_needed && __stop___ex_table != &__start___ex_table[0]) {
		sort_extable(__start___ex_table, __stop___ex_table);
		main_extable_sort_needed = 0;
	}
	return search_extable(__start___ex_table, __stop___ex_table - __start___ex_table, addr);
}

static bool in_range(unsigned long addr, const char *start, const char *end)
{
	return addr >= reinterpret_cast<unsigned long>(start) &&
	       addr < reinterpret_cast<unsigned long>(end);
}

int init_kernel_text(unsigned long addr) { return in_range(addr, _sinittext, _einittext); }

int core_kernel_text(unsigned long addr)
{
	if (in_range(addr, _stext, _etext))
		return 1;
	// The start-up text is freed once the system runs.
	return system_state < SYSTEM_RUNNING && init_kernel_text(addr);
}

int core_kernel_data(unsigned long addr) { return in_range(addr, _sdata, _edata); }

int kernel_text_address(unsigned long addr)
{
	// INTERIM (docs/interim.md): no module text, tracing trampolines,
	// probe slots or compiled filters exist (subsystems 23, 34, 35), so
	// there is nothing to look up under RCU.
	return core_kernel_text(addr);
}

int __kernel_text_address(unsigned long addr)
{
	return kernel_text_address(addr) || init_kernel_text(addr);
}

int func_ptr_is_kernel_text(void *ptr) { return core_kernel_text(reinterpret_cast<unsigned long>(ptr)); }

void print_stack_trace(const stack_trace *trace, int spaces)
{
	if (WARN_ON(!trace->entries))
		return;
	for (unsigned int i = 0; i < trace->nr_entries; i++)
		printk("%*c%pS\n", 1 + spaces, ' ', reinterpret_cast<void *>(trace->entries[i]));
}

int snprint_stack_trace(char *buf, size_t size, const stack_trace *trace, int spaces)
{
	int total = 0;
	if (WARN_ON(!trace->entries))
		return 0;
	for (unsigned int i = 0; i < trace->nr_entries; i++) {
		int generated = snprintf(buf, size, "%*c%pS\n", 1 + spaces, ' ',
					 reinterpret_cast<void *>(trace->entries[i]));
		total += generated;
		if (static_cast<size_t>(generated) >= size) {
			buf += size;
			size = 0;
		} else {
			buf += generated;
			size -= generated;
		}
	}
	return total;
}
