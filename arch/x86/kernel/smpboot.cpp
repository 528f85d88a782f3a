// Secondary processors: how many processor numbers may exist, waking each
// one through its local APIC (INIT-STARTUP, or an NMI for processor 0 coming
// back), its first kernel code up to the idle loop, and the way offline.
//
// The boot processor and a new one meet only through four masks: the new
// one sets cpu_initialized_mask, the boot processor answers in
// cpu_callout_mask, the new one reports cpu_callin_mask and finally marks
// itself online.
#include "smpboot_internal.h"
#include "../../../init/calibrate.h"
#include <asm/x86_init.h>
#include <asm/espfix.h>
#include <asm/alternative.h>
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/desc.h>
#include <asm/fpu/internal.h>
#include <asm/io.h>
#include <asm/nmi.h>
#include <asm/numa.h>
#include <asm/processor.h>
#include <asm/boot_layout.h>
#include <asm/mp_config.h>
#include <asm/setup.h>
#include <korva/irqflags.h>
#include <korva/mmzone.h>
#include <asm/smp.h>
#include <korva/bug.h>
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/kstrtox.h>
#include <korva/nodemask.h>
#include <korva/preempt.h>
#include <korva/printk.h>
#include <korva/sched.h>
#include <korva/sched_clock.h>
#include <korva/smp.h>
#include <korva/spinlock.h>
#include <korva/string.h>
#include <korva/system_state.h>

#undef pr_fmt
#define pr_fmt(fmt) "smpboot: " fmt

cpumask cpu_callin_mask, cpu_callout_mask, cpu_initialized_mask;

int enable_start_cpu0;
static u32 cpu0_logical_apicid;
// Microseconds after INIT; the all-ones value means "not chosen yet".
unsigned int init_udelay = 0xffffffffu;
int setup_possible_cpus = -1;

extern "C" unsigned long initial_code, initial_gs, initial_stack;
extern desc_ptr idt_descr;
extern u16 x86_cpu_to_apicid_early[NR_CPUS];


int cpu_present_to_apicid(unsigned int cpu)
{
	if (apic->cpu_present_to_apicid)
		return apic->cpu_present_to_apicid(static_cast<int>(cpu));
	if (cpu < nr_cpu_ids && cpumask_test_cpu(cpu, cpu_present_mask))
		return static_cast<int>(per_cpu(x86_cpu_to_apicid, cpu));
	return BAD_APICID;
}

namespace {
constexpr unsigned int UDELAY_10MS_DEFAULT = 10000;

bool physid_isset(unsigned int id) { return id < MAX_LOCAL_APIC_IDS && test_bit(id, phys_cpu_present_map); }
void physid_set(unsigned int id)
{
	if (id < MAX_LOCAL_APIC_IDS)
		set_bit(id, phys_cpu_present_map);
}

void set_mask_bit(cpumask *m, unsigned int cpu) { __atomic_fetch_or(&m->bits[cpu / 64], 1ul << (cpu % 64), __ATOMIC_SEQ_CST); }
void clear_mask_bit(cpumask *m, unsigned int cpu)
{
	__atomic_fetch_and(&m->bits[cpu / 64], ~(1ul << (cpu % 64)), __ATOMIC_SEQ_CST);
}
bool mask_bit(const cpumask *m, unsigned int cpu)
{
	return (__atomic_load_n(&m->bits[cpu / 64], __ATOMIC_ACQUIRE) >> (cpu % 64)) & 1;
}

int num_digits(int val)
{
	int m = 10, d = 1;
	if (val < 0) {
		d++;
		val = -val;
	}
	while (val >= m) {
		m *= 10;
		d++;
	}
	return d;
}

int apic_maxlvt(void) { return static_cast<int>((apic_read(APIC_LVR) >> 16) & 0xff); }

void clear_esr(int maxlvt)
{
	if (maxlvt > 3)
		apic_write(APIC_ESR, 0);
	apic_read(APIC_ESR);
}

// The CMOS shutdown byte and the BIOS warm-reset vector make a processor
// that firmware resets jump straight to the trampoline.
DEFINE_RAW_SPINLOCK(rtc_lock_smp);

void smpboot_setup_warm_reset_vector(unsigned long start_eip)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&rtc_lock_smp, flags);
	outb(0x0f, 0x70);
	outb(0x0a, 0x71);
	raw_spin_unlock_irqrestore(&rtc_lock_smp, flags);
	pr_debug("Setting warm reset code and vector.\n");
	*static_cast<volatile u16 *>(__va(0x469)) = static_cast<u16>(start_eip >> 4);
	*static_cast<volatile u16 *>(__va(0x467)) = static_cast<u16>(start_eip & 0xf);
}

