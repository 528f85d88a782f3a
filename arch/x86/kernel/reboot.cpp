// The machine end of restart, halt and power-off: quiesce (stop the other
// processors, quiet the interrupt controllers), then reset through each
// method in turn until one works, or switch off through the power-off hook.
#include "smpboot_internal.h"
#include <asm/x86_init.h>
#include <asm/apic.h>
#include <asm/desc.h>
#include <asm/entry.h>
#include <asm/hpet.h>
#include <asm/io.h>
#include <asm/nmi.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <asm/smp.h>
#include <korva/acpi_sleep.h>
#include <korva/init.h>
#include <korva/irqflags.h>
#include <korva/printk.h>
#include <korva/reboot.h>
#include <korva/smp.h>

#undef pr_fmt
#define pr_fmt(fmt) "reboot: " fmt

static int reboot_emergency;
static bool port_cf9_safe;

void disable_local_APIC(void);
void clear_IO_APIC(void);
// Hooks of neighbours not built yet (boot interrupt mode, EFI).
__weak void restore_boot_irq_mode(void) {}
__weak bool efi_capsule_pending(void) { return false; }
__weak void efi_reboot(int, const char *) {}

// ---------------------------------------------------------------------
// Stopping the other processors with NMIs.

static int crashing_cpu = -1;
static void (*shootdown_callback)(int cpu, pt_regs *regs);
static int waiting_for_crash_ipi;
static int crash_ipi_issued;

static int crash_nmi_callback(unsigned int, pt_regs *regs)
{
	int cpu = smp_processor_id();
	if (cpu == crashing_cpu)
		return 1;
	local_irq_disable();
	shootdown_callback(cpu, regs);
	__atomic_fetch_sub(&waiting_for_crash_ipi, 1, __ATOMIC_SEQ_CST);
	native_halt();
	for (;;)
		cpu_relax();
}

static nmiaction crash_nmi_callback_na = {{nullptr, nullptr}, crash_nmi_callback, 0, NMI_FLAG_FIRST, "crash"};

void nmi_shootdown_cpus(void (*callback)(int cpu, pt_regs *regs))
{
	local_irq_disable();
	crashing_cpu = smp_processor_id();
	shootdown_callback = callback;
	__atomic_store_n(&waiting_for_crash_ipi, static_cast<int>(num_online_cpus()) - 1, __ATOMIC_SEQ_CST);
	INIT_LIST_HEAD(&crash_nmi_callback_na.list);
	if (__register_nmi_handler(NMI_LOCAL, &crash_nmi_callback_na))
		return;
	__atomic_thread_fence(__ATOMIC_RELEASE);
	if (num_online_cpus() > 1) {
		apic->wait_icr_idle();
		apic_icr_write(APIC_DEST_ALLBUT | APIC_DM_NMI, 0);
	}
	crash_ipi_issued = 1;
	for (int msecs = 1000; __atomic_load_n(&waiting_for_crash_ipi, __ATOMIC_SEQ_CST) > 0 && msecs; msecs--)
		smp_udelay(1000);
}

void run_crash_ipi_callback(pt_regs *regs)
{
	if (crash_ipi_issued)
		crash_nmi_callback(0, regs);
}

__noreturn void nmi_panic_self_stop(pt_regs *regs)
{
	for (;;) {
		run_crash_ipi_callback(regs);
		cpu_relax();
	}
}

static void vmxoff_nmi(int, pt_regs *) { cpu_emergency_vmxoff(); }

// ---------------------------------------------------------------------
// Reset methods.

static void kb_wait(void)
{
	for (int i = 0; i < 0x10000; i++) {
		if (!(inb(0x64) & 0x02))
			break;
		smp_udelay(2);
	}
}

// INTERIM (docs/interim.md): the trampoline's real-mode restart entry
// halts, so the BIOS method falls through to the next one at once.
static void machine_real_restart(unsigned int) {}

__weak void mach_reboot_fixups(void) {}

