#pragma once
// Redirection entries of one IO-APIC pin over a register window: the
// kernel's mapped IO-APICs, or a model in the tests. A window has
// read(reg), write(reg, value), eoi(vector) (the EOI register of version
// 0x20 and later) and id(); Guard is held over each step that must not be
// split between two writers (the kernel's takes ioapic_lock).
#include <korva/printk.h>
#include <korva/types.h>

enum ioapic_irq_destination_types : u32 {
	dest_Fixed = 0,
	dest_LowestPrio = 1,
	dest_SMI = 2,
	dest__reserved_1 = 3,
	dest_NMI = 4,
	dest_INIT = 5,
	dest__reserved_2 = 6,
	dest_ExtINT = 7,
};

union IO_APIC_route_entry {
	struct {
		u32 vector : 8, delivery_mode : 3, dest_mode : 1, delivery_status : 1, polarity : 1, irr : 1,
			trigger : 1, mask : 1, reserved0 : 15;
		u32 reserved1 : 24, dest : 8;
	};
	struct {
		u32 w1, w2;
	};
};
static_assert(sizeof(IO_APIC_route_entry) == 8);

// The same entry once interrupt remapping owns the pin: the destination
// lives in the remapping table and the entry holds its index.
union IR_IO_APIC_route_entry {
	struct {
		u32 vector : 8, zero : 3, index2 : 1, delivery_status : 1, polarity : 1, irr : 1, trigger : 1, mask : 1,
			reserved : 15;
		u32 reserved_hi : 16, format : 1, index : 15;
	};
	struct {
		u32 w1, w2;
	};
};
static_assert(sizeof(IR_IO_APIC_route_entry) == 8);

constexpr u32 ioapic_rte_low(int pin) { return 0x10 + 2 * static_cast<u32>(pin); }
constexpr u32 ioapic_rte_high(int pin) { return 0x11 + 2 * static_cast<u32>(pin); }

template <typename W> IO_APIC_route_entry __ioapic_read_entry(W &w, int pin)
{
	IO_APIC_route_entry e;
	e.w1 = w.read(ioapic_rte_low(pin));
	e.w2 = w.read(ioapic_rte_high(pin));
	return e;
}

// The high word goes first so that an unmasking low word finds a complete
// destination.
template <typename W> void __ioapic_write_entry(W &w, int pin, IO_APIC_route_entry e)
{
	w.write(ioapic_rte_high(pin), e.w2);
	w.write(ioapic_rte_low(pin), e.w1);
}

template <typename W> void __ioapic_mask_entry(W &w, int pin)
{
	w.write(ioapic_rte_low(pin), 1u << 16);
	w.write(ioapic_rte_high(pin), 0);
}

// Version 0x20 and later have an EOI register; older ones clear remote IRR
// when the entry is switched to edge and back.
template <typename W> void __eoi_ioapic_pin(W &w, int pin, unsigned int vector)
{
	if ((w.read(1) & 0xff) >= 0x20) {
		w.eoi(vector);
		return;
	}
	IO_APIC_route_entry e = __ioapic_read_entry(w, pin), e1 = e;
	e1.mask = 1;
	e1.trigger = 0;
	w.write(ioapic_rte_low(pin), e1.w1);
	w.write(ioapic_rte_low(pin), e.w1);
}

// Leaves the pin masked and zeroed. A remote IRR left set by the firmware
// would keep a level line from ever being delivered again, so it is
// cleared first. Returns false when it stays set.
template <typename Guard, typename W> bool __clear_IO_APIC_pin(W &w, int pin)
{
	IO_APIC_route_entry entry;
	{
		[[maybe_unused]] Guard g;
		entry = __ioapic_read_entry(w, pin);
	}
	// An SMI pin stays with the firmware.
	if (entry.delivery_mode == dest_SMI)
		return true;
	if (!entry.mask) {
		entry.mask = 1;
		[[maybe_unused]] Guard g;
		__ioapic_write_entry(w, pin, entry);
		entry = __ioapic_read_entry(w, pin);
	}
	if (entry.irr) {
		[[maybe_unused]] Guard g;
		// Only a level entry takes an EOI.
		if (!entry.trigger) {
			entry.trigger = 1;
			__ioapic_write_entry(w, pin, entry);
		}
		__eoi_ioapic_pin(w, pin, entry.vector);
	}
	{
		[[maybe_unused]] Guard g;
		__ioapic_mask_entry(w, pin);
		entry = __ioapic_read_entry(w, pin);
	}
	if (entry.irr) {
		pr_err("Unable to reset IRR for apic: %d, pin :%d\n", w.id(), pin);
		return false;
	}
	return true;
}