void smpboot_restore_warm_reset_vector(void)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&rtc_lock_smp, flags);
	outb(0x0f, 0x70);
	outb(0, 0x71);
	raw_spin_unlock_irqrestore(&rtc_lock_smp, flags);
	*static_cast<volatile u32 *>(__va(0x467)) = 0;
}
} // namespace

void smp_udelay(unsigned long usecs)
{
	u64 end = sched_clock() + usecs * 1000;
	while (sched_clock() < end)
		cpu_relax();
}

// ---------------------------------------------------------------------
// Processor numbers.

static int __init _setup_possible_cpus(char *str)
{
	get_option(&str, &setup_possible_cpus);
	return 0;
}
early_param("possible_cpus", _setup_possible_cpus);

static int __init cpu_init_udelay(char *str)
{
	int v = 0;
	get_option(&str, &v);
	init_udelay = static_cast<unsigned int>(v);
	return 0;
}
early_param("cpu_init_udelay", cpu_init_udelay);

void __init prefill_possible_map(void)
{
	if (!num_processors) {
		if (boot_cpu_has(X86_FEATURE_APIC)) {
			int apicid = static_cast<int>(boot_cpu_physical_apicid);
			pr_warn("Boot CPU (id %d) not listed by BIOS\n", static_cast<int>(read_apic_id()));
			if (x86_cpu_to_apicid_early[0] == BAD_APICID && apic->apic_id_valid &&
			    apic->apic_id_valid(static_cast<u32>(apicid)))
				generic_processor_info(apicid, boot_cpu_apic_version);
		}
		if (!num_processors)
			num_processors = 1;
	}

	int possible;
	if (setup_possible_cpus == -1) {
		possible = num_processors;
		if (setup_max_cpus)
			possible += disabled_cpus;
	} else {
		possible = setup_possible_cpus;
	}
	total_cpus = static_cast<unsigned int>(
		possible > num_processors + disabled_cpus ? possible : num_processors + disabled_cpus);

	if (possible > static_cast<int>(NR_CPUS)) {
		pr_warn("%d Processors exceeds NR_CPUS limit of %u\n", possible, NR_CPUS);
		possible = static_cast<int>(NR_CPUS);
	}
	if (!setup_max_cpus && possible > 1) {
		pr_warn("%d Processors exceeds max_cpus limit of %u\n", possible, setup_max_cpus);
		possible = 1;
	}

	nr_cpu_ids = static_cast<unsigned int>(possible);
	int hotplug = possible - num_processors;
	pr_info("Allowing %d CPUs, %d hotplug CPUs\n", possible, hotplug > 0 ? hotplug : 0);

	cpumask_clear(&__cpu_possible_mask);
	for (int i = 0; i < possible; i++)
		cpumask_set_cpu(static_cast<unsigned int>(i), &__cpu_possible_mask);
	// Processor numbers past the possible ones are never brought up.
	for (unsigned int i = static_cast<unsigned int>(possible); i < NR_CPUS; i++)
		cpumask_clear_cpu(i, &__cpu_present_mask);
}

// ---------------------------------------------------------------------
// Preparing.

static void disable_smp(void)
{
	pr_info("SMP disabled\n");
	disable_ioapic_support();
	cpumask_clear(&__cpu_present_mask);
	cpumask_set_cpu(0, &__cpu_present_mask);
	cpumask_clear(&__cpu_possible_mask);
	cpumask_set_cpu(0, &__cpu_possible_mask);
	memset(phys_cpu_present_map, 0, sizeof(phys_cpu_present_map));
	physid_set(smp_found_config ? boot_cpu_physical_apicid : 0);
	cpumask_set_cpu(0, &per_cpu(cpu_sibling_map, 0));
	cpumask_set_cpu(0, &per_cpu(cpu_core_map, 0));
}

void arch_disable_smp_support(void) { disable_ioapic_support(); }

