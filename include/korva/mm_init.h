#pragma once
// The memory set-up steps of the start-up sequence.
struct pglist_data;

// Architecture set-up: memory sections and zones, once the boot memory
// regions carry their nodes.
void paging_init(void);
void build_all_zonelists(pglist_data *pgdat);
void page_alloc_init(void);
// Hands all free boot memory to the page allocator and reports it.
void mem_init(void);
// Frees the start-up section once start-up is over.
void free_initmem(void);
void setup_per_cpu_pageset(void);
void page_alloc_init_late(void);
