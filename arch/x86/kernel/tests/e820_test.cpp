// Memory-map sanitising, retyping, removal and the "mem"/"memmap" options,
// each run on a private table swapped in for the working one.
#include <asm/e820.h>
#include <korva/kernel.h>
#include <korva/ktest.h>
#include <korva/string.h>

namespace {
struct range_t {
	u64 addr, size;
	u32 type;
};
// A list of ranges ended by one of type 0.
using ranges = range_t[8];

struct e820_table scratch;

// Makes the scratch table the working map for one case.
struct scratch_map {
	struct e820_table *saved = e820_table;
	int saved_userdef = userdef;
	explicit scratch_map(const ranges &entries)
	{
		scratch.nr_entries = 0;
		for (const range_t *r = entries; r->type; r++)
			scratch.entries[scratch.nr_entries++] = {r->addr, r->size, e820_type(r->type)};
		e820_table = &scratch;
	}
	~scratch_map()
	{
		e820_table = saved;
		userdef = saved_userdef;
	}
	bool equals(const ranges &want) const
	{
		u32 i = 0;
		for (const range_t *r = want; r->type; r++, i++) {
			if (i >= scratch.nr_entries)
				return false;
			const e820_entry &e = scratch.entries[i];
			if (e.addr != r->addr || e.size != r->size || e.type != r->type)
				return false;
		}
		return i == scratch.nr_entries;
	}
};

constexpr u32 RAM = E820_TYPE_RAM, RES = E820_TYPE_RESERVED, ACPI = E820_TYPE_ACPI,
	      PRAM = E820_TYPE_PRAM, KERN = E820_TYPE_RESERVED_KERN;
} // namespace

KTEST(e820, sanitise_table)
{
	struct {
		ranges in, out;
	} cases[] = {
		// Reserved inside RAM splits it; the higher type wins.
		{{{0, 0x10000, RAM}, {0x8000, 0x1000, RES}},
		 {{0, 0x8000, RAM}, {0x8000, 0x1000, RES}, {0x9000, 0x7000, RAM}}},
		// Adjacent RAM merges, adjacent legacy persistent memory does not.
		{{{0x1000, 0x1000, RAM}, {0, 0x1000, RAM}}, {{0, 0x2000, RAM}}},
		{{{0, 0x1000, PRAM}, {0x1000, 0x1000, PRAM}}, {{0, 0x1000, PRAM}, {0x1000, 0x1000, PRAM}}},
		// Zero sizes vanish, holes stay, the kernel's boot data beats all.
		{{{0, 0x1000, RAM}, {0x5000, 0, RES}, {0x3000, 0x1000, RAM}},
		 {{0, 0x1000, RAM}, {0x3000, 0x1000, RAM}}},
		{{{0, 0x4000, ACPI}, {0x1000, 0x1000, KERN}},
		 {{0, 0x1000, ACPI}, {0x1000, 0x1000, KERN}, {0x2000, 0x2000, ACPI}}},
		// Overlaps of the same type merge; the last byte below 2^64.
		{{{0, 0x3000, RAM}, {0x1000, 0x4000, RAM}}, {{0, 0x5000, RAM}}},
		{{{0, 0x1000, RAM}, {~0ull - 0x1000, 0x1000, RES}},
		 {{0, 0x1000, RAM}, {~0ull - 0x1000, 0x1000, RES}}},
	};
	for (const auto &c : cases) {
		scratch_map m(c.in);
		KEXPECT_EQ(e820__update_table(&scratch), 0);
		KEXPECT_TRUE(m.equals(c.out));
	}
}