void __init native_smp_prepare_boot_cpu(void)
{
	if (per_cpu(x86_cpu_to_apicid, 0) == BAD_APICID && boot_cpu_physical_apicid != 0xffffffffu)
		per_cpu(x86_cpu_to_apicid, 0) = boot_cpu_physical_apicid;
	set_mask_bit(&cpu_callout_mask, 0);
	cpu_set_state_online(0);
}

static void smp_store_boot_cpu_info(void)
{
	cpuinfo_x86 *c = &per_cpu(cpu_info, 0);
	*c = boot_cpu_data;
	c->cpu_index = 0;
	c->loops_per_jiffy = loops_per_jiffy;
	topology_update_package_map(c->phys_proc_id, 0);
	c->initialized = 1;
}

void __init native_smp_prepare_cpus(unsigned int)
{
	unsigned int i;
	for_each_possible_cpu(i)
		per_cpu(cpu_info, i).cpu_index = static_cast<u16>(nr_cpu_ids);
	smp_store_boot_cpu_info();
	cpumask_clear(&cpu_callin_mask);
	cpumask_set_cpu(0, &cpu_callin_mask);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);

	for_each_possible_cpu(i) {
		cpumask_clear(&per_cpu(cpu_sibling_map, i));
		cpumask_clear(&per_cpu(cpu_core_map, i));
		cpumask_clear(&per_cpu(cpu_llc_shared_map, i));
	}
	set_cpu_sibling_map(0);

	preempt_disable();
	// Without a local APIC ("nolapic") there is no id to check.
	if (boot_cpu_physical_apicid < MAX_LOCAL_APIC_IDS && !physid_isset(boot_cpu_physical_apicid)) {
		pr_warn("weird, boot CPU (#%d) not listed by the BIOS\n", boot_cpu_physical_apicid);
		physid_set(boot_cpu_physical_apicid);
	}
	preempt_enable();

	switch (smp_interrupt_mode()) {
	case SMP_MODE_NONE:
		disable_smp();
		return;
	case SMP_MODE_NO_ROUTING:
		disable_smp();
		x86_init.timers.setup_percpu_clockev();
		return;
	case SMP_MODE_FULL:
		x86_init.timers.setup_percpu_clockev();
		break;
	}

	u32 ldr = apic_read(APIC_LDR);
	cpu0_logical_apicid = x2apic_mode ? ldr : ldr >> 24;
	pr_info("CPU0: ");
	print_cpu_info(&per_cpu(cpu_info, 0));
	set_mtrr_aps_delayed_init();

	if (init_udelay == 0xffffffffu) {
		bool fast = (boot_cpu_data.x86_vendor == X86_VENDOR_VAZAR && boot_cpu_data.x86 == 6) ||
			    (boot_cpu_data.x86_vendor == X86_VENDOR_AMD && boot_cpu_data.x86 >= 0xf);
		init_udelay = fast ? 0 : UDELAY_10MS_DEFAULT;
	}
	speculative_store_bypass_ht_init();
}

void __init native_smp_cpus_done(unsigned int)
{
	pr_debug("Boot done\n");
	topology_max_packages(total_cpus);
	pr_info("Max logical packages: %u\n", __max_logical_packages);
	if (x86_has_numa_in_package)
		x86_topology_update = 1;

	unsigned long bogosum = 0;
	unsigned int cpu;
	for_each_cpu(cpu, &cpu_callout_mask)
		bogosum += per_cpu(cpu_info, cpu).loops_per_jiffy;
	pr_info("Total of %d processors activated (%lu.%02lu BogoMIPS)\n", num_online_cpus(),
		bogosum / (500000 / 250), (bogosum / (5000 / 250)) % 100);
	mtrr_aps_init();
}

// ---------------------------------------------------------------------
// Waking a processor.

