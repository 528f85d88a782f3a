// Composition of an MSI message from the interrupt's destination and vector.
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/msi.h>

void __irq_msi_compose_msg(const irq_cfg *cfg, msi_msg *msg)
{
	msg->address_hi = x2apic_enabled() ? (cfg->dest_apicid & 0xffffff00u) : 0;
	msg->address_lo = MSI_ADDR_BASE_LO | (apic->irq_dest_mode ? MSI_ADDR_DEST_MODE_LOGICAL : 0) |
			  ((cfg->dest_apicid & 0xffu) << MSI_ADDR_DEST_ID_SHIFT);
	msg->data = MSI_DATA_LEVEL_ASSERT | MSI_DATA_DELIVERY_FIXED |
		    (cfg->vector & 0xffu);
}
