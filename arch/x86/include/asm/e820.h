#pragma once
// The firmware memory map: the kernel's copies, their edits and queries.
#include <korva/compiler.h>
#include <korva/types.h>

enum e820_type : u32 {
	E820_TYPE_RAM = 1,
	E820_TYPE_RESERVED = 2,
	E820_TYPE_ACPI = 3,
	E820_TYPE_NVS = 4,
	E820_TYPE_UNUSABLE = 5,
	E820_TYPE_PMEM = 7,
	E820_TYPE_PRAM = 12,
	E820_TYPE_RESERVED_KERN = 128,
};

struct __packed e820_entry {
	u64 addr;
	u64 size;
	e820_type type;
};
static_assert(sizeof(e820_entry) == 20);
static_assert(__builtin_offsetof(e820_entry, size) == 8);
static_assert(__builtin_offsetof(e820_entry, type) == 16);

// 128 from the boot block plus 3 x 1,024 per possible NUMA node.
constexpr u32 E820_MAX_ENTRIES = 128 + 3 * 1024;

struct __packed e820_table {
	u32 nr_entries;
	e820_entry entries[E820_MAX_ENTRIES];
};

extern struct e820_table *e820_table;
extern struct e820_table *e820_table_kexec;
extern struct e820_table *e820_table_firmware;
extern unsigned long pci_mem_start;
extern int userdef;

void __e820__range_add(struct e820_table *table, u64 start, u64 size, e820_type type);
void e820__range_add(u64 start, u64 size, e820_type type);
u64 __e820__range_update(struct e820_table *table, u64 start, u64 size, e820_type old_type,
			 e820_type new_type);
u64 e820__range_update(u64 start, u64 size, e820_type old_type, e820_type new_type);
u64 e820__range_remove(u64 start, u64 size, e820_type old_type, bool check_type);
int e820__update_table(struct e820_table *table);
void e820__update_table_print(void);
void e820__reallocate_tables(void);

bool e820__mapped_any(u64 start, u64 end, e820_type type);
bool e820__mapped_all(u64 start, u64 end, e820_type type);
int e820__get_entry_type(u64 start, u64 end);
unsigned long e820__end_of_ram_pfn(void);
unsigned long e820__end_of_low_ram_pfn(void);

void e820__print_table(const char *who);
const char *e820__memory_setup_default(void);
void e820__memory_setup(void);
void e820__memory_setup_extended(u64 phys_addr, u32 data_len);
void e820__reserve_setup_data(void);
void e820__finish_early_params(void);
void e820__memblock_setup(void);
u64 e820__memblock_alloc_reserved(u64 size, u64 align);
void e820__reserve_resources(void);
void e820__reserve_resources_late(void);
void e820__register_nosave_regions(unsigned long limit_pfn);
void e820__setup_pci_gap(void);

int parse_memopt(char *p);
int parse_memmap_opt(char *str);
