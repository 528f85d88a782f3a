#pragma once
// Sorted exception tables and their search.
#include <asm/extable.h>
#include <korva/types.h>

// Sorts by absolute instruction address, keeping every displacement pointing
// at the same absolute address.
void sort_extable(exception_table_entry *start, exception_table_entry *finish);
// The entry whose instruction is at value, or null; base must be sorted.
const exception_table_entry *search_extable(const exception_table_entry *base, size_t num,
					    unsigned long value);

const exception_table_entry *search_exception_tables(unsigned long addr);
void sort_main_extable(void);
