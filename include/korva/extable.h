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

// Whether an address lies in the image's text (start-up text only until it
// is freed), and the same with its data.
int init_kernel_text(unsigned long addr);
int core_kernel_text(unsigned long addr);
int core_kernel_data(unsigned long addr);
int kernel_text_address(unsigned long addr);
int __kernel_text_address(unsigned long addr);
int func_ptr_is_kernel_text(void *ptr);