static void announce_cpu(unsigned int cpu, int apicid)
{
	static int current_node = NUMA_NO_NODE;
	static int width, node_width;
	int node = early_cpu_to_node(static_cast<int>(cpu));
	if (node < 0)
		node = 0;

	if (!width)
		width = num_digits(static_cast<int>(cpumask_weight(cpu_possible_mask))) + 1;
	if (!node_width)
		node_width = num_digits(nr_node_ids > 0 ? nr_node_ids : 1) + 1;

	if (cpu == 1)
		printk(KERN_INFO "x86: Booting SMP configuration:\n");

	if (system_state < SYSTEM_RUNNING) {
		if (node != current_node) {
			if (current_node > NUMA_NO_NODE)
				pr_cont("\n");
			current_node = node;
			printk(KERN_INFO ".... node %*s#%d, CPUs:  ", node_width - num_digits(node), " ", node);
		}
		// Room for the boot processor's column.
		if (cpu == 1)
			pr_cont("%*s", width + 1, " ");
		pr_cont("%*s#%u", width - num_digits(static_cast<int>(cpu)), " ", cpu);
	} else {
		pr_info("Booting Node %d Processor %u APIC 0x%x\n", node, cpu, apicid);
	}
}

static int wakeup_secondary_cpu_via_init(int phys_apicid, unsigned long start_eip)
{
	int maxlvt = apic_maxlvt();
	clear_esr(maxlvt);

	pr_debug("Asserting INIT\n");
	apic_icr_write(APIC_INT_LEVELTRIG | APIC_INT_ASSERT | APIC_DM_INIT, static_cast<u32>(phys_apicid));
	pr_debug("Waiting for send to finish...\n");
	apic->safe_wait_icr_idle();
	smp_udelay(init_udelay);

	pr_debug("Deasserting INIT\n");
	apic_icr_write(APIC_INT_LEVELTRIG | APIC_DM_INIT, static_cast<u32>(phys_apicid));
	pr_debug("Waiting for send to finish...\n");
	u32 send_status = apic->safe_wait_icr_idle();
	__atomic_thread_fence(__ATOMIC_SEQ_CST);

	u32 accept_status = 0;
	pr_debug("#startup loops: %d\n", 2);
	for (int j = 1; j <= 2; j++) {
		pr_debug("Sending STARTUP #%d\n", j);
		clear_esr(maxlvt);
		pr_debug("After apic_write\n");
		apic_icr_write(APIC_DM_STARTUP | static_cast<u32>(start_eip >> 12), static_cast<u32>(phys_apicid));
		smp_udelay(init_udelay == 0 ? 10 : 300);
		pr_debug("Startup point 1\n");
		pr_debug("Waiting for send to finish...\n");
		send_status = apic->safe_wait_icr_idle();
		smp_udelay(init_udelay == 0 ? 10 : 200);
		if (maxlvt > 3)
			apic_write(APIC_ESR, 0);
		accept_status = apic_read(APIC_ESR) & 0xef;
		if (send_status || accept_status)
			break;
	}
	pr_debug("After Startup\n");
	if (send_status)
		pr_err("APIC never delivered???\n");
	if (accept_status)
		pr_err("APIC delivery error (%x)\n", accept_status);
	return static_cast<int>(send_status | accept_status);
}

static int wakeup_cpu0_nmi(unsigned int, pt_regs *)
{
	int cpu = smp_processor_id();
	if (cpu == 0 && !cpu_online(0) && enable_start_cpu0)
		return 1; // NMI_HANDLED
	return 0;
}

static nmiaction wake_cpu0_action = {{nullptr, nullptr}, wakeup_cpu0_nmi, 0, 0, "wake_cpu0"};

static int wakeup_cpu_via_nmi(int apicid)
{
	int maxlvt = apic_maxlvt();
	u32 target = apic->dest_logical ? cpu0_logical_apicid : static_cast<u32>(apicid);
	apic_icr_write(APIC_DM_NMI | apic->dest_logical, target);
	pr_debug("Waiting for send to finish...\n");
	u32 send_status = apic->safe_wait_icr_idle();
	smp_udelay(200);
	if (maxlvt > 3)
		apic_write(APIC_ESR, 0);
	u32 accept_status = apic_read(APIC_ESR) & 0xef;
	pr_debug("NMI sent\n");
	if (send_status)
		pr_err("APIC never delivered???\n");
	if (accept_status)
		pr_err("APIC delivery error (%x)\n", accept_status);
	return static_cast<int>(send_status | accept_status);
}

static int wakeup_cpu0_via_nmi(int apicid, bool *registered)
{
	// Processor 0 parked in its play-dead loop leaves it on this NMI.
	if (!*registered) {
		INIT_LIST_HEAD(&wake_cpu0_action.list);
		__register_nmi_handler(NMI_LOCAL, &wake_cpu0_action);
		*registered = true;
	}
	enable_start_cpu0 = 1;
	return wakeup_cpu_via_nmi(apicid);
}

