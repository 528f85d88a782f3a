// Finding the firmware's ACPI tables: root pointer, RSDT or XSDT, tables by
// signature with their checksums, and walks over MADT and SRAT entries.
#include <korva/acpi.h>
#include <korva/memblock.h>
#include <korva/errno.h>
#include <korva/printk.h>
#include <korva/string.h>

#ifndef KORVA_HOST
#include <asm/pgtable.h>
#include <asm/setup.h>
// Tables in mapped RAM are read through the direct map; anything else
// (firmware areas above the end of RAM) through a device mapping.
static void *direct_map(u64 phys, u64 size)
{
	if ((phys + size + 4095) >> 12 <= max_pfn_mapped)
		return __va(phys);
	return ioremap(phys, size);
}
// The root pointer lives on a 16-byte boundary in the first KB of the EBDA
// or in the BIOS area 0xE0000-0xFFFFF.
static u64 scan_rsdp(void)
{
	auto scan = [](u64 start, u64 len) -> u64 {
		for (u64 pa = start; pa < start + len; pa += 16) {
			auto *p = static_cast<const char *>(direct_map(pa, 8));
			if (!memcmp(p, "RSD PTR ", 8) && !acpi_checksum(p, 20))
				return pa;
		}
		return 0;
	};
	u64 ebda = static_cast<u64>(*static_cast<const u16 *>(direct_map(0x40e, 2))) << 4;
	u64 pa = 0;
	if (ebda >= 0x400 && ebda < 0xa0000)
		pa = scan(ebda, 1024);
	return pa ? pa : scan(0xe0000, 0x20000);
}
void *(*acpi_os_map_hook)(u64 phys, u64 size) = direct_map;
u64 (*acpi_os_find_rsdp_hook)(void) = scan_rsdp;
#else
void *(*acpi_os_map_hook)(u64 phys, u64 size);
u64 (*acpi_os_find_rsdp_hook)(void);
#endif

acpi_table_fadt acpi_gbl_FADT;
int acpi_disabled;
int acpi_pci_disabled;
// The ACPI kit's flags set by "acpi=rsdt" and "acpi=copy_dsdt".
bool acpi_gbl_do_not_use_xsdt;
u8 acpi_gbl_copy_dsdt_locally;
int acpi_noirq;

constexpr unsigned int ACPI_MAX_TABLES = 64;
static u64 root_tables[ACPI_MAX_TABLES];
static unsigned int nr_root_tables;
static bool tables_ready;

u8 acpi_checksum(const void *buffer, u32 length)
{
	const u8 *p = static_cast<const u8 *>(buffer);
	u8 sum = 0;
	while (length--)
		sum = static_cast<u8>(sum + *p++);
	return sum;
}

static acpi_table_header *map_table(u64 pa)
{
	auto *h = static_cast<acpi_table_header *>(acpi_os_map_hook(pa, sizeof(acpi_table_header)));
	if (!h || h->length < sizeof(acpi_table_header))
		return nullptr;
	return static_cast<acpi_table_header *>(acpi_os_map_hook(pa, h->length));
}

void acpi_table_reset(void)
{
	nr_root_tables = 0;
	tables_ready = false;
	memset(&acpi_gbl_FADT, 0, sizeof(acpi_gbl_FADT));
}

