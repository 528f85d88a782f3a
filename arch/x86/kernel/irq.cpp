// x86 interrupt entry: the per-CPU vector table, do_IRQ, start-up of the
// interrupt layer and the architecture's interrupt statistics.
#include <asm/x86_init.h>
#include <asm/apic.h>
#include <asm/boot_layout.h>
#include <asm/desc.h>
#include <asm/hardirq.h>
#include <asm/hw_irq.h>
#include <asm/i8259.h>
#include <asm/irq_vector_domain.h>
#include <asm/mce.h>
#include <korva/init.h>
#include <korva/interrupt.h>
#include <korva/irqdesc.h>
#include <korva/printk.h>
#include <korva/ratelimit.h>
#include <korva/smp.h>
#include <korva/tsc.h>
#include <asm/processor.h>

DEFINE_PER_CPU(vector_irq_t, vector_irq);
DEFINE_PER_CPU(pt_regs *, irq_regs);
unsigned int irq_err_count;
unsigned int irq_mis_count;
void (*x86_platform_ipi_callback)(void);
// INTERIM (docs/interim.md): until the local-APIC, vector-domain and ACPI
// code provide them.
__weak int acpi_ioapic;

static bool desc_is_valid(irq_desc *desc)
{
	return desc && !IS_ERR_VALUE(reinterpret_cast<unsigned long>(desc));
}

bool handle_irq(irq_desc *desc, pt_regs *)
{
	if (!desc_is_valid(desc))
		return false;
	generic_handle_irq_desc(desc);
	return true;
}

unsigned long irq_regs_ip(void)
{
	pt_regs *regs = get_irq_regs();
	return regs ? regs->ip : 0;
}

extern "C" unsigned int do_IRQ(pt_regs *regs)
{
	static ratelimit_state rs = RATELIMIT_STATE_INIT(1250, 10);
	pt_regs *old_regs = set_irq_regs(regs);
	unsigned int vector = static_cast<unsigned int>(~regs->orig_ax) & 0xff;

	irq_enter();
	irq_desc *desc = this_cpu_read(vector_irq[vector]);
	if (!handle_irq(desc, regs)) {
		apic_eoi();
		if (desc == VECTOR_SHUTDOWN || desc == VECTOR_RETRIGGERED)
			this_cpu_write(vector_irq[vector], VECTOR_UNUSED);
		else if (__ratelimit(&rs))
			printk(KERN_EMERG "%s: %d.%d No irq handler for vector\n", "do_IRQ", smp_processor_id(), vector);
	}
	irq_exit();
	set_irq_regs(old_regs);
	return 1;
}

void ack_bad_irq(unsigned int irq)
{
	static ratelimit_state rs = RATELIMIT_STATE_INIT(1250, 10);
	if (__ratelimit(&rs))
		printk(KERN_ERR "unexpected IRQ trap at vector %02x\n", irq);
	apic_eoi();
}

void __init init_ISA_irqs(void)
{
	irq_chip *chip = legacy_pic->chip;
	init_bsp_APIC();
	legacy_pic->init(0);
	for (int i = 0; i < nr_legacy_irqs(); i++)
		irq_set_chip_and_handler_name(static_cast<unsigned int>(i), chip, handle_level_irq, nullptr);
}

static irqaction irq2 = {
	.handler = no_action,
	.flags = IRQRF_NO_THREAD,
	.name = "cascade",
};


void idt_setup_apic_and_irq_gates(void);

void __init native_init_IRQ(void)
{
	x86_init.irqs.pre_vector_init();
	idt_setup_apic_and_irq_gates();
	lapic_assign_system_vectors();
	if (!acpi_ioapic && nr_legacy_irqs())
		setup_irq(2, &irq2);
}

void __init init_IRQ(void)
{
	for (int i = 0; i < nr_legacy_irqs(); i++)
		per_cpu(vector_irq, 0)[ISA_IRQ_VECTOR(static_cast<unsigned int>(i))] =
			irq_to_desc(static_cast<unsigned int>(i));
	x86_init.irqs.intr_init();
}

u64 arch_irq_stat_cpu(unsigned int cpu)
{
	const irq_cpustat_t &s = per_cpu(irq_stat, cpu);
	u64 sum = s.__nmi_count;
	sum += s.apic_timer_irqs;
	sum += s.irq_spurious_count;
	sum += s.apic_perf_irqs;
	sum += s.apic_irq_work_irqs;
	sum += s.icr_read_retry_count;
	if (x86_platform_ipi_callback)
		sum += s.x86_platform_ipis;
	sum += s.irq_resched_count;
	sum += s.irq_call_count;
	sum += s.irq_thermal_count;
	sum += s.irq_threshold_count;
	sum += per_cpu(mce_exception_count, cpu);
	sum += per_cpu(mce_poll_count, cpu);
	return sum;
}

u64 arch_irq_stat(void) { return static_cast<u64>(static_cast<s64>(static_cast<int>(irq_err_count))); }

// The dying CPU hands its interrupts to the others, waits for those already
// on their way to its old vectors, and re-sends any still pending.
void fixup_irqs(void)
{
	irq_migrate_all_off_this_cpu();
	// A millisecond for interrupts in flight to the old vectors to arrive.
	u64 wait = tsc_khz ? static_cast<u64>(tsc_khz) : 1000000ull;
	u64 start = rdtsc();
	while (rdtsc() - start < wait)
		cpu_relax();
	vector_irq_t &table = per_cpu(vector_irq, smp_processor_id());
	for (unsigned int vector = FIRST_EXTERNAL_VECTOR; vector < NR_VECTORS; vector++) {
		irq_desc *desc = table[vector];
		if (!desc_is_valid(desc))
			continue;
		u32 irr = apic->read(APIC_IRR + 0x10 * (vector / 32));
		if (irr & (1u << (vector % 32))) {
			raw_spin_lock(&desc->lock);
			irq_data *data = irq_desc_get_irq_data(desc);
			if (data->chip && data->chip->irq_retrigger) {
				data->chip->irq_retrigger(data);
				table[vector] = VECTOR_RETRIGGERED;
			}
			raw_spin_unlock(&desc->lock);
		}
		if (table[vector] != VECTOR_RETRIGGERED)
			table[vector] = VECTOR_UNUSED;
	}
}