static int do_boot_cpu(int apicid, unsigned int cpu, task_struct *idle, bool *cpu0_nmi_registered)
{
	unsigned long start_ip = real_mode_trampoline_start();

	idle->thread.sp = reinterpret_cast<unsigned long>(idle->stack) + THREAD_SIZE - SIZEOF_PTREGS;
	initial_gs = __per_cpu_offset[cpu];
	initial_code = reinterpret_cast<unsigned long>(start_secondary);
	initial_stack = idle->thread.sp;
	init_espfix_ap(static_cast<int>(cpu));

	announce_cpu(cpu, apicid);

	smpboot_setup_warm_reset_vector(start_ip);
	clear_esr(apic_maxlvt());

	clear_mask_bit(&cpu_initialized_mask, cpu);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);

	int boot_error;
	if (apic->wakeup_secondary_cpu) {
		boot_error = apic->wakeup_secondary_cpu(apicid, start_ip);
	} else {
		preempt_disable();
		if (cpu == 0)
			boot_error = wakeup_cpu0_via_nmi(apicid, cpu0_nmi_registered);
		else
			boot_error = wakeup_secondary_cpu_via_init(apicid, start_ip);
		preempt_enable();
	}

	if (!boot_error) {
		// Ten seconds for the processor to reach its CPU set-up.
		u64 deadline = sched_clock() + 10ull * 1000 * 1000 * 1000;
		boot_error = -1;
		while (sched_clock() < deadline) {
			if (mask_bit(&cpu_initialized_mask, cpu)) {
				set_mask_bit(&cpu_callout_mask, cpu);
				boot_error = 0;
				break;
			}
			schedule();
		}
	}
	if (!boot_error) {
		while (!mask_bit(&cpu_callin_mask, cpu))
			schedule();
	}

	real_mode_trampoline_status_clear();
	smpboot_restore_warm_reset_vector();
	return boot_error;
}

int native_cpu_up(unsigned int cpu, task_struct *tidle)
{
	int apicid = cpu_present_to_apicid(cpu);
	pr_debug("++++++++++++++++++++=_---CPU UP  %u\n", cpu);

	if (apicid == BAD_APICID || !physid_isset(static_cast<unsigned int>(apicid)) ||
	    (apic->apic_id_valid && !apic->apic_id_valid(static_cast<u32>(apicid)))) {
		pr_err("%s: bad cpu %d\n", __func__, cpu);
		return -EINVAL;
	}
	if (mask_bit(&cpu_callin_mask, cpu)) {
		pr_debug("do_boot_cpu %d Already started\n", cpu);
		return -ENOSYS;
	}

	mtrr_save_state();
	int err = cpu_check_up_prepare(static_cast<int>(cpu));
	if (err && err != -EBUSY)
		return err;

	per_cpu(fpu_fpregs_owner_ctx, cpu) = nullptr;
	// The lock prefixes dropped while one processor ran come back first.
	alternatives_enable_smp();
	per_cpu(current_task, cpu) = tidle;

	bool cpu0_nmi_registered = false;
	err = do_boot_cpu(apicid, cpu, tidle, &cpu0_nmi_registered);
	if (err) {
		pr_err("do_boot_cpu failed(%d) to wakeup CPU#%u\n", err, cpu);
		err = -EIO;
	} else {
		unsigned long flags;
		local_irq_save(flags);
		check_tsc_sync_source(static_cast<int>(cpu));
		local_irq_restore(flags);
		while (!cpu_online(cpu)) {
			cpu_relax();
			touch_nmi_watchdog();
		}
	}
	if (cpu0_nmi_registered)
		unregister_nmi_handler(NMI_LOCAL, "wake_cpu0");
	return err;
}

// ---------------------------------------------------------------------
// The new processor.

DECLARE_PER_CPU(unsigned long, stack_canary);

static void smp_store_cpu_info(unsigned int id)
{
	cpuinfo_x86 *c = &per_cpu(cpu_info, id);
	// A processor brought up again keeps its record.
	if (!c->initialized)
		*c = boot_cpu_data;
	c->cpu_index = static_cast<u16>(id);
	identify_secondary_cpu(c);
	c->initialized = 1;
}

