// The image's exception table. Modules and their tables do not exist yet.
#include <korva/extable.h>
#include <korva/init.h>

extern "C" exception_table_entry __start___ex_table[], __stop___ex_table[];

// The build leaves the table in link order; it is sorted once at start-up,
// or at the first search if a fault comes earlier.
static bool main_extable_sort_needed = true;

void sort_main_extable(void)
{
	if (main_extable_sort_needed) {
		sort_extable(__start___ex_table, __stop___ex_table);
		main_extable_sort_needed = false;
	}
}

const exception_table_entry *search_exception_tables(unsigned long addr)
{
	sort_main_extable();
	return search_extable(__start___ex_table, __stop___ex_table - __start___ex_table, addr);
}
