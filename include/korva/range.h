#pragma once
// Arrays of address ranges [start, end); an entry with end 0 is empty.
#include <korva/types.h>

struct range {
	u64 start;
	u64 end;
};

int add_range(range *range, int az, int nr_range, u64 start, u64 end);
int add_range_with_merge(range *range, int az, int nr_range, u64 start, u64 end);
void subtract_range(range *range, int az, u64 start, u64 end);
int clean_sort_range(range *range, int az);
void sort_range(range *range, int nr_range);