static void smp_callin(void)
{
	unsigned int cpu = static_cast<unsigned int>(smp_processor_id());
	int apicid = static_cast<int>(read_apic_id());
	(void)apicid;
	apic_ap_setup();
	smp_store_cpu_info(cpu);
	set_cpu_sibling_map(static_cast<int>(cpu));
	pr_debug("Stack at about %p\n", &cpu);
	per_cpu(cpu_info, cpu).loops_per_jiffy = calibrate_delay_secondary();
	__atomic_thread_fence(__ATOMIC_RELEASE);
	notify_cpu_starting(cpu);
	set_mask_bit(&cpu_callin_mask, cpu);
}

extern "C" __noreturn void start_secondary(void *)
{
	if (boot_cpu_has(X86_FEATURE_PCID)) {
		unsigned long cr4 = __read_cr4() | (1ul << 17);
		asm volatile("mov %0, %%cr4" ::"r"(cr4) : "memory");
	}
	load_idt(&idt_descr);
	cpu_init();
	x86_cpuinit.early_percpu_clock_init();
	// Stamp this processor's scheduler clock before it logs anything: its
	// record is still the one start-up left, and the log's time stamps
	// would step back to it.
	sched_clock_idle_wakeup_event();

	preempt_disable();
	smp_callin();
	enable_start_cpu0 = 0;
	check_tsc_sync_target();
	speculative_store_bypass_ht_init();

	unsigned int cpu = static_cast<unsigned int>(smp_processor_id());
	lock_vector_lock();
	set_mask_bit(&__cpu_online_mask, cpu);
	lapic_online();
	unlock_vector_lock();
	cpu_set_state_online(static_cast<int>(cpu));
	local_irq_enable();

	u64 tsc = rdtsc();
	unsigned long canary = (tsc + (tsc << 32)) & ~0xfful;
	current->stack_canary = canary;
	this_cpu_write(stack_canary, canary);

	x86_cpuinit.setup_percpu_clockev();
	__atomic_thread_fence(__ATOMIC_RELEASE);
	cpu_startup_entry(CPUHP_AP_ONLINE_IDLE);
}

// ---------------------------------------------------------------------
// Going offline.

void cpu_disable_common(void)
{
	int cpu = smp_processor_id();
	remove_siblinginfo(cpu);

	lock_vector_lock();
	clear_mask_bit(&__cpu_online_mask, static_cast<unsigned int>(cpu));
	clear_mask_bit(&cpu_callout_mask, static_cast<unsigned int>(cpu));
	clear_mask_bit(&cpu_callin_mask, static_cast<unsigned int>(cpu));
	clear_mask_bit(&cpu_initialized_mask, static_cast<unsigned int>(cpu));
	numa_remove_cpu(cpu);
	unlock_vector_lock();
	fixup_irqs();
	lapic_offline();
}

int native_cpu_disable(void)
{
	int ret = lapic_can_unplug_cpu();
	if (ret)
		return ret;
	clear_local_APIC();
	cpu_disable_common();
	return 0;
}

int common_cpu_die(unsigned int cpu)
{
	if (cpu_wait_death(cpu, 5)) {
		if (system_state == SYSTEM_RUNNING)
			pr_info("CPU %u is now offline\n", cpu);
		return 0;
	}
	pr_err("CPU %u didn't die...\n", cpu);
	return -1;
}

void native_cpu_die(unsigned int cpu) { common_cpu_die(cpu); }

void play_dead_common(void)
{
	idle_task_exit();
	cpu_report_death();
	local_irq_disable();
}

static void restart_cpu0_if_woken(void)
{
	if (smp_processor_id() == 0 && enable_start_cpu0)
		start_cpu0();
}

