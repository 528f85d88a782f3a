// The firmware memory map: sanitising, edits, the user's "mem" and "memmap"
// options, printing, and the hand-over to the early allocator.
#include <asm/bootparam.h>
#include <asm/setup.h>
#include <asm/e820.h>
#include <korva/bug.h>
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/kernel.h>
#include <korva/kstd.h>
#include <korva/kstrtox.h>
#include <korva/printk.h>
#include <korva/sort.h>
#include <korva/string.h>


static struct e820_table e820_table_init __initdata;
static struct e820_table e820_table_kexec_init __initdata;
static struct e820_table e820_table_firmware_init __initdata;

struct e820_table *e820_table = &e820_table_init;
struct e820_table *e820_table_kexec = &e820_table_kexec_init;
struct e820_table *e820_table_firmware = &e820_table_firmware_init;

unsigned long pci_mem_start = 0xaeedbabe;
int userdef;

bool e820__mapped_any(u64 start, u64 end, e820_type type)
{
	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const e820_entry &e = e820_table->entries[i];
		if (type && e.type != type)
			continue;
		if (e.addr >= end || e.addr + e.size <= start)
			continue;
		return true;
	}
	return false;
}

// The entry that completes the coverage of [start, end), or null. Relies on
// the table being sorted.
static const e820_entry *__e820__mapped_all(u64 start, u64 end, e820_type type)
{
	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const e820_entry *e = &e820_table->entries[i];
		if (type && e->type != type)
			continue;
		if (e->addr >= end || e->addr + e->size <= start)
			continue;
		if (e->addr <= start)
			start = e->addr + e->size;
		if (start >= end)
			return e;
	}
	return nullptr;
}

bool e820__mapped_all(u64 start, u64 end, e820_type type)
{
	return __e820__mapped_all(start, end, type) != nullptr;
}

int e820__get_entry_type(u64 start, u64 end)
{
	const e820_entry *e = __e820__mapped_all(start, end, e820_type(0));
	return e ? static_cast<int>(e->type) : -EINVAL;
}

void __init __e820__range_add(struct e820_table *table, u64 start, u64 size, e820_type type)
{
	u32 x = table->nr_entries;
	if (x >= E820_MAX_ENTRIES) {
		pr_err("too many entries; ignoring [mem %#010llx-%#010llx]\n",
		       static_cast<unsigned long long>(start),
		       static_cast<unsigned long long>(start + size - 1));
		return;
	}
	table->entries[x].addr = start;
	table->entries[x].size = size;
	table->entries[x].type = type;
	table->nr_entries++;
}

void __init e820__range_add(u64 start, u64 size, e820_type type)
{
	__e820__range_add(e820_table, start, size, type);
}

static void __init e820_print_type(e820_type type)
{
	switch (type) {
	case E820_TYPE_RAM:
	case E820_TYPE_RESERVED_KERN:
		pr_cont("usable");
		break;
	case E820_TYPE_RESERVED:
		pr_cont("reserved");
		break;
	case E820_TYPE_ACPI:
		pr_cont("ACPI data");
		break;
	case E820_TYPE_NVS:
		pr_cont("ACPI NVS");
		break;
	case E820_TYPE_UNUSABLE:
		pr_cont("unusable");
		break;
	case E820_TYPE_PMEM:
	case E820_TYPE_PRAM:
		pr_cont("persistent (type %u)", type);
		break;
	default:
		pr_cont("type %u", type);
		break;
	}
}

void __init e820__print_table(const char *who)
{
	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const e820_entry &e = e820_table->entries[i];
		printk(KERN_INFO "%s: [mem %#018llx-%#018llx] ", who,
		       static_cast<unsigned long long>(e.addr),
		       static_cast<unsigned long long>(e.addr + e.size - 1));
		e820_print_type(e.type);
		pr_cont("\n");
	}
}

