// SMBIOS entry points and structure tables built by hand, and machine
// tables matched against what they decode to.
#include <korva/dmi.h>
#include <korva/errno.h>
#include <korva/ktest.h>
#include <korva/string.h>

namespace {
// A structure: type, formatted area of the given size with string indexes
// at the given offsets, then the strings.
struct table_builder {
	u8 buf[512];
	u32 len = 0;
	void add(u8 type, u8 size, const u8 (&idx)[8], const char *const *strs, int nstr)
	{
		u8 *h = buf + len;
		memset(h, 0, size);
		h[0] = type;
		h[1] = size;
		for (int i = 0; i < 8; i++)
			if (idx[i])
				h[idx[i]] = static_cast<u8>(i + 1);
		len += size;
		for (int i = 0; i < nstr; i++) {
			size_t n = strlen(strs[i]) + 1;
			memcpy(buf + len, strs[i], n);
			len += n;
		}
		if (!nstr)
			buf[len++] = 0;
		buf[len++] = 0;
	}
};

// Type 0: vendor, version, date; type 1: vendor, product, version, serial;
// type 2: vendor, board name.
table_builder machine(const char *vendor, const char *product, const char *board, const char *bios)
{
	table_builder t;
	const char *s0[] = {"SeaBIOS", bios, "04/01/2014"};
	t.add(0, 0x18, {4, 5, 8}, s0, 3);
	const char *s1[] = {vendor, product, "1.0  ", "SER-Tessel-42"};
	t.add(1, 0x1b, {4, 5, 6, 7}, s1, 4);
	const char *s2[] = {vendor, board};
	t.add(2, 0x0f, {4, 5}, s2, 2);
	t.add(127, 4, {}, nullptr, 0);
	return t;
}

int hits;
int count_hit(const dmi_system_id *) { return ++hits, 0; }
int stop_walk(const dmi_system_id *) { return ++hits, 1; }
} // namespace

KTEST(dmi, structures_decode_to_the_identification)
{
	table_builder t = machine("Dell Inc.", "OptiPlex 745", "0MM599", "A03");
	static dmi_ident_set set;
	memset(&set, 0, sizeof(set));
	KASSERT_EQ(dmi_decode_table(&set, t.buf, t.len, 0), 0);
	KEXPECT_STREQ(set.ident[DMI_SYS_VENDOR], "Dell Inc.");
	KEXPECT_STREQ(set.ident[DMI_PRODUCT_NAME], "OptiPlex 745");
	KEXPECT_STREQ(set.ident[DMI_PRODUCT_VERSION], "1.0"); // trailing blanks dropped
	KEXPECT_STREQ(set.ident[DMI_BOARD_NAME], "0MM599");
	KEXPECT_STREQ(set.ident[DMI_BIOS_DATE], "04/01/2014");
	KEXPECT_TRUE(set.ident[DMI_BOARD_SERIAL] == nullptr);
	// A count stops early; a cut table keeps what was whole.
	memset(&set, 0, sizeof(set));
	KASSERT_EQ(dmi_decode_table(&set, t.buf, t.len, 1), 0);
	KEXPECT_TRUE(set.ident[DMI_SYS_VENDOR] == nullptr);
	memset(&set, 0, sizeof(set));
	KEXPECT_EQ(dmi_decode_table(&set, t.buf, 20, 0), -EINVAL);
	// A string index past the strings is no string.
	u8 bad[] = {1, 8, 0, 0, 9, 1, 0, 0, 'x', 0, 0};
	memset(&set, 0, sizeof(set));
	KEXPECT_EQ(dmi_decode_table(&set, bad, sizeof(bad), 0), 0);
	KEXPECT_TRUE(set.ident[DMI_SYS_VENDOR] == nullptr);
	KEXPECT_STREQ(set.ident[DMI_PRODUCT_NAME], "x");
}

