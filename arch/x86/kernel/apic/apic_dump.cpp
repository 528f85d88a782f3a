// The boot-time dump of the interrupt controllers, printed once near the
// end of start-up when "apic=verbose" or "apic=debug" asked for it.
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/i8259.h>
#include <asm/mp_config.h>
#include <asm/processor.h>
#include <korva/init.h>
#include <korva/kstrtox.h>
#include <korva/printk.h>
#include <korva/smp.h>
#include <korva/smp_call.h>
#include <korva/string.h>

static int show_lapic = 1;

static int __init setup_show_lapic(char *arg)
{
	if (!strcmp(arg, "all")) {
		show_lapic = static_cast<int>(NR_CPUS);
	} else {
		int num = -1;
		if (!kstrtoint(arg, 0, &num) && num >= 0)
			show_lapic = num;
	}
	return 1;
}
__setup("show_lapic=", setup_show_lapic);

void print_PIC(void);
// The IO-APIC set-up provides the real dump when it is built in.
__weak void print_IO_APICs(void) {}

static void print_APIC_field(int base)
{
	printk(KERN_DEBUG);
	for (int i = 0; i < 8; i++)
		pr_cont("%08x", apic_read(static_cast<u32>(base + i * 0x10)));
	pr_cont("\n");
}

static bool apic_in_x2apic_mode(void)
{
	return boot_cpu_has(X86_FEATURE_X2APIC) && (rdmsr(0x1b) & (1u << 10));
}

static void print_local_APIC(void *)
{
	printk(KERN_DEBUG "printing local APIC contents on CPU#%d/%d:\n", smp_processor_id(), read_apic_id());
	u32 v = apic_read(APIC_ID);
	pr_info("... APIC ID:      %08x (%01x)\n", v, read_apic_id());
	v = apic_read(APIC_LVR);
	pr_info("... APIC VERSION: %08x\n", v);
	u32 ver = v & 0xff;
	u32 maxlvt = (v >> 16) & 0xff;

	v = apic_read(APIC_TASKPRI);
	printk(KERN_DEBUG "... APIC TASKPRI: %08x (%02x)\n", v, v & 0xff);
	if (ver <= 0x13) {
		v = apic_read(APIC_ARBPRI);
		printk(KERN_DEBUG "... APIC ARBPRI: %08x (%02x)\n", v, v & 0xff);
	}
	printk(KERN_DEBUG "... APIC PROCPRI: %08x\n", apic_read(APIC_PROCPRI));
	if (maxlvt == 3)
		printk(KERN_DEBUG "... APIC RRR: %08x\n", apic_read(APIC_RRR));
	printk(KERN_DEBUG "... APIC LDR: %08x\n", apic_read(APIC_LDR));
	if (!apic_in_x2apic_mode())
		printk(KERN_DEBUG "... APIC DFR: %08x\n", apic_read(APIC_DFR));
	printk(KERN_DEBUG "... APIC SPIV: %08x\n", apic_read(APIC_SPIV));

	printk(KERN_DEBUG "... APIC ISR field:\n");
	print_APIC_field(APIC_ISR);
	printk(KERN_DEBUG "... APIC TMR field:\n");
	print_APIC_field(APIC_TMR);
	printk(KERN_DEBUG "... APIC IRR field:\n");
	print_APIC_field(APIC_IRR);

	if (maxlvt > 3)
		apic_write(APIC_ESR, 0);
	printk(KERN_DEBUG "... APIC ESR: %08x\n", apic_read(APIC_ESR));
	u64 icr = apic_icr_read();
	printk(KERN_DEBUG "... APIC ICR: %08x\n", static_cast<u32>(icr));
	printk(KERN_DEBUG "... APIC ICR2: %08x\n", static_cast<u32>(icr >> 32));
	printk(KERN_DEBUG "... APIC LVTT: %08x\n", apic_read(APIC_LVTT));
	if (maxlvt > 3)
		printk(KERN_DEBUG "... APIC LVTPC: %08x\n", apic_read(APIC_LVTPC));
	printk(KERN_DEBUG "... APIC LVT0: %08x\n", apic_read(APIC_LVT0));
	printk(KERN_DEBUG "... APIC LVT1: %08x\n", apic_read(APIC_LVT1));
	if (maxlvt > 2)
		printk(KERN_DEBUG "... APIC LVTERR: %08x\n", apic_read(APIC_LVTERR));
	printk(KERN_DEBUG "... APIC TMICT: %08x\n", apic_read(APIC_TMICT));
	printk(KERN_DEBUG "... APIC TMCCT: %08x\n", apic_read(APIC_TMCCT));
	printk(KERN_DEBUG "... APIC TDCR: %08x\n", apic_read(APIC_TDCR));

	if (boot_cpu_has(X86_FEATURE_EXTAPIC)) {
		v = apic_read(0x400);
		unsigned int maxeilvt = (v >> 16) & 0xff;
		printk(KERN_DEBUG "... APIC EFEAT: %08x\n", v);
		printk(KERN_DEBUG "... APIC ECTRL: %08x\n", apic_read(0x410));
		for (unsigned int i = 0; i < maxeilvt; i++)
			printk(KERN_DEBUG "... APIC EILVT%d: %08x\n", i, apic_read(0x500 + i * 0x10));
	}
	pr_cont("\n");
}

static int __init print_ICs(void)
{
	if (apic_verbosity == APIC_QUIET)
		return 0;
	print_PIC();
	if (!boot_cpu_has(X86_FEATURE_APIC) && (!smp_found_config || disable_apic))
		return 0;
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		if (cpu >= static_cast<unsigned int>(show_lapic))
			break;
		smp_call_function_single(static_cast<int>(cpu), print_local_APIC, nullptr, 1);
	}
	print_IO_APICs();
	return 0;
}
late_initcall(print_ICs);