static void native_machine_emergency_restart(void)
{
	int orig_reboot_type = reboot_type;
	bool attempt = false;

	if (reboot_emergency) {
		local_irq_disable();
		cpu_emergency_vmxoff();
		nmi_shootdown_cpus(vmxoff_nmi);
	}
	tboot_shutdown(0);

	// The BIOS looks here for a warm start: memory is then not tested.
	*static_cast<volatile u16 *>(__va(0x472)) = reboot_mode == REBOOT_WARM ? 0x1234 : 0;

	if (efi_capsule_pending()) {
		pr_info("EFI capsule is pending, forcing EFI reboot.\n");
		reboot_type = BOOT_EFI;
	}

	for (;;) {
		switch (reboot_type) {
		case BOOT_ACPI:
			acpi_reboot();
			reboot_type = BOOT_KBD;
			break;
		case BOOT_KBD:
			mach_reboot_fixups();
			for (int i = 0; i < 10; i++) {
				kb_wait();
				smp_udelay(50);
				outb(0xfe, 0x64);
				smp_udelay(50);
			}
			if (!attempt && orig_reboot_type == BOOT_ACPI) {
				attempt = true;
				reboot_type = BOOT_ACPI;
			} else {
				reboot_type = BOOT_EFI;
			}
			break;
		case BOOT_EFI:
			efi_reboot(reboot_mode, nullptr);
			reboot_type = BOOT_BIOS;
			break;
		case BOOT_BIOS:
			machine_real_restart(0);
			reboot_type = BOOT_CF9_SAFE;
			break;
		case BOOT_CF9_FORCE:
			port_cf9_safe = true;
			[[fallthrough]];
		case BOOT_CF9_SAFE:
			if (port_cf9_safe) {
				u8 reboot_code = reboot_mode == REBOOT_WARM ? 0x06 : 0x0e;
				u8 cf9 = inb(0xcf9) & ~reboot_code;
				outb(cf9 | 2, 0xcf9); // request a hard reset
				smp_udelay(50);
				outb(cf9 | reboot_code, 0xcf9); // and perform it
				smp_udelay(50);
			}
			reboot_type = BOOT_TRIPLE;
			break;
		case BOOT_TRIPLE:
			idt_invalidate(nullptr);
			asm volatile("int3");
			reboot_type = BOOT_KBD;
			break;
		}
	}
}

// ---------------------------------------------------------------------
// The machine operations.

static void native_machine_shutdown(void)
{
	// The I/O APICs first: their entries may point at the local APIC.
	clear_IO_APIC();
	local_irq_disable();
	stop_other_cpus();
	lapic_shutdown();
	restore_boot_irq_mode();
	hpet_disable();
	x86_platform.iommu_shutdown();
}

static void native_machine_restart(char *)
{
	pr_notice("machine restart\n");
	if (!reboot_force)
		machine_shutdown();
	reboot_emergency = 0;
	machine_ops.emergency_restart();
}

static void native_machine_halt(void)
{
	machine_shutdown();
	tboot_shutdown(4);
	stop_this_cpu(nullptr);
}

static void native_machine_power_off(void)
{
	if (pm_power_off) {
		if (!reboot_force)
			machine_shutdown();
		pm_power_off();
	}
	tboot_shutdown(4);
}

struct machine_ops machine_ops = {
	.restart = native_machine_restart,
	.halt = native_machine_halt,
	.power_off = native_machine_power_off,
	.shutdown = native_machine_shutdown,
	.crash_shutdown = nullptr,
	.emergency_restart = native_machine_emergency_restart,
};

void machine_restart(char *cmd) { machine_ops.restart(cmd); }
void machine_halt(void) { machine_ops.halt(); }
void machine_power_off(void) { machine_ops.power_off(); }
void machine_shutdown(void) { machine_ops.shutdown(); }
void machine_crash_shutdown(pt_regs *regs)
{
	if (machine_ops.crash_shutdown)
		machine_ops.crash_shutdown(regs);
}
void machine_emergency_restart(void)
{
	reboot_emergency = 1;
	machine_ops.emergency_restart();
}

