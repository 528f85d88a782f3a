// Choosing the APIC driver: once from the MADT, once more when the
// interrupt mode is set up. The list is in order of preference: the x2APIC
// drivers when the registers are MSRs, physical flat when the flat logical
// bits cannot reach every CPU, and flat, which takes any machine.
#include <asm/apic.h>
#include <asm/x86_init.h>
#include <korva/bug.h>
#include <korva/printk.h>

struct apic *const __apicdrivers[] = {&apic_x2apic_phys, &apic_x2apic_cluster, &apic_physflat, &apic_flat};
struct apic *const *const __apicdrivers_end = __apicdrivers + sizeof(__apicdrivers) / sizeof(__apicdrivers[0]);

int default_acpi_madt_oem_check(char *oem_id, char *oem_table_id)
{
	for (struct apic *const *drv = __apicdrivers; drv < __apicdrivers_end; drv++) {
		if ((*drv)->acpi_madt_oem_check && (*drv)->acpi_madt_oem_check(oem_id, oem_table_id)) {
			if (apic != *drv) {
				apic = *drv;
				pr_info("Setting APIC routing to %s.\n", apic->name);
			}
			return 1;
		}
	}
	return 0;
}

void default_setup_apic_routing(void)
{
	enable_IR_x2apic();
	for (struct apic *const *drv = __apicdrivers; drv < __apicdrivers_end; drv++) {
		if ((*drv)->probe && (*drv)->probe()) {
			if (apic != *drv) {
				apic = *drv;
				pr_info("Switched APIC routing to %s.\n", apic->name);
			}
			break;
		}
	}
	if (x86_platform.apic_post_init)
		x86_platform.apic_post_init();
}

// A paravirtual end of interrupt replaces every driver's own, which stays
// reachable as native_eoi_write.
void apic_set_eoi_write(void (*eoi_write)(u32 reg, u32 v))
{
	for (struct apic *const *drv = __apicdrivers; drv < __apicdrivers_end; drv++) {
		WARN_ON((*drv)->eoi_write == eoi_write);
		(*drv)->native_eoi_write = (*drv)->eoi_write;
		(*drv)->eoi_write = eoi_write;
	}
}
