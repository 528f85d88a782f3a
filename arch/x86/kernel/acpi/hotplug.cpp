// Processors and I/O APICs that ACPI adds or removes while the system
// runs.
#include <asm/mp_config.h>
#include <asm/numa.h>
#include <asm/smp.h>
#include <korva/acpi.h>
#include <korva/cpumask.h>
#include <korva/errno.h>
#include <korva/mutex.h>
#include <korva/nodemask.h>
#include <korva/percpu.h>
#include <korva/printk.h>

static void acpi_map_cpu2node(acpi_handle handle, int cpu, u32 physid)
{
	int nid = acpi_get_node(handle);
	if (nid != NUMA_NO_NODE) {
		if (physid < MAX_LOCAL_APIC)
			__apicid_to_node[physid] = static_cast<s16>(nid);
		numa_set_node(cpu, nid);
	}
}

int acpi_map_cpu(acpi_handle handle, u32 physid, u32 acpi_id, int *pcpu)
{
	int cpu = acpi_register_lapic(physid, acpi_id, ACPI_MADT_ENABLED);
	if (cpu < 0) {
		pr_info("ACPI: Unable to map lapic to logical cpu number\n");
		return cpu;
	}
	acpi_processor_set_pdc(handle);
	acpi_map_cpu2node(handle, cpu, physid);
	*pcpu = cpu;
	return 0;
}

int acpi_unmap_cpu(int cpu)
{
	unsigned int c = static_cast<unsigned int>(cpu);
	u32 apicid = per_cpu(x86_cpu_to_apicid, c);
	if (apicid < MAX_LOCAL_APIC)
		__apicid_to_node[apicid] = NUMA_NO_NODE;
	per_cpu(x86_cpu_to_apicid, c) = 0xffff;
	set_cpu_present(c, false);
	num_processors--;
	return 0;
}

int acpi_register_ioapic(acpi_handle handle, u64 phys_addr, u32 gsi_base)
{
	u64 addr = phys_addr;
	int ioapic_id = acpi_get_ioapic_id(handle, gsi_base, &addr);
	if (ioapic_id < 0) {
		unsigned long long uid;
		if (!acpi_evaluate_integer(handle, "_UID", nullptr, &uid))
			ioapic_id = static_cast<int>(uid);
	}
	if (ioapic_id < 0) {
		pr_warn("ACPI: failed to get IOAPIC ID.\n");
		return -EINVAL;
	}
	// A hot-added IO-APIC's pins are numbered dynamically, with the
	// IO-APIC's own domain operations.
	ioapic_domain_cfg cfg = {.type = IOAPIC_DOMAIN_DYNAMIC, .ops = nullptr, .dev = nullptr};
	mutex_lock(&acpi_ioapic_lock);
	int ret = mp_register_ioapic(ioapic_id, static_cast<u32>(phys_addr), gsi_base, &cfg);
	mutex_unlock(&acpi_ioapic_lock);
	return ret;
}

int acpi_unregister_ioapic(acpi_handle, u32 gsi_base)
{
	mutex_lock(&acpi_ioapic_lock);
	int ret = mp_unregister_ioapic(gsi_base);
	mutex_unlock(&acpi_ioapic_lock);
	return ret;
}

int acpi_ioapic_registered(acpi_handle, u32 gsi_base)
{
	mutex_lock(&acpi_ioapic_lock);
	int ret = mp_ioapic_registered(gsi_base);
	mutex_unlock(&acpi_ioapic_lock);
	return ret;
}
