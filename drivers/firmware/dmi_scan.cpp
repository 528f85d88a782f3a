// The DMI (SMBIOS) identification strings and the matching of machine
// tables against them.
#include <korva/dmi.h>
#include <korva/errno.h>
#include <korva/string.h>

int dmi_available;
dmi_ident_set dmi_machine;

namespace {

const char *dmi_string(const u8 *hdr, const u8 *end, u8 index)
{
	if (!index)
		return nullptr;
	const char *s = reinterpret_cast<const char *>(hdr + hdr[1]);
	while (--index) {
		while (reinterpret_cast<const u8 *>(s) < end && *s)
			s++;
		s++;
		if (reinterpret_cast<const u8 *>(s) >= end || !*s)
			return nullptr;
	}
	return s;
}

void dmi_save_ident(dmi_ident_set *set, const u8 *hdr, const u8 *end, dmi_field slot, unsigned offset)
{
	if (set->ident[slot] || hdr[1] <= offset)
		return;
	const char *s = dmi_string(hdr, end, hdr[offset]);
	if (!s)
		return;
	size_t n = strnlen(s, end - reinterpret_cast<const u8 *>(s));
	if (set->used + n + 1 > sizeof(set->pool))
		return;
	char *d = set->pool + set->used;
	memcpy(d, s, n);
	d[n] = 0;
	// Firmware pads its strings with blanks.
	while (n && d[n - 1] == ' ')
		d[--n] = 0;
	set->used += n + 1;
	set->ident[slot] = d;
}

void dmi_decode(dmi_ident_set *set, const u8 *hdr, const u8 *end)
{
	switch (hdr[0]) {
	case 0:
		dmi_save_ident(set, hdr, end, DMI_BIOS_VENDOR, 4);
		dmi_save_ident(set, hdr, end, DMI_BIOS_VERSION, 5);
		dmi_save_ident(set, hdr, end, DMI_BIOS_DATE, 8);
		break;
	case 1:
		dmi_save_ident(set, hdr, end, DMI_SYS_VENDOR, 4);
		dmi_save_ident(set, hdr, end, DMI_PRODUCT_NAME, 5);
		dmi_save_ident(set, hdr, end, DMI_PRODUCT_VERSION, 6);
		dmi_save_ident(set, hdr, end, DMI_PRODUCT_SERIAL, 7);
		break;
	case 2:
		dmi_save_ident(set, hdr, end, DMI_BOARD_VENDOR, 4);
		dmi_save_ident(set, hdr, end, DMI_BOARD_NAME, 5);
		dmi_save_ident(set, hdr, end, DMI_BOARD_VERSION, 6);
		dmi_save_ident(set, hdr, end, DMI_BOARD_SERIAL, 7);
		break;
	}
}

bool dmi_checksum(const u8 *p, unsigned len)
{
	u8 sum = 0;
	for (unsigned i = 0; i < len; i++)
		sum += p[i];
	return sum == 0;
}

bool dmi_matches(const dmi_ident_set *set, const dmi_system_id *dmi)
{
	for (const dmi_strmatch &m : dmi->matches) {
		if (m.slot == DMI_NONE)
			continue;
		const char *have = m.slot < DMI_STRING_MAX ? set->ident[m.slot] : nullptr;
		if (!have)
			return false;
		if (m.exact_match ? strcmp(have, m.substr) != 0 : !strstr(have, m.substr))
			return false;
	}
	return true;
}

bool dmi_is_end_of_table(const dmi_system_id *dmi) { return dmi->matches[0].slot == DMI_NONE; }
} // namespace

int dmi_decode_table(dmi_ident_set *set, const u8 *buf, u32 len, u32 num)
{
	const u8 *p = buf, *end = buf + len;
	int seen = 0;
	for (u32 i = 0; (!num || i < num) && p + 4 <= end; i++) {
		if (p[1] < 4 || p + p[1] > end)
			break;
		// The strings follow the formatted area up to a double NUL.
		const u8 *next = p + p[1];
		while (next + 1 < end && (next[0] || next[1]))
			next++;
		if (next + 1 >= end)
			break;
		next += 2;
		dmi_decode(set, p, next);
		seen++;
		if (p[0] == 127)
			break;
		p = next;
	}
	return seen ? 0 : -EINVAL;
}

int dmi_find_entry(const u8 *seg, u32 seglen, u64 *addr, u32 *len, u32 *num)
{
	for (u32 off = 0; off + 32 <= seglen; off += 16) {
		const u8 *p = seg + off;
		if (!memcmp(p, "_SM3_", 5) && p[6] >= 24 && off + p[6] <= seglen && dmi_checksum(p, p[6])) {
			u32 max;
			memcpy(&max, p + 12, 4);
			memcpy(addr, p + 16, 8);
			*len = max;
			*num = 0;
			return 0;
		}
		if (!memcmp(p, "_SM_", 4) && p[5] >= 31 && off + p[5] <= seglen && dmi_checksum(p, p[5]) &&
		    !memcmp(p + 16, "_DMI_", 5) && dmi_checksum(p + 16, 15)) {
			u16 l, n;
			u32 a;
			memcpy(&l, p + 22, 2);
			memcpy(&a, p + 24, 4);
			memcpy(&n, p + 28, 2);
			*addr = a;
			*len = l;
			*num = n;
			return 0;
		}
	}
	return -ENODEV;
}

int dmi_check_system_in(const dmi_ident_set *set, const dmi_system_id *list)
{
	int count = 0;
	for (const dmi_system_id *d = list; !dmi_is_end_of_table(d); d++) {
		if (!dmi_matches(set, d))
			continue;
		count++;
		if (d->callback && d->callback(d))
			break;
	}
	return count;
}

int dmi_check_system(const dmi_system_id *list) { return dmi_check_system_in(&dmi_machine, list); }

const dmi_system_id *dmi_first_match(const dmi_system_id *list)
{
	for (const dmi_system_id *d = list; !dmi_is_end_of_table(d); d++)
		if (dmi_matches(&dmi_machine, d))
			return d;
	return nullptr;
}

const char *dmi_get_system_info(int field)
{
	return field > DMI_NONE && field < DMI_STRING_MAX ? dmi_machine.ident[field] : nullptr;
}

int dmi_name_in_serial(const char *str)
{
	const char *s = dmi_machine.ident[DMI_PRODUCT_SERIAL];
	return s && strstr(s, str) ? 1 : 0;
}
