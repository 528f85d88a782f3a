// Clearing an IO-APIC pin against a model of the chip: a remote IRR left
// by the firmware is cleared through the EOI register (version 0x20 and
// later) or the switch to edge (older ones), on level and edge entries; a
// remote IRR that stays set is reported; an SMI pin is left alone.
#include "../apic/io_apic_pin.h"
#include <korva/ktest.h>
#include <korva/string.h>

namespace {

// One IO-APIC: index/data registers, 24 redirection entries whose remote
// IRR and delivery status bits are read-only, and the EOI register.
struct ioapic_model {
	u32 version;
	int apic_id;
	bool irr_stuck; // the line keeps it set whatever happens
	IO_APIC_route_entry rte[24];
	int eois, edge_switches;

	u32 read(u32 reg)
	{
		if (reg == 0)
			return static_cast<u32>(apic_id) << 24;
		if (reg == 1)
			return (23u << 16) | version;
		u32 pin = (reg - 0x10) / 2;
		return (reg & 1) ? rte[pin].w2 : rte[pin].w1;
	}
	void write(u32 reg, u32 value)
	{
		u32 pin = (reg - 0x10) / 2;
		IO_APIC_route_entry &e = rte[pin];
		if (reg & 1) {
			e.w2 = value;
			return;
		}
		IO_APIC_route_entry n;
		n.w1 = value;
		n.irr = e.irr;
		n.delivery_status = e.delivery_status;
		if (e.trigger && !n.trigger) {
			edge_switches++;
			if (version < 0x20 && !irr_stuck)
				n.irr = 0;
		}
		e.w1 = n.w1;
	}
	void eoi(u32 vector)
	{
		eois++;
		if (version < 0x20)
			return;
		for (IO_APIC_route_entry &e : rte)
			if (e.vector == vector && e.trigger && !irr_stuck)
				e.irr = 0;
	}
	int id() const { return apic_id; }
};

struct no_lock {
	no_lock() {}
};

} // namespace

KTEST(ioapic_pin, clearing_resets_remote_irr)
{
	static const struct {
		const char *what;
		u32 version;
		bool level, masked, irr, stuck, smi;
		bool ok;
		int eois;
	} cases[] = {
		{"0x20, level, IRR set: EOI register", 0x20, true, false, true, false, false, true, 1},
		{"0x20, edge, IRR set: made level, then EOI", 0x20, false, true, true, false, false, true, 1},
		{"0x11, level, IRR set: edge switch", 0x11, true, false, true, false, false, true, 0},
		{"0x11, edge, IRR set: made level, edge switch", 0x11, false, false, true, false, false, true, 0},
		{"no IRR: only masked", 0x20, true, false, false, false, false, true, 0},
		{"IRR stays set: reported", 0x20, true, false, true, true, false, false, 1},
		{"SMI pin: left alone", 0x20, true, false, true, false, true, true, 0},
	};
	for (const auto &c : cases) {
		ioapic_model m;
		memset(&m, 0, sizeof(m));
		m.version = c.version;
		m.apic_id = 3;
		m.irr_stuck = c.stuck;
		for (IO_APIC_route_entry &e : m.rte)
			e.mask = 1;
		IO_APIC_route_entry &e = m.rte[5];
		e.vector = 0x41;
		e.trigger = c.level;
		e.mask = c.masked;
		e.irr = c.irr;
		e.dest = 0x7;
		if (c.smi)
			e.delivery_mode = dest_SMI;
		IO_APIC_route_entry before = e;

		bool ok = __clear_IO_APIC_pin<no_lock>(m, 5);

		bool right = ok == c.ok && m.eois == c.eois;
		if (c.smi)
			right = right && e.w1 == before.w1 && e.w2 == before.w2;
		else
			right = right && e.irr == c.stuck && e.mask && e.w2 == 0 && e.vector == 0 && !e.trigger;
		if (!right)
			KTEST_INFO("case: %s\n", c.what);
		KEXPECT_EQ(ok, c.ok);
		KEXPECT_EQ(m.eois, c.eois);
		if (c.smi) {
			KEXPECT_EQ(e.w1, before.w1);
			KEXPECT_EQ(e.w2, before.w2);
		} else {
			// Masked and otherwise zero, with the IRR gone unless stuck.
			KEXPECT_EQ(static_cast<bool>(e.irr), c.stuck);
			KEXPECT_TRUE(e.mask);
			KEXPECT_EQ(e.w1 & ~((1u << 14) | (1u << 16)), 0u);
			KEXPECT_EQ(e.w2, 0u);
		}
		// The neighbours are untouched.
		KEXPECT_EQ(m.rte[4].w1, 1u << 16);
		KEXPECT_EQ(m.rte[6].w1, 1u << 16);
	}
}

// The EOI of a level interrupt: version 0x11 by masking, edge and
// restoring the entry; version 0x20 by its EOI register.
KTEST(ioapic_pin, eoi_by_version)
{
	static const u32 versions[] = {0x11, 0x20};
	for (u32 version : versions) {
		ioapic_model m;
		memset(&m, 0, sizeof(m));
		m.version = version;
		IO_APIC_route_entry &e = m.rte[2];
		e.vector = 0x51;
		e.trigger = 1;
		e.irr = 1;
		IO_APIC_route_entry before = e;
		__eoi_ioapic_pin(m, 2, 0x51);
		KEXPECT_FALSE(e.irr);
		KEXPECT_EQ(m.eois, version >= 0x20 ? 1 : 0);
		KEXPECT_EQ(m.edge_switches, version >= 0x20 ? 0 : 1);
		// The entry is as it was, unmasked and level.
		KEXPECT_EQ(e.w1, before.w1 & ~(1u << 14));
	}
}
