#pragma once
// The machine's identification from the firmware's DMI (SMBIOS) tables and
// the tables of machines that need a quirk.
#include <korva/types.h>

enum dmi_field : u8 {
	DMI_NONE,
	DMI_BIOS_VENDOR,
	DMI_BIOS_VERSION,
	DMI_BIOS_DATE,
	DMI_SYS_VENDOR,
	DMI_PRODUCT_NAME,
	DMI_PRODUCT_VERSION,
	DMI_PRODUCT_SERIAL,
	DMI_BOARD_VENDOR,
	DMI_BOARD_NAME,
	DMI_BOARD_VERSION,
	DMI_BOARD_SERIAL,
	DMI_STRING_MAX,
};

struct dmi_strmatch {
	u8 slot : 7;
	u8 exact_match : 1;
	char substr[79];
};
static_assert(sizeof(dmi_strmatch) == 80);

// One machine: every given field must match (a substring unless exact).
// A table ends with an all-empty row.
struct dmi_system_id {
	int (*callback)(const dmi_system_id *);
	const char *ident;
	dmi_strmatch matches[4];
	void *driver_data;
};

#define DMI_MATCH(a, b) {(a), 0, b}
#define DMI_EXACT_MATCH(a, b) {(a), 1, b}

extern int dmi_available;

int dmi_check_system(const dmi_system_id *list);
const dmi_system_id *dmi_first_match(const dmi_system_id *list);
const char *dmi_get_system_info(int field);
int dmi_name_in_serial(const char *str);

// A decoded identification: the strings and the storage they live in
// (start-up runs before any allocator).
struct dmi_ident_set {
	const char *ident[DMI_STRING_MAX];
	char pool[1024];
	unsigned used;
};

// Reads the structure table (num structures, or up to len bytes when num
// is 0) into set; returns 0, or -EINVAL when no structure is valid.
int dmi_decode_table(dmi_ident_set *set, const u8 *buf, u32 len, u32 num);
// Finds the entry point in a copy of the 64 KiB firmware segment; gives the
// table's address, length and structure count; -ENODEV when there is none.
int dmi_find_entry(const u8 *seg, u32 seglen, u64 *addr, u32 *len, u32 *num);
// The walk of dmi_check_system over a given identification.
int dmi_check_system_in(const dmi_ident_set *set, const dmi_system_id *list);
// The machine's own identification, filled at start-up.
extern dmi_ident_set dmi_machine;