KTEST(e820, sanitise_refuses_bad_tables)
{
	{
		const ranges in_ = {{0x1000, 0x1000, RAM}};
		scratch_map m(in_);
		KEXPECT_EQ(e820__update_table(&scratch), -1);
		{
			const ranges want_ = {{0x1000, 0x1000, RAM}};
			KEXPECT_TRUE(m.equals(want_));
		}
	}
	{
		const ranges in_ = {{0, 0x1000, RAM}, {~0ull - 0xfff, 0x2000, RES}};
		scratch_map m(in_);
		KEXPECT_EQ(e820__update_table(&scratch), -1);
		{
			const ranges want_ = {{0, 0x1000, RAM}, {~0ull - 0xfff, 0x2000, RES}};
			KEXPECT_TRUE(m.equals(want_));
		}
	}
}

KTEST(e820, retype_and_remove)
{
	{
		const ranges in_ = {{0, 0x10000, RAM}};
		scratch_map m(in_);
		KEXPECT_EQ(e820__range_update(0x2000, 0x1000, E820_TYPE_RAM, E820_TYPE_RESERVED),
			   0x1000u);
		{
			const ranges want_ = {{0, 0x2000, RAM}, {0x2000, 0x1000, RES}, {0x3000, 0xd000, RAM}};
			KEXPECT_TRUE(m.equals(want_));
		}
	}
	{
		// Partial overlaps at both ends, one entry retyped whole.
		const ranges in_ = {{0, 0x2000, RAM}, {0x2000, 0x1000, RAM}, {0x3000, 0x2000, RAM}};
		scratch_map m(in_);
		KEXPECT_EQ(e820__range_update(0x1000, 0x3000, E820_TYPE_RAM, E820_TYPE_ACPI), 0x3000u);
		KEXPECT_EQ(e820__update_table(&scratch), 0);
		{
			const ranges want_ = {{0, 0x1000, RAM}, {0x1000, 0x3000, ACPI}, {0x4000, 0x1000, RAM}};
			KEXPECT_TRUE(m.equals(want_));
		}
	}
	{
		const ranges in_ = {{0, 0x10000, RAM}, {0x10000, 0x1000, RES}};
		scratch_map m(in_);
		KEXPECT_EQ(e820__range_remove(0x4000, 0x2000, E820_TYPE_RAM, true), 0x2000u);
		// Type-checked: the reserved entry is untouched.
		KEXPECT_EQ(e820__range_remove(0x10000, 0x1000, E820_TYPE_RAM, true), 0u);
		// A range reaching past 2^64 is clipped, not wrapped.
		KEXPECT_EQ(e820__range_remove(0xf000, ~0ull, E820_TYPE_RAM, false), 0x2000u);
		KEXPECT_EQ(e820__update_table(&scratch), 0);
		{
			const ranges want_ = {{0, 0x4000, RAM}, {0x6000, 0x9000, RAM}};
			KEXPECT_TRUE(m.equals(want_));
		}
	}
}

KTEST(e820, coverage_and_end_of_ram)
{
	const ranges in_ = {{0, 0x9f000, RAM}, {0x100000, 0x7ff00000, RAM}, {0x100000000, 0x40000000, RAM}};
		scratch_map m(in_);
	KEXPECT_TRUE(e820__mapped_all(0x1000, 0x9f000, E820_TYPE_RAM));
	KEXPECT_FALSE(e820__mapped_all(0x1000, 0xa0000, E820_TYPE_RAM));
	KEXPECT_TRUE(e820__mapped_any(0x9e000, 0x200000, E820_TYPE_RAM));
	KEXPECT_EQ(e820__get_entry_type(0x200000, 0x300000), static_cast<int>(RAM));
	KEXPECT_EQ(e820__get_entry_type(0x9f000, 0xa0000), -22);
	KEXPECT_EQ(e820__end_of_ram_pfn(), 0x140000ul);
	KEXPECT_EQ(e820__end_of_low_ram_pfn(), 0x80000ul);
}

