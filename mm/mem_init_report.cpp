// The one-line memory report: free and present memory and the sizes of the
// image's sections.
#include <korva/printk.h>
#include <korva/sections.h>
#include "internal.h"

void mem_init_print_info(const char *str)
{
	unsigned long physpages = 0;
	for_each_online_pgdat(pgdat)
		physpages += pgdat->node_present_pages;
	unsigned long codesize = _etext - _stext;
	unsigned long datasize = _edata - _sdata;
	unsigned long rosize = __end_rodata - __start_rodata;
	unsigned long bss_size = __bss_stop - __bss_start;
	unsigned long init_data_size = __init_end - __init_begin;
	unsigned long init_code_size = _einittext - _sinittext;
	auto adj_init_size = [](const char *start, const char *end, unsigned long size, const char *pos,
				unsigned long &adj) {
		if (start <= pos && pos < end && size > adj)
			size -= adj;
		return size;
	};
	init_data_size = adj_init_size(__init_begin, __init_end, init_data_size, _sinittext, init_code_size);
	codesize = adj_init_size(_stext, _etext, codesize, _sinittext, init_code_size);
	datasize = adj_init_size(_sdata, _edata, datasize, __init_begin, init_data_size);
	codesize = adj_init_size(_stext, _etext, codesize, __start_rodata, rosize);
	datasize = adj_init_size(_sdata, _edata, datasize, __start_rodata, rosize);
	pr_info("Memory: %luK/%luK available (%luK kernel code, %luK rwdata, %luK rodata, %luK init, %luK bss, %luK reserved, %luK cma-reserved%s%s)\n",
		global_zone_page_state(NR_FREE_PAGES) << (PAGE_SHIFT - 10), physpages << (PAGE_SHIFT - 10),
		codesize >> 10, datasize >> 10, rosize >> 10, (init_data_size + init_code_size) >> 10,
		bss_size >> 10, (physpages - totalram_pages) << (PAGE_SHIFT - 10), 0ul, str ? ", " : "",
		str ? str : "");
}