KTEST(dmi, entry_points_found_by_checksum)
{
	static u8 seg[0x10000];
	memset(seg, 0, sizeof(seg));
	u64 addr;
	u32 len, num;
	KEXPECT_EQ(dmi_find_entry(seg, sizeof(seg), &addr, &len, &num), -ENODEV);
	// 32-bit entry point at 0x100: table length, address and count.
	u8 *e = seg + 0x100;
	memcpy(e, "_SM_", 4);
	e[5] = 31;
	memcpy(e + 16, "_DMI_", 5);
	e[22] = 0x34, e[23] = 0x01;
	e[24] = 0x00, e[25] = 0x10, e[26] = 0x0f, e[27] = 0x00;
	e[28] = 9;
	u8 sum = 0;
	for (int i = 16; i < 31; i++)
		sum += e[i];
	e[21] = static_cast<u8>(-sum);
	KEXPECT_EQ(dmi_find_entry(seg, sizeof(seg), &addr, &len, &num), -ENODEV); // outer sum wrong
	sum = 0;
	for (int i = 0; i < 31; i++)
		sum += e[i];
	e[4] = static_cast<u8>(-sum);
	KASSERT_EQ(dmi_find_entry(seg, sizeof(seg), &addr, &len, &num), 0);
	KEXPECT_EQ(addr, 0xf1000ull);
	KEXPECT_EQ(len, 0x134u);
	KEXPECT_EQ(num, 9u);
	// A 64-bit entry point earlier in the segment wins.
	u8 *e3 = seg + 0x40;
	memcpy(e3, "_SM3_", 5);
	e3[6] = 24;
	e3[12] = 0x00, e3[13] = 0x02;
	e3[16] = 0x00, e3[17] = 0x20, e3[19] = 0x7f;
	sum = 0;
	for (int i = 0; i < 24; i++)
		sum += e3[i];
	e3[5] = static_cast<u8>(-sum);
	KASSERT_EQ(dmi_find_entry(seg, sizeof(seg), &addr, &len, &num), 0);
	KEXPECT_EQ(addr, 0x7f002000ull);
	KEXPECT_EQ(len, 0x200u);
	KEXPECT_EQ(num, 0u);
}

KTEST(dmi, machine_tables_match_every_field)
{
	table_builder t = machine("Dell Inc.", "OptiPlex 990", "0MM599", "A05");
	static dmi_ident_set set;
	memset(&set, 0, sizeof(set));
	KASSERT_EQ(dmi_decode_table(&set, t.buf, t.len, 0), 0);
	const dmi_system_id table[] = {
		{count_hit, "substring", {DMI_MATCH(DMI_SYS_VENDOR, "Dell"), DMI_MATCH(DMI_PRODUCT_NAME, "Plex 99")}, nullptr},
		{count_hit, "exact fails", {DMI_EXACT_MATCH(DMI_SYS_VENDOR, "Dell")}, nullptr},
		{count_hit, "exact", {DMI_EXACT_MATCH(DMI_SYS_VENDOR, "Dell Inc.")}, nullptr},
		{count_hit, "one field wrong", {DMI_MATCH(DMI_SYS_VENDOR, "Dell"), DMI_MATCH(DMI_BOARD_NAME, "0KW626")}, nullptr},
		{count_hit, "absent field", {DMI_MATCH(DMI_BOARD_SERIAL, "")}, nullptr},
		{count_hit, "bios", {DMI_MATCH(DMI_PRODUCT_NAME, "OptiPlex 990"), DMI_MATCH(DMI_BIOS_VERSION, "A0")}, nullptr},
		{},
		{count_hit, "after the end", {DMI_MATCH(DMI_SYS_VENDOR, "Dell")}, nullptr},
	};
	hits = 0;
	KEXPECT_EQ(dmi_check_system_in(&set, table), 3);
	KEXPECT_EQ(hits, 3);
	// A callback that answers non-zero ends the walk.
	dmi_system_id stop[] = {table[0], table[2], {}};
	stop[0].callback = stop_walk;
	hits = 0;
	KEXPECT_EQ(dmi_check_system_in(&set, stop), 1);
	KEXPECT_EQ(hits, 1);
}