int acpi_table_init(void)
{
	acpi_table_reset();
	u64 rsdp_pa = acpi_os_find_rsdp_hook ? acpi_os_find_rsdp_hook() : 0;
	if (!rsdp_pa)
		return -ENODEV;
	auto *rsdp = static_cast<acpi_table_rsdp *>(acpi_os_map_hook(rsdp_pa, sizeof(acpi_table_rsdp)));
	if (!rsdp || memcmp(rsdp->signature, "RSD PTR ", 8) || acpi_checksum(rsdp, 20))
		return -ENODEV;
	// Revision 2 and later carry the 64-bit XSDT; prefer it when valid.
	bool xsdt = !acpi_gbl_do_not_use_xsdt && rsdp->revision >= 2 && rsdp->xsdt_physical_address && !acpi_checksum(rsdp, sizeof(*rsdp));
	u64 root_pa = xsdt ? rsdp->xsdt_physical_address : rsdp->rsdt_physical_address;
	acpi_table_header *root = map_table(root_pa);
	if (!root || acpi_checksum(root, root->length) ||
	    memcmp(root->signature, xsdt ? "XSDT" : "RSDT", 4)) {
		pr_warn("ACPI: Invalid root table at 0x%llx\n", static_cast<unsigned long long>(root_pa));
		return -EINVAL;
	}
	unsigned int entry_size = xsdt ? 8 : 4;
	unsigned int count = (root->length - sizeof(acpi_table_header)) / entry_size;
	const u8 *entries = reinterpret_cast<const u8 *>(root + 1);
	for (unsigned int i = 0; i < count && nr_root_tables < ACPI_MAX_TABLES; i++) {
		u64 pa = 0;
		memcpy(&pa, entries + i * entry_size, entry_size);
		if (pa)
			root_tables[nr_root_tables++] = pa;
	}
	tables_ready = true;

	// The FADT is copied whole (as far as the firmware's table goes).
	if (acpi_table_header *fadt = acpi_get_table(ACPI_SIG_FADT, 0)) {
		u32 len = fadt->length < sizeof(acpi_gbl_FADT) ? fadt->length : sizeof(acpi_gbl_FADT);
		memcpy(&acpi_gbl_FADT, fadt, len);
	}
	return 0;
}

// The root pointer and the root table's list of tables.
int acpi_locate_initial_tables(void) { return acpi_table_init(); }

// The early allocator must not hand out the tables' memory. Once is
// enough: later parses (the tests replay start-up) find them reserved.
void acpi_reserve_initial_tables(void)
{
	static bool reserved;
	if (reserved || !tables_ready)
		return;
	reserved = true;
	for (unsigned int i = 0; i < nr_root_tables; i++)
		if (acpi_table_header *t = map_table(root_tables[i]))
			memblock_reserve(root_tables[i], t->length);
}

acpi_table_header *acpi_get_table(const char *signature, u32 instance)
{
	if (!tables_ready)
		return nullptr;
	for (unsigned int i = 0; i < nr_root_tables; i++) {
		acpi_table_header *t = map_table(root_tables[i]);
		if (!t || memcmp(t->signature, signature, 4))
			continue;
		if (acpi_checksum(t, t->length)) {
			pr_warn("ACPI: %.4s checksum failed, table ignored\n", signature);
			continue;
		}
		if (instance-- == 0)
			return t;
	}
	return nullptr;
}

int acpi_table_parse(const char *id, acpi_tbl_table_handler handler)
{
	if (acpi_disabled)
		return -ENODEV;
	if (!id || !handler)
		return -EINVAL;
	acpi_table_header *t = acpi_get_table(id, 0);
	if (!t)
		return -ENODEV;
	handler(t);
	return 0;
}

int acpi_table_parse_entries(const char *id, unsigned long table_size, int entry_id,
			     acpi_tbl_entry_handler handler, unsigned int max_entries)
{
	if (acpi_disabled)
		return -ENODEV;
	if (!id || !handler)
		return -EINVAL;
	acpi_table_header *t = acpi_get_table(id, 0);
	if (!t) {
		pr_warn("ACPI: %4.4s not present\n", id);
		return -ENODEV;
	}
	unsigned long table_end = reinterpret_cast<unsigned long>(t) + t->length;
	auto *entry = reinterpret_cast<acpi_subtable_header *>(reinterpret_cast<unsigned long>(t) + table_size);
	unsigned int count = 0;
	while (reinterpret_cast<unsigned long>(entry) + sizeof(acpi_subtable_header) <= table_end) {
		if (entry->length == 0) {
			pr_err("ACPI: [%4.4s:0x%02x] Invalid zero length\n", id, entry_id);
			return -EINVAL;
		}
		if (entry->type == entry_id && (!max_entries || count < max_entries)) {
			if (handler(entry, table_end))
				return -EINVAL;
			count++;
		}
		entry = reinterpret_cast<acpi_subtable_header *>(reinterpret_cast<unsigned long>(entry) + entry->length);
	}
	if (max_entries && count > max_entries)
		pr_warn("ACPI: [%4.4s:0x%02x] ignored %i entries of %i found\n", id, entry_id, count - max_entries, count);
	return static_cast<int>(count);
}

