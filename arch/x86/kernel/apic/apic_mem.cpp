// The xAPIC register window and the IPI primitives every xAPIC driver shares.
#include <asm/apic.h>
#include <asm/io.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <korva/irqflags.h>

u64 mp_lapic_addr = APIC_DEFAULT_PHYS_BASE;

#ifdef KORVA_HOST
// Host programs get a page of plain memory for the register window.
static u32 host_apic_page[1024];
static volatile u32 *apic_reg(u32 reg) { return &host_apic_page[reg / 4]; }
#else
#include <asm/pgtable.h>
// The register page is outside the direct map: mapped uncached once per
// base address.
static volatile u32 *apic_reg(u32 reg)
{
	static volatile u8 *base;
	static unsigned long base_phys;
	if (!base || base_phys != mp_lapic_addr) {
		base = static_cast<volatile u8 *>(ioremap_nocache(mp_lapic_addr, 4096));
		base_phys = mp_lapic_addr;
	}
	return reinterpret_cast<volatile u32 *>(base + reg);
}
#endif

// The virtual address of the register page (mapped on first use).
volatile void *lapic_mmio_base(void) { return apic_reg(0); }

u32 native_apic_mem_read(u32 reg) { return *apic_reg(reg); }
void native_apic_mem_write(u32 reg, u32 v) { *apic_reg(reg) = v; }

void native_apic_wait_icr_idle(void)
{
	while (native_apic_mem_read(APIC_ICR) & APIC_ICR_BUSY)
		cpu_relax();
}

u32 native_safe_apic_wait_icr_idle(void)
{
	u32 send_status;
	int timeout = 0;
	do {
		send_status = native_apic_mem_read(APIC_ICR) & APIC_ICR_BUSY;
		if (!send_status)
			break;
		cpu_relax();
	} while (timeout++ < 1000);
	return send_status;
}

u64 native_apic_icr_read(void)
{
	u32 icr2 = native_apic_mem_read(APIC_ICR2);
	u32 icr1 = native_apic_mem_read(APIC_ICR);
	return icr1 | (static_cast<u64>(icr2) << 32);
}

void native_apic_icr_write(u32 low, u32 id)
{
	unsigned long flags;
	local_irq_save(flags);
	native_apic_mem_write(APIC_ICR2, id << 24);
	native_apic_mem_write(APIC_ICR, low);
	local_irq_restore(flags);
}