KTEST(e820, mem_option)
{
	struct {
		const char *arg;
		int ret;
		u64 ram_end;
	} cases[] = {
		{"0", -22, 0x80000000}, {"nopentium", -22, 0x80000000},
		{"1G", 0, 0x40000000},  {"3G", 0, 0x80000000},
		{"512M", 0, 0x20000000},
	};
	for (const auto &c : cases) {
		const ranges in_ = {{0, 0x9f000, RAM}, {0x100000, 0x7ff00000, RAM}};
		scratch_map m(in_);
		char buf[16];
		strscpy(buf, c.arg, sizeof(buf));
		KEXPECT_EQ(parse_memopt(buf), c.ret);
		e820__update_table(&scratch);
		const e820_entry &last = scratch.entries[scratch.nr_entries - 1];
		KEXPECT_EQ(last.addr + last.size, c.ram_end);
	}
	const ranges in_ = {{0, 0x1000, RAM}, {0x2000, 0x1000, RAM}};
		scratch_map m(in_);
	KEXPECT_EQ(parse_memopt(nullptr), -22);
}

KTEST(e820, memmap_option)
{
	struct {
		const char *arg;
		ranges out;
	} cases[] = {
		{"exactmap,640K@0,1M@0x100000", {{0, 0xa0000, RAM}, {0x100000, 0x100000, RAM}}},
		{"64K%0x100000-1+2", {{0, 0x100000, RAM}, {0x100000, 0x10000, RES}, {0x110000, 0xef0000, RAM}}},
		// Trailing junk: the item is ignored whole.
		{"64K%0x100000-1+2x", {{0, 0x1000000, RAM}}},
		{"4K$0x2000", {{0, 0x2000, RAM}, {0x2000, 0x1000, RES}, {0x3000, 0xffd000, RAM}}},
		{"4K#0x2000,4K!0x5000",
		 {{0, 0x2000, RAM}, {0x2000, 0x1000, ACPI}, {0x3000, 0x2000, RAM}, {0x5000, 0x1000, PRAM},
		  {0x6000, 0xffa000, RAM}}},
		{"8M", {{0, 0x800000, RAM}}},
		{"4K%0x1000", {{0, 0x1000, RAM}, {0x2000, 0xffe000, RAM}}},
		{"4K%0x1000-1", {{0, 0x1000, RAM}, {0x2000, 0xffe000, RAM}}},
		{"4K%0x1000+3", {{0, 0x1000, RAM}, {0x1000, 0x1000, ACPI}, {0x2000, 0xffe000, RAM}}},
		// No number: ignored.
		{"junk,@0x1000", {{0, 0x1000000, RAM}}},
		// A size of 0 would leave no RAM at all: ignored.
		{"0", {{0, 0x1000000, RAM}}},
		{"0,8M", {{0, 0x800000, RAM}}},
		// Junk after any form: the item is ignored, the next one applies.
		{"4K$0x2000z,8Mx,4K!0x5000", {{0, 0x5000, RAM}, {0x5000, 0x1000, PRAM}, {0x6000, 0xffa000, RAM}}},
	};
	for (const auto &c : cases) {
		const ranges in_ = {{0, 0x1000000, RAM}, {0x1000000, 0, RAM}};
		scratch_map m(in_);
		char buf[64];
		strscpy(buf, c.arg, sizeof(buf));
		KEXPECT_EQ(parse_memmap_opt(buf), 0);
		e820__update_table(&scratch);
		KEXPECT_TRUE(m.equals(c.out));
	}
}

KTEST(e820, user_map_after_early_options)
{
	const ranges in_ = {{0, 0x9f000, RAM}, {0x100000, 0x100000, RAM}};
		scratch_map m(in_);
	char buf[] = "exactmap,640K@0,1M@1M";
	parse_memmap_opt(buf);
	KEXPECT_EQ(userdef, 1);
	e820__finish_early_params();
	{
			const ranges want_ = {{0, 0xa0000, RAM}, {0x100000, 0x100000, RAM}};
			KEXPECT_TRUE(m.equals(want_));
		}
}