int acpi_table_parse_entries_array(const char *id, unsigned long table_size, acpi_subtable_proc *proc,
				   int proc_num, unsigned int max_entries)
{
	if (acpi_disabled)
		return -ENODEV;
	if (!id)
		return -EINVAL;
	acpi_table_header *t = acpi_get_table(id, 0);
	if (!t) {
		pr_warn("ACPI: %4.4s not present\n", id);
		return -ENODEV;
	}
	unsigned long table_end = reinterpret_cast<unsigned long>(t) + t->length;
	auto *entry = reinterpret_cast<acpi_subtable_header *>(reinterpret_cast<unsigned long>(t) + table_size);
	unsigned int count = 0;
	int errs = 0;
	while (reinterpret_cast<unsigned long>(entry) + sizeof(acpi_subtable_header) <= table_end) {
		if (max_entries && count >= max_entries)
			break;
		for (int i = 0; i < proc_num; i++) {
			if (entry->type != proc[i].id)
				continue;
			if (!proc[i].handler || proc[i].handler(entry, table_end))
				errs++;
			else
				proc[i].count++;
			count++;
			break;
		}
		if (entry->length == 0) {
			pr_err("ACPI: [%4.4s:0x%02x] Invalid zero length\n", id, proc[0].id);
			return -EINVAL;
		}
		entry = reinterpret_cast<acpi_subtable_header *>(reinterpret_cast<unsigned long>(entry) + entry->length);
	}
	return errs ? -EINVAL : static_cast<int>(count);
}

// One line per MADT entry, at debug level.
void acpi_table_print_madt_entry(acpi_subtable_header *header)
{
	if (!header)
		return;
	switch (header->type) {
	case ACPI_MADT_TYPE_NMI_SOURCE: {
		auto *p = reinterpret_cast<acpi_madt_nmi_source *>(header);
		printk(KERN_DEBUG "ACPI: NMI_SRC (flags 0x%x global_irq %u)\n", p->inti_flags, p->global_irq);
		break;
	}
	case ACPI_MADT_TYPE_LOCAL_SAPIC: {
		auto *p = reinterpret_cast<acpi_madt_local_sapic *>(header);
		printk(KERN_DEBUG "ACPI: LSAPIC (acpi_id[0x%02x] lsapic_id[0x%02x] lsapic_eid[0x%02x] %s)\n",
		       p->processor_id, p->id, p->eid, (p->lapic_flags & ACPI_MADT_ENABLED) ? "enabled" : "disabled");
		break;
	}
	case ACPI_MADT_TYPE_LOCAL_X2APIC_NMI: {
		auto *p = reinterpret_cast<acpi_madt_local_x2apic_nmi *>(header);
		printk(KERN_DEBUG "ACPI: X2APIC_NMI (uid[0x%08x] flags 0x%x lint[0x%x])\n", p->uid, p->inti_flags,
		       p->lint);
		break;
	}
	default:
		printk(KERN_DEBUG "ACPI: MADT entry type 0x%x length %u\n", header->type, header->length);
		break;
	}
}

int acpi_table_parse_madt(acpi_madt_type id, acpi_tbl_entry_handler handler, unsigned int max_entries)
{
	return acpi_table_parse_entries(ACPI_SIG_MADT, sizeof(acpi_table_madt), id, handler, max_entries);
}

int acpi_table_parse_srat(acpi_srat_type id, acpi_tbl_entry_handler handler, unsigned int max_entries)
{
	return acpi_table_parse_entries(ACPI_SIG_SRAT, sizeof(acpi_table_srat), id, handler, max_entries);
}

int acpi_numa_slit_distance(int from, int to)
{
	auto *slit = reinterpret_cast<acpi_table_slit *>(acpi_get_table(ACPI_SIG_SLIT, 0));
	if (!slit || from < 0 || to < 0 || static_cast<u64>(from) >= slit->locality_count ||
	    static_cast<u64>(to) >= slit->locality_count ||
	    sizeof(acpi_table_slit) - 1 + slit->locality_count * slit->locality_count > slit->header.length)
		return from == to ? 10 : 20;
	return slit->entry[from * slit->locality_count + to];
}

bool bad_madt_entry(acpi_subtable_header *entry, unsigned long end, unsigned long min_size)
{
	return !entry || reinterpret_cast<unsigned long>(entry) + entry->length > end || entry->length < min_size;
}