// Sanitising. Every entry contributes a start and an end point; sweeping the
// sorted points with the set of entries overlapping the current address
// yields a sorted, non-overlapping map where the highest type wins.
struct change_member {
	e820_entry *entry;
	u64 addr;
};

static change_member change_point_list[2 * E820_MAX_ENTRIES] __initdata;
static change_member *change_point[2 * E820_MAX_ENTRIES] __initdata;
static e820_entry *overlap_list[E820_MAX_ENTRIES] __initdata;
static e820_entry new_entries[E820_MAX_ENTRIES] __initdata;

static int __init cpcompare(const void *a, const void *b)
{
	const change_member *ap = *static_cast<change_member *const *>(a);
	const change_member *bp = *static_cast<change_member *const *>(b);
	if (ap->addr != bp->addr)
		return ap->addr > bp->addr ? 1 : -1;
	// Start points sort before end points at the same address.
	return (ap->addr != ap->entry->addr) - (bp->addr != bp->entry->addr);
}

static bool e820_nomerge(e820_type type)
{
	// Each legacy persistent-memory range is a device of its own.
	return type == E820_TYPE_PRAM;
}

int __init e820__update_table(struct e820_table *table)
{
	e820_entry *entries = table->entries;
	u32 max_nr_entries = ARRAY_SIZE(table->entries);

	if (table->nr_entries < 2)
		return -1;
	BUG_ON(table->nr_entries > max_nr_entries);

	for (u32 i = 0; i < table->nr_entries; i++)
		if (entries[i].addr + entries[i].size < entries[i].addr)
			return -1;

	for (u32 i = 0; i < 2 * table->nr_entries; i++)
		change_point[i] = &change_point_list[i];

	u32 chg_idx = 0;
	for (u32 i = 0; i < table->nr_entries; i++) {
		if (entries[i].size != 0) {
			change_point[chg_idx]->addr = entries[i].addr;
			change_point[chg_idx++]->entry = &entries[i];
			change_point[chg_idx]->addr = entries[i].addr + entries[i].size;
			change_point[chg_idx++]->entry = &entries[i];
		}
	}
	u32 chg_nr = chg_idx;

	sort(change_point, chg_nr, sizeof(*change_point), cpcompare, nullptr);

	u32 overlap_entries = 0, new_nr_entries = 0;
	e820_type last_type = e820_type(0);
	u64 last_addr = 0;
	for (chg_idx = 0; chg_idx < chg_nr; chg_idx++) {
		change_member *cp = change_point[chg_idx];
		if (cp->addr == cp->entry->addr) {
			overlap_list[overlap_entries++] = cp->entry;
		} else {
			for (u32 i = 0; i < overlap_entries; i++) {
				if (overlap_list[i] == cp->entry)
					overlap_list[i] = overlap_list[overlap_entries - 1];
			}
			overlap_entries--;
		}
		e820_type current_type = e820_type(0);
		for (u32 i = 0; i < overlap_entries; i++)
			if (overlap_list[i]->type > current_type)
				current_type = overlap_list[i]->type;

		if (current_type != last_type || e820_nomerge(current_type)) {
			if (last_type != 0) {
				new_entries[new_nr_entries].size = cp->addr - last_addr;
				if (new_entries[new_nr_entries].size != 0)
					if (++new_nr_entries >= max_nr_entries)
						break;
			}
			if (current_type != 0) {
				new_entries[new_nr_entries].addr = cp->addr;
				new_entries[new_nr_entries].type = current_type;
				last_addr = cp->addr;
			}
			last_type = current_type;
		}
	}

	memcpy(entries, new_entries, new_nr_entries * sizeof(*entries));
	table->nr_entries = new_nr_entries;
	return 0;
}

static u64 __init clip_size(u64 start, u64 size)
{
	if (size > ~0ull - start)
		size = ~0ull - start;
	return size;
}

