// Autoprobing over legacy-numbered lines driven by a fake controller: lines
// that fire while settling are dropped, one line is found, several are
// ambiguous, and lines with a driver or marked no-probe are left alone.
#include "../irq/internals.h"
#include <korva/irqflags.h>
#include <korva/ktest.h>
#include <korva/string.h>

namespace {

int startups, shutdowns, probe_types;
unsigned int f_startup(irq_data *)
{
	startups++;
	return 0;
}
void f_shutdown(irq_data *) { shutdowns++; }
void f_nop(irq_data *) {}
int f_set_type(irq_data *, unsigned int type)
{
	probe_types += type == IRQ_TYPE_PROBE;
	return 0;
}
irq_chip probe_chip = {
	.name = "probe",
	.irq_startup = f_startup,
	.irq_shutdown = f_shutdown,
	.irq_ack = f_nop,
	.irq_mask = f_nop,
	.irq_unmask = f_nop,
	.irq_eoi = f_nop,
	.irq_set_type = f_set_type,
};

constexpr unsigned int FIRST = 3, LAST = 9; // the lines under test
// Lines that fire during the settling sleep of probe_irq_on.
unsigned long fire_while_settling;

void fire(unsigned int irq)
{
	unsigned long flags;
	local_irq_save(flags);
	generic_handle_irq(irq);
	local_irq_restore(flags);
}

void settle(unsigned int ms)
{
	if (ms != 100)
		return;
	for (unsigned int i = FIRST; i <= LAST; i++)
		if (fire_while_settling & (1ul << i))
			fire(i);
}

irqreturn_t handled(int, void *) { return IRQ_HANDLED; }

// Every other allocated line is kept out of the probe with IRQ_NOPROBE.
struct probe_fixture {
	unsigned long saved_noprobe[BITS_TO_LONGS(64)] = {};
	probe_fixture()
	{
		startups = shutdowns = probe_types = 0;
		fire_while_settling = 0;
		irq_probe_sleep = settle;
		for (unsigned int i = 0; i < 64; i++) {
			irq_desc *desc = irq_to_desc(i);
			if (!desc || (i >= FIRST && i <= LAST))
				continue;
			if (irq_settings_has(desc, IRQ_NOPROBE))
				set_bit(i, saved_noprobe);
			irq_set_noprobe(i);
		}
		for (unsigned int i = FIRST; i <= LAST; i++) {
			if (!irq_to_desc(i))
				irq_alloc_descs(static_cast<int>(i), i, 1, 0);
			irq_set_chip_and_handler_name(i, &probe_chip, handle_edge_irq, "edge");
			irq_clear_status_flags(i, IRQ_NOPROBE);
		}
	}
	~probe_fixture()
	{
		for (unsigned int i = 0; i < 64; i++)
			if (irq_to_desc(i) && !test_bit(i, saved_noprobe) && (i < FIRST || i > LAST))
				irq_clear_status_flags(i, IRQ_NOPROBE);
	}
};

} // namespace

KTEST(irq_autoprobe, finds_the_line_that_fired)
{
#ifndef KORVA_HOST
	KTEST_SKIP("would start the machine's real legacy lines");
#endif
	probe_fixture f;
	// Line 4 fires while settling: spurious, shut down, not a candidate.
	fire_while_settling = 1ul << 4;
	unsigned long mask = probe_irq_on();
	KEXPECT_EQ(mask, 0x3e8ul); // 3, 5..9
	KEXPECT_EQ(probe_types, 7); // only the first start asks for the probe type
	KEXPECT_EQ(shutdowns, 1);
	fire(6);
	KEXPECT_EQ(probe_irq_off(mask), 6);
	KEXPECT_EQ(shutdowns, 7); // every remaining probed line is shut down

	// Two lines: the first that fired, negated.
	mask = probe_irq_on();
	fire(7);
	fire(5);
	KEXPECT_EQ(probe_irq_off(mask), -5);

	// Nothing fired.
	mask = probe_irq_on();
	KEXPECT_EQ(probe_irq_off(mask), 0);

	// probe_irq_mask: the lines below 16 that fired, AND val.
	mask = probe_irq_on();
	fire(3);
	fire(8);
	KEXPECT_EQ(probe_irq_mask(0xffff), (1u << 3) | (1u << 8));
	mask = probe_irq_on();
	fire(3);
	fire(8);
	KEXPECT_EQ(probe_irq_mask(1u << 8), 1u << 8);
}

KTEST(irq_autoprobe, lines_in_use_are_not_probed)
{
#ifndef KORVA_HOST
	KTEST_SKIP("would start the machine's real legacy lines");
#endif
	probe_fixture f;
	irq_set_noprobe(9);
	KASSERT_EQ(request_irq(5, handled, 0, "busy", &f), 0);
	KASSERT_EQ(request_irq(6, handled, 0, "busy", &f), 0);
	unsigned long mask = probe_irq_on();
	KEXPECT_EQ(mask & ((1ul << 5) | (1ul << 6) | (1ul << 9)), 0ul);
	KEXPECT_EQ(probe_irq_off(mask), 0);
	// A driver that once enabled its line marks it no-probe for good.
	disable_irq_nosync(5);
	enable_irq(5);
	KEXPECT_TRUE(irq_settings_has(irq_to_desc(5), IRQ_NOPROBE));
	free_irq(5, &f);
	free_irq(6, &f);
	mask = probe_irq_on();
	KEXPECT_EQ(mask & ((1ul << 5) | (1ul << 6)), 1ul << 6);
	probe_irq_off(0);
}
