// Which segment requests set_thread_area and modify_ldt accept, and the
// descriptors they build from them.
#include <asm/ldt.h>
#include <korva/ktest.h>

namespace {
struct flags {
	unsigned seg_32bit, contents, read_exec_only, limit_in_pages, seg_not_present, useable, lm;
};

user_desc make(u32 entry, u32 base, u32 limit, flags f)
{
	user_desc u{};
	u.entry_number = entry;
	u.base_addr = base;
	u.limit = limit;
	u.seg_32bit = f.seg_32bit;
	u.contents = f.contents;
	u.read_exec_only = f.read_exec_only;
	u.limit_in_pages = f.limit_in_pages;
	u.seg_not_present = f.seg_not_present;
	u.useable = f.useable;
	u.lm = f.lm;
	return u;
}

constexpr flags DATA32 = {1, 0, 0, 1, 0, 0, 0};
constexpr flags EMPTY = {0, 0, 1, 0, 1, 0, 0};
constexpr flags ZERO = {0, 0, 0, 0, 0, 0, 0};

struct desc_case {
	const char *what;
	user_desc u;
	bool tls_ok;
	int ldt_new;    // modify_ldt 0x11
	int ldt_old;    // modify_ldt 1
	bool clears;    // new mode installs an all-zero descriptor
};
} // namespace

KTEST(ldt_desc, acceptance_table)
{
	const desc_case cases[] = {
		{"32-bit data", make(12, 0x1000, 0xfffff, DATA32), true, 0, 0, false},
		{"empty form", make(12, 0, 0, EMPTY), true, 0, 0, true},
		{"zero form", make(12, 0, 0, ZERO), true, 0, 0, false},
		{"empty form with lm", make(12, 0, 0, {0, 0, 1, 0, 1, 0, 1}), true, 0, 0, true},
		{"16-bit data", make(12, 0x1000, 0xffff, {0, 0, 0, 0, 0, 0, 0}), false, 0, 0, false},
		{"expand-down data", make(12, 0, 0xfff, {1, 1, 0, 1, 0, 0, 0}), true, 0, 0, false},
		{"code", make(12, 0, 0xfffff, {1, 2, 1, 1, 0, 0, 0}), false, 0, 0, false},
		{"not present data", make(12, 0x1000, 0xfff, {1, 0, 0, 1, 1, 0, 0}), false, 0, 0, false},
		{"conforming code, present", make(5, 0, 0xfffff, {1, 3, 0, 1, 0, 0, 0}), false, -22, -22, false},
		{"conforming code, not present", make(5, 0, 0xfffff, {1, 3, 0, 1, 1, 0, 0}), false, 0, -22,
		 false},
		{"last LDT entry", make(8191, 0x1000, 0xfff, DATA32), true, 0, 0, false},
		{"LDT entry past the end", make(8192, 0x1000, 0xfff, DATA32), true, -22, -22, false},
	};
	for (const desc_case &c : cases) {
		KEXPECT_EQ(tls_desc_okay(c.u), c.tls_ok);
		desc_struct d;
		__builtin_memset(&d, 0x5a, sizeof(d));
		KEXPECT_EQ(ldt_desc_from_user(c.u, false, &d), c.ldt_new);
		if (c.ldt_new == 0)
			KEXPECT_EQ(desc_is_zero(d), c.clears);
		KEXPECT_EQ(ldt_desc_from_user(c.u, true, &d), c.ldt_old);
	}
}

KTEST(ldt_desc, old_mode_clears_on_base_and_limit_zero)
{
	// Whatever the flags, base 0 and limit 0 in old mode is an empty entry;
	// new mode builds the descriptor.
	user_desc u = make(3, 0, 0, DATA32);
	desc_struct d;
	KEXPECT_EQ(ldt_desc_from_user(u, true, &d), 0);
	KEXPECT_TRUE(desc_is_zero(d));
	KEXPECT_EQ(ldt_desc_from_user(u, false, &d), 0);
	KEXPECT_FALSE(desc_is_zero(d));
	// Old mode never keeps the available bit.
	u = make(3, 0x2000, 0x10, {1, 0, 0, 0, 0, 1, 0});
	KEXPECT_EQ(ldt_desc_from_user(u, true, &d), 0);
	KEXPECT_EQ(d.avl, 0u);
	KEXPECT_EQ(ldt_desc_from_user(u, false, &d), 0);
	KEXPECT_EQ(d.avl, 1u);
}

KTEST(ldt_desc, descriptor_fields_round_trip)
{
	user_desc u = make(13, 0xdeadbeef, 0xabcde, {1, 1, 1, 1, 0, 1, 1});
	desc_struct d = fill_ldt(u);
	u64 raw;
	__builtin_memcpy(&raw, &d, sizeof(raw));
	// Base 0xdeadbeef, limit 0xabcde, type 0101 (expand-down, read-only,
	// accessed), S, DPL 3, present, AVL, D, G; never L.
	KEXPECT_EQ(raw, 0xdedaf5adbeefbcdeull);
	user_desc back = fill_user_desc(13, d);
	KEXPECT_EQ(back.entry_number, 13u);
	KEXPECT_EQ(back.base_addr, 0xdeadbeefu);
	KEXPECT_EQ(back.limit, 0xabcdeu);
	KEXPECT_EQ(back.seg_32bit, 1u);
	KEXPECT_EQ(back.contents, 1u);
	KEXPECT_EQ(back.read_exec_only, 1u);
	KEXPECT_EQ(back.limit_in_pages, 1u);
	KEXPECT_EQ(back.seg_not_present, 0u);
	KEXPECT_EQ(back.useable, 1u);
	KEXPECT_EQ(back.lm, 0u); // the request's lm is not kept
}