u64 __init __e820__range_update(struct e820_table *table, u64 start, u64 size,
				e820_type old_type, e820_type new_type)
{
	BUG_ON(old_type == new_type);
	size = clip_size(start, size);
	u64 end = start + size;
	u64 real_updated_size = 0;

	printk(KERN_DEBUG "e820: update [mem %#010llx-%#010llx] ",
	       static_cast<unsigned long long>(start), static_cast<unsigned long long>(end - 1));
	e820_print_type(old_type);
	pr_cont(" ==> ");
	e820_print_type(new_type);
	pr_cont("\n");

	// By index: entries appended during the walk are visited too.
	for (u32 i = 0; i < table->nr_entries; i++) {
		e820_entry *entry = &table->entries[i];
		if (entry->type != old_type)
			continue;
		u64 entry_end = entry->addr + entry->size;

		if (entry->addr >= start && entry_end <= end) {
			entry->type = new_type;
			real_updated_size += entry->size;
			continue;
		}
		if (entry->addr < start && entry_end > end) {
			__e820__range_add(table, start, size, new_type);
			__e820__range_add(table, end, entry_end - end, entry->type);
			entry = &table->entries[i];
			entry->size = start - entry->addr;
			real_updated_size += size;
			continue;
		}
		u64 final_start = kstd::max(start, u64(entry->addr));
		u64 final_end = kstd::min(end, entry_end);
		if (final_start >= final_end)
			continue;
		__e820__range_add(table, final_start, final_end - final_start, new_type);
		entry = &table->entries[i];
		real_updated_size += final_end - final_start;
		entry->size -= final_end - final_start;
		if (entry->addr < final_start)
			continue;
		entry->addr = final_end;
	}
	return real_updated_size;
}

u64 __init e820__range_update(u64 start, u64 size, e820_type old_type, e820_type new_type)
{
	return __e820__range_update(e820_table, start, size, old_type, new_type);
}

u64 __init e820__range_remove(u64 start, u64 size, e820_type old_type, bool check_type)
{
	size = clip_size(start, size);
	u64 end = start + size;
	u64 real_removed_size = 0;

	printk(KERN_DEBUG "e820: remove [mem %#010llx-%#010llx] ",
	       static_cast<unsigned long long>(start), static_cast<unsigned long long>(end - 1));
	if (check_type)
		e820_print_type(old_type);
	pr_cont("\n");

	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		e820_entry *entry = &e820_table->entries[i];
		if (check_type && entry->type != old_type)
			continue;
		u64 entry_end = entry->addr + entry->size;

		if (entry->addr >= start && entry_end <= end) {
			real_removed_size += entry->size;
			memset(entry, 0, sizeof(*entry));
			continue;
		}
		if (entry->addr < start && entry_end > end) {
			e820__range_add(end, entry_end - end, entry->type);
			entry = &e820_table->entries[i];
			entry->size = start - entry->addr;
			real_removed_size += size;
			continue;
		}
		u64 final_start = kstd::max(start, u64(entry->addr));
		u64 final_end = kstd::min(end, entry_end);
		if (final_start >= final_end)
			continue;
		real_removed_size += final_end - final_start;
		entry->size -= final_end - final_start;
		if (entry->addr < final_start)
			continue;
		entry->addr = final_end;
	}
	return real_removed_size;
}

void __init e820__update_table_print(void)
{
	if (e820__update_table(e820_table))
		return;
	pr_info("modified physical RAM map:\n");
	e820__print_table("modified");
}

// The last page frame (exclusive) of RAM below limit_pfn.
static unsigned long __init e820_end_pfn(unsigned long limit_pfn, e820_type type)
{
	unsigned long last_pfn = 0;
	constexpr unsigned long max_arch_pfn = 1ul << (46 - 12);

	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const e820_entry &e = e820_table->entries[i];
		if (e.type != type)
			continue;
		unsigned long start_pfn = e.addr >> 12;
		unsigned long end_pfn = (e.addr + e.size) >> 12;
		if (start_pfn >= limit_pfn)
			continue;
		if (end_pfn > limit_pfn) {
			last_pfn = limit_pfn;
			break;
		}
		if (end_pfn > last_pfn)
			last_pfn = end_pfn;
	}
	if (last_pfn > max_arch_pfn)
		last_pfn = max_arch_pfn;
	pr_info("last_pfn = %#lx max_arch_pfn = %#lx\n", last_pfn, max_arch_pfn);
	return last_pfn;
}

