// IO-APIC suspend and resume, and IO-APICs coming and going after boot: the
// saved entries come back over clobbered ones, and an IO-APIC registered
// late gets its domain at once and gives it up when removed.
#include <asm/irq_vector_domain.h>
#include <asm/mp_config.h>
#include <korva/errno.h>
#include <korva/irqflags.h>
#include <korva/ktest.h>
#include <korva/ioport.h>
#include <korva/nodemask.h>
#include <korva/string.h>

static const ioapic_domain_cfg dynamic_cfg = {IOAPIC_DOMAIN_DYNAMIC, nullptr, nullptr};

bool ioapic_pin_entry(int apic, int pin, u32 *low, u32 *high);
extern int ioapic_initialized;

namespace {

// Nothing decodes this window: a stand-in IO-APIC with eight pins.
constexpr u32 FAKE_IOAPIC = 0xfec10000;
int (*real_nr_registers)(u32);
int fake_nr_registers(u32 address) { return address == FAKE_IOAPIC ? 8 : real_nr_registers(address); }

} // namespace

KTEST(ioapic_pm, saved_entries_restore_over_clobbered_ones)
{
	if (!ioapic_initialized)
		KTEST_SKIP("no I/O APIC");
	// Every pin of the first IO-APIC, whatever route the timer took.
	constexpr int PINS = 24;
	u32 lo[PINS], hi[PINS];
	int pins = 0;
	while (pins < PINS && ioapic_pin_entry(0, pins, &lo[pins], &hi[pins]))
		pins++;
	KASSERT_GT(pins, 0);
	auto entries_are = [&](u32 set_in_low) {
		for (int pin = 0; pin < pins; pin++) {
			u32 l, h;
			if (!ioapic_pin_entry(0, pin, &l, &h) || l != (lo[pin] | set_in_low) || h != hi[pin])
				return false;
		}
		return true;
	};
	unsigned long flags;
	local_irq_save(flags);
	KEXPECT_EQ(save_ioapic_entries(), 0);
	mask_ioapic_entries();
	KEXPECT_TRUE(entries_are(1u << 16));
	KEXPECT_EQ(restore_ioapic_entries(), 0);
	KEXPECT_TRUE(entries_are(0));
	// Resume rewrites every entry the same way.
	mask_ioapic_entries();
	ioapic_resume();
	KEXPECT_TRUE(entries_are(0));
	local_irq_restore(flags);
}

KTEST(ioapic_pm, hot_added_ioapic_gets_and_loses_its_domain)
{
	if (!ioapic_initialized)
		KTEST_SKIP("no I/O APIC");
	real_nr_registers = io_apic_nr_registers_hook;
	io_apic_nr_registers_hook = fake_nr_registers;
	u32 base = gsi_top;
	KASSERT_EQ(mp_register_ioapic(0x20, FAKE_IOAPIC, base, &dynamic_cfg), 0);
	int idx = mp_find_ioapic(base + 7);
	KASSERT_GE(idx, 1);
	KEXPECT_TRUE(mp_ioapic_domain(idx) != nullptr);
	KEXPECT_EQ(gsi_top, base + 8);
	// The same window twice, or a second one over the same GSIs, is refused.
	KEXPECT_EQ(mp_register_ioapic(0x21, FAKE_IOAPIC, base + 100, &dynamic_cfg), -EEXIST);
	KEXPECT_EQ(mp_register_ioapic(0x21, FAKE_IOAPIC + 0x1000, base + 4, &dynamic_cfg), -ENOSPC);

	// A mapped pin keeps the IO-APIC in place.
	irq_alloc_info info;
	ioapic_set_alloc_attr(&info, NUMA_NO_NODE, 1, 1);
	int irq = mp_map_gsi_to_irq(base + 3, 0x1, &info);
	KASSERT_GT(irq, 0);
	KEXPECT_EQ(mp_unregister_ioapic(base), -EBUSY);
	mp_unmap_irq(irq);
	KEXPECT_EQ(mp_unregister_ioapic(base), 0);
	KEXPECT_TRUE(mp_ioapic_domain(idx) == nullptr);
	KEXPECT_EQ(mp_find_ioapic(base + 3), -1);
	KEXPECT_EQ(mp_unregister_ioapic(base), -ENODEV);
	// The freed slot is taken again.
	KASSERT_EQ(mp_register_ioapic(0x20, FAKE_IOAPIC, base, &dynamic_cfg), 0);
	KEXPECT_EQ(mp_find_ioapic(base), idx);
	KEXPECT_EQ(mp_unregister_ioapic(base), 0);
	io_apic_nr_registers_hook = real_nr_registers;
}

// Each IO-APIC's register window is a busy memory resource of 1 KiB named
// after its slot.
KTEST(ioapic_pm, register_windows_in_the_resource_tree)
{
	if (!ioapic_initialized)
		KTEST_SKIP("no I/O APIC");
	const resource *found = nullptr;
	for (const resource *r = iomem_resource.child; r && !found; r = r->sibling) {
		if (r->name && !strcmp(r->name, "IOAPIC 0"))
			found = r;
		for (const resource *c = r->child; c && !found; c = c->sibling)
			if (c->name && !strcmp(c->name, "IOAPIC 0"))
				found = c;
	}
	KASSERT_TRUE(found != nullptr);
	KEXPECT_EQ(found->start, static_cast<resource_size_t>(ioapics[0].mp_config.apicaddr));
	KEXPECT_EQ(resource_size(found), 1024ull);
	KEXPECT_TRUE(found->flags & IORESOURCE_BUSY);
}