// Park in MWAIT on a line nobody writes: the deepest state the processor
// enumerates, entered without an interrupt to wake from.
static void mwait_play_dead(void)
{
	if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD)
		return;
	const cpuinfo_x86 *c = this_cpu_ptr(&cpu_info);
	if (!cpu_has(c, X86_FEATURE_MONITOR) || !cpu_has(c, X86_FEATURE_CLFLUSH))
		return;
	if (c->cpuid_level < 5)
		return;

	cpuid_regs r = cpuid(5);
	unsigned int eax = 0;
	if (r.ecx & 1) {
		unsigned int edx = r.edx >> 4;
		unsigned int highest_cstate = 0, highest_subcstate = 0;
		for (unsigned int i = 0; i < 7 && edx; i++, edx >>= 4) {
			if (edx & 0xf) {
				highest_cstate = i;
				highest_subcstate = edx & 0xf;
			}
		}
		eax = (highest_cstate << 4) | (highest_subcstate - 1);
	}

	void *mwait_ptr = &current->thread_info.flags;
	asm volatile("wbinvd" ::: "memory");
	for (;;) {
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		asm volatile("clflush (%0)" ::"r"(mwait_ptr) : "memory");
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		asm volatile("monitor" ::"a"(mwait_ptr), "c"(0), "d"(0));
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		asm volatile("mwait" ::"a"(eax), "c"(0));
		restart_cpu0_if_woken();
	}
}

__noreturn void hlt_play_dead(void)
{
	if (this_cpu_ptr(&cpu_info)->x86 >= 4)
		asm volatile("wbinvd" ::: "memory");
	for (;;) {
		native_halt();
		restart_cpu0_if_woken();
	}
}

void native_play_dead(void)
{
	play_dead_common();
	tboot_shutdown(5);
	mwait_play_dead();
	if (cpuidle_play_dead())
		hlt_play_dead();
}

// ---------------------------------------------------------------------
// Diagnostics.

void __inquire_remote_apic(int apicid)
{
	static const u32 regs[] = {APIC_ID >> 4, APIC_LVR >> 4, APIC_SPIV >> 4};
	static const char *const names[] = {"ID", "VERSION", "SPIV"};
	pr_info("Inquiring remote APIC 0x%x...\n", apicid);
	for (unsigned int i = 0; i < 3; i++) {
		pr_info("... APIC 0x%x %s: ", apicid, names[i]);
		if (apic->safe_wait_icr_idle())
			pr_cont("a previous APIC delivery may have failed\n");
		apic_icr_write(0x300 | regs[i], static_cast<u32>(apicid));
		u32 status;
		int timeout = 0;
		do {
			smp_udelay(100);
			status = apic_read(APIC_ICR) & (3u << 16);
		} while (status == (1u << 16) && timeout++ < 1000);
		if (status == (2u << 16))
			pr_cont("%08x\n", apic_read(APIC_RRR));
		else
			pr_cont("failed\n");
	}
}

// ---------------------------------------------------------------------
// The operations table and its entry points.

struct smp_ops smp_ops = {
	.smp_prepare_boot_cpu = native_smp_prepare_boot_cpu,
	.smp_prepare_cpus = native_smp_prepare_cpus,
	.smp_cpus_done = native_smp_cpus_done,
	.stop_other_cpus = native_stop_other_cpus,
	.crash_stop_other_cpus = nullptr,
	.smp_send_reschedule = native_smp_send_reschedule,
	.cpu_up = native_cpu_up,
	.cpu_disable = native_cpu_disable,
	.cpu_die = native_cpu_die,
	.play_dead = native_play_dead,
	.send_call_func_ipi = native_send_call_func_ipi,
	.send_call_func_single_ipi = native_send_call_func_single_ipi,
};

void smp_prepare_boot_cpu(void) { smp_ops.smp_prepare_boot_cpu(); }
void smp_prepare_cpus(unsigned int max_cpus) { smp_ops.smp_prepare_cpus(max_cpus); }
void smp_cpus_done(unsigned int max_cpus) { smp_ops.smp_cpus_done(max_cpus); }
int __cpu_up(unsigned int cpu, task_struct *tidle) { return smp_ops.cpu_up(cpu, tidle); }
int __cpu_disable(void) { return smp_ops.cpu_disable(); }
void __cpu_die(unsigned int cpu) { smp_ops.cpu_die(cpu); }
void play_dead(void) { smp_ops.play_dead(); }

extern int apic_intr_mode;

// The interrupt mode decides whether other processors can be used at all:
// without an I/O APIC or without a configuration they cannot be told apart.
smp_intr_mode smp_interrupt_mode(void)
{
	switch (apic_intr_mode) {
	case 0: // PIC only
	case 2: // virtual wire without configuration
		return SMP_MODE_NONE;
	case 4: // symmetric I/O without routing
		return SMP_MODE_NO_ROUTING;
	default:
		return SMP_MODE_FULL;
	}
}