unsigned long __init e820__end_of_ram_pfn(void)
{
	return e820_end_pfn(1ul << (46 - 12), E820_TYPE_RAM);
}

unsigned long __init e820__end_of_low_ram_pfn(void)
{
	return e820_end_pfn(1ul << (32 - 12), E820_TYPE_RAM);
}

static int __init parse_memopt_inner(char *p)
{
	if (!p)
		return -EINVAL;
	if (!strcmp(p, "nopentium")) {
		pr_warn("mem=nopentium ignored! (only supported on x86_32)\n");
		return -EINVAL;
	}
	userdef = 1;
	u64 mem_size = memparse(p, &p);
	// Without any memory left nothing could run.
	if (mem_size == 0)
		return -EINVAL;
	e820__range_remove(mem_size, ~0ull - mem_size, E820_TYPE_RAM, true);
	return 0;
}

int __init parse_memopt(char *p) { return parse_memopt_inner(p); }
early_param("mem", parse_memopt);

static int __init parse_memmap_one(char *p)
{
	if (!p)
		return -EINVAL;
	if (!strncmp(p, "exactmap", 8)) {
		e820_table->nr_entries = 0;
		userdef = 1;
		return 0;
	}

	char *oldp = p;
	u64 mem_size = memparse(p, &p);
	// A size of 0 would remove every byte of RAM above 0 (or add nothing):
	// start-up could not go on, so the item counts as malformed.
	if (p == oldp || mem_size == 0)
		return -EINVAL;

	userdef = 1;
	// An item with anything after its last number is ignored whole.
	char kind = *p;
	u64 start_at = 0;
	e820_type from = e820_type(0), to = e820_type(0);
	if (kind == '@' || kind == '#' || kind == '$' || kind == '!' || kind == '%')
		start_at = memparse(p + 1, &p);
	if (kind == '%') {
		if (*p == '-')
			from = e820_type(simple_strtoull(p + 1, &p, 0));
		if (*p == '+')
			to = e820_type(simple_strtoull(p + 1, &p, 0));
	}
	if (*p != '\0')
		return -EINVAL;

	switch (kind) {
	case '@':
		e820__range_add(start_at, mem_size, E820_TYPE_RAM);
		break;
	case '#':
		e820__range_add(start_at, mem_size, E820_TYPE_ACPI);
		break;
	case '$':
		e820__range_add(start_at, mem_size, E820_TYPE_RESERVED);
		break;
	case '!':
		e820__range_add(start_at, mem_size, E820_TYPE_PRAM);
		break;
	case '%':
		if (from && to)
			e820__range_update(start_at, mem_size, from, to);
		else if (to)
			e820__range_add(start_at, mem_size, to);
		else if (from)
			e820__range_remove(start_at, mem_size, from, true);
		else
			e820__range_remove(start_at, mem_size, e820_type(0), false);
		break;
	default:
		e820__range_remove(mem_size, ~0ull - mem_size, E820_TYPE_RAM, true);
		break;
	}
	return 0;
}

int __init parse_memmap_opt(char *str)
{
	while (str) {
		char *k = strchr(str, ',');
		if (k)
			*k++ = 0;
		parse_memmap_one(str);
		str = k;
	}
	return 0;
}
early_param("memmap", parse_memmap_opt);

void __init e820__finish_early_params(void)
{
	if (!userdef)
		return;
	if (e820__update_table(e820_table) < 0) {
		early_printk("Invalid user supplied memory map\n");
		panic("Invalid user supplied memory map");
	}
	pr_info("user-defined physical RAM map:\n");
	e820__print_table("user");
}

