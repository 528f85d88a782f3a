// ACPI's interrupt registration and hot-plug operations on the running
// machine (QEMU's "pc": one I/O APIC with 24 pins, IRQ 0 routed to pin 2).
#include "../../../../lib/tests/log_capture.h"
#include <asm/mp_config.h>
#include <asm/smp.h>
#include <korva/acpi.h>
#include <korva/errno.h>
#include <korva/cpumask.h>
#include <korva/ktest.h>
#include <korva/percpu.h>

KTEST(acpi_gsi, isa_irqs_and_gsis)
{
	KASSERT_EQ(acpi_irq_model, ACPI_IRQ_MODEL_IOAPIC);
	u32 gsi = 0;
	KEXPECT_EQ(acpi_isa_irq_to_gsi(0, &gsi), 0);
	KEXPECT_EQ(gsi, 2u);
	KEXPECT_EQ(acpi_isa_irq_to_gsi(2, &gsi), -1); // taken by the timer's override
	KEXPECT_EQ(acpi_isa_irq_to_gsi(16, &gsi), -1);
	unsigned int irq = 0;
	KEXPECT_EQ(acpi_gsi_to_irq(9, &irq), 0);
	KEXPECT_EQ(irq, 9u);
}

KTEST(acpi_gsi, register_and_unregister)
{
	// A PCI-style GSI gets a dynamic IRQ; registering it again finds the
	// same one; after the release it is no longer mapped.
	int irq = acpi_register_gsi(nullptr, 20, ACPI_LEVEL_SENSITIVE, ACPI_ACTIVE_LOW);
	KASSERT_GE(irq, 16);
	KEXPECT_EQ(acpi_register_gsi(nullptr, 20, ACPI_LEVEL_SENSITIVE, ACPI_ACTIVE_LOW), irq);
	acpi_unregister_gsi(20);
	acpi_unregister_gsi(20);
	KEXPECT_LT(mp_map_gsi_to_irq(20, 0, nullptr), 0);
	// No I/O APIC serves GSI 100.
	KEXPECT_LT(acpi_register_gsi(nullptr, 100, ACPI_EDGE_SENSITIVE, ACPI_ACTIVE_HIGH), 0);
}

KTEST(acpi_gsi, hotplug_operations)
{
	static log_capture cap;
	KEXPECT_EQ(acpi_ioapic_registered(nullptr, 0), 1);
	KEXPECT_EQ(acpi_ioapic_registered(nullptr, 24), 0);
	// Nothing gives a second I/O APIC an id.
	cap.start();
	KEXPECT_EQ(acpi_register_ioapic(nullptr, 0xfec01000, 24), -EINVAL);
	cap.stop();
	KEXPECT_TRUE(cap.has("failed to get IOAPIC ID."));
	KEXPECT_EQ(acpi_ioapic_registered(nullptr, 24), 0);
	// A processor added at run time gets a free possible number, its APIC
	// and ACPI ids in its per-CPU copy, and leaves again; without a free
	// number it is refused.
	int disabled = disabled_cpus, processors = num_processors;
	bool room = static_cast<unsigned int>(num_processors) < nr_cpu_ids;
	int cpu = -1;
	cap.start();
	int ret = acpi_map_cpu(nullptr, 0x77, 9, &cpu);
	cap.stop();
	if (room) {
		KASSERT_EQ(ret, 0);
		KASSERT_GE(cpu, 1);
		unsigned int c = static_cast<unsigned int>(cpu);
		KEXPECT_TRUE(cpu_present(c));
		KEXPECT_FALSE(cpu_online(c));
		KEXPECT_EQ(per_cpu(x86_cpu_to_apicid, c), 0x77u);
		KEXPECT_EQ(per_cpu(x86_cpu_to_acpiid, c), 9u);
		KEXPECT_EQ(num_processors, processors + 1);
		KEXPECT_EQ(acpi_unmap_cpu(cpu), 0);
		KEXPECT_FALSE(cpu_present(c));
		KEXPECT_EQ(per_cpu(x86_cpu_to_apicid, c), 0xffffu);
	} else {
		KEXPECT_LT(ret, 0);
		KEXPECT_TRUE(cap.has("ACPI: Unable to map lapic to logical cpu number"));
		KEXPECT_EQ(cpu, -1);
	}
	KEXPECT_EQ(num_processors, processors);
	disabled_cpus = disabled;
}
