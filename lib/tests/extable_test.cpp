// Exception-table sorting and search on tables built in memory.
#include <korva/extable.h>
#include <korva/ktest.h>

namespace {
// Instruction, fix-up and handler targets, all inside one array, and the
// tables in static storage too, so that every displacement fits 32 bits.
char code[256];
exception_table_entry table[7], one;

void set_entry(exception_table_entry *e, unsigned insn, unsigned fixup, unsigned handler)
{
	auto rel = [](const s32 *field, unsigned off) {
		return static_cast<s32>(reinterpret_cast<long>(code + off) -
					reinterpret_cast<long>(field));
	};
	e->insn = rel(&e->insn, insn);
	e->fixup = rel(&e->fixup, fixup);
	e->handler = rel(&e->handler, handler);
}
unsigned long at(unsigned off) { return reinterpret_cast<unsigned long>(code + off); }
} // namespace

KTEST(extable_sort, sort_keeps_absolute_targets_and_search_finds_all)
{
	// Several orders, including duplicates and already-sorted input.
	const unsigned orders[][7] = {
		{70, 10, 50, 30, 60, 20, 40},
		{10, 20, 30, 40, 50, 60, 70},
		{70, 60, 50, 40, 30, 20, 10},
		{30, 30, 10, 70, 10, 50, 20},
	};
	for (auto &order : orders) {
		for (unsigned i = 0; i < 7; i++)
			set_entry(&table[i], order[i], order[i] + 1, order[i] + 2);
		sort_extable(table, table + 7);
		for (unsigned i = 0; i < 7; i++) {
			if (i)
				KEXPECT_LE(ex_to_insn(&table[i - 1]), ex_to_insn(&table[i]));
			// Each entry still names its own fix-up and handler.
			unsigned long insn = ex_to_insn(&table[i]);
			KEXPECT_EQ(ex_fixup_addr(&table[i]), insn + 1);
			KEXPECT_EQ(reinterpret_cast<unsigned long>(&table[i].handler) + table[i].handler,
				   insn + 2);
		}
		for (unsigned v : order) {
			const exception_table_entry *e = search_extable(table, 7, at(v));
			KASSERT_TRUE(e != nullptr);
			KEXPECT_EQ(ex_to_insn(e), at(v));
		}
		KEXPECT_EQ(search_extable(table, 7, at(11)), nullptr);
		KEXPECT_EQ(search_extable(table, 7, at(5)), nullptr);
		KEXPECT_EQ(search_extable(table, 7, at(80)), nullptr);
	}
}

KTEST(extable_sort, empty_and_single_tables)
{
	set_entry(&one, 5, 6, 7);
	sort_extable(&one, &one);
	sort_extable(&one, &one + 1);
	KEXPECT_EQ(ex_to_insn(&one), at(5));
	KEXPECT_EQ(search_extable(&one, 0, at(5)), nullptr);
	KEXPECT_EQ(search_extable(&one, 1, at(5)), &one);
}
