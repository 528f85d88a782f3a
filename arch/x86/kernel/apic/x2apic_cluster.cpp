// The x2APIC cluster driver: logical destinations, where the logical ID of
// a CPU is its cluster (bits 16-31) and a one-hot member bit (bits 0-15).
// One ICR write reaches every wanted CPU of a cluster.
#include <asm/apic.h>
#include <korva/cpuhotplug.h>
#include <korva/errno.h>
#include <korva/irqflags.h>
#include <korva/nodemask.h>
#include <korva/percpu.h>
#include <korva/printk.h>
#include <korva/slab.h>
#include <korva/smp.h>

struct cluster_mask {
	u32 clusterid;
	int node;
	cpumask mask;
};

DEFINE_PER_CPU(u32, x86_cpu_to_logical_apicid);
static DEFINE_PER_CPU(cpumask, ipi_mask);
static DEFINE_PER_CPU(cluster_mask *, cluster_masks);
// One record made ready for the next CPU that opens a new cluster.
static cluster_mask *cluster_hotplug_mask;

static inline void x2apic_wrmsr_fence(void) { asm volatile("mfence; lfence" ::: "memory"); }

static u32 x2apic_cluster_icr_low(int vector)
{
	if (vector == 2)
		return APIC_DM_NMI | APIC_DEST_LOGICAL;
	return static_cast<u32>(vector) | APIC_DM_FIXED | APIC_DEST_LOGICAL;
}

static void x2apic_send_IPI(int cpu, int vector)
{
	u32 dest = per_cpu(x86_cpu_to_logical_apicid, static_cast<unsigned int>(cpu));
	x2apic_wrmsr_fence();
	native_x2apic_icr_write(x2apic_cluster_icr_low(vector), dest);
}

static void __x2apic_send_IPI_mask(const cpumask *mask, int vector, u32 which)
{
	unsigned int cpu, clustercpu;
	unsigned long flags;
	x2apic_wrmsr_fence();
	local_irq_save(flags);
	unsigned int self = static_cast<unsigned int>(smp_processor_id());
	cpumask *tmpmsk = &per_cpu(ipi_mask, self);
	cpumask_copy(tmpmsk, mask);
	if (which != APIC_DEST_ALLINC)
		cpumask_clear_cpu(self, tmpmsk);
	// The walk sees the clusters already served drop out of the copy.
	for_each_cpu(cpu, tmpmsk) {
		cluster_mask *cmsk = per_cpu(cluster_masks, cpu);
		if (!cmsk)
			continue;
		u32 dest = 0;
		for_each_cpu_and(clustercpu, tmpmsk, &cmsk->mask)
			dest |= per_cpu(x86_cpu_to_logical_apicid, clustercpu);
		if (!dest)
			continue;
		native_x2apic_icr_write(x2apic_cluster_icr_low(vector), dest);
		for_each_cpu(clustercpu, &cmsk->mask)
			cpumask_clear_cpu(clustercpu, tmpmsk);
	}
	local_irq_restore(flags);
}

static void x2apic_send_IPI_mask(const cpumask *mask, int vector)
{
	__x2apic_send_IPI_mask(mask, vector, APIC_DEST_ALLINC);
}
static void x2apic_send_IPI_mask_allbutself(const cpumask *mask, int vector)
{
	__x2apic_send_IPI_mask(mask, vector, APIC_DEST_ALLBUT);
}
static void x2apic_send_IPI_allbutself(int vector) { __x2apic_send_IPI_mask(cpu_online_mask, vector, APIC_DEST_ALLBUT); }
static void x2apic_send_IPI_all(int vector) { __x2apic_send_IPI_mask(cpu_online_mask, vector, APIC_DEST_ALLINC); }
static void x2apic_send_IPI_self(int vector) { apic->write(APIC_SELF_IPI, static_cast<u32>(vector)); }

static u32 x2apic_calc_apicid(unsigned int cpu) { return per_cpu(x86_cpu_to_logical_apicid, cpu); }

// The hardware derives the LDR from the x2APIC ID; each CPU records it and
// joins the record of its cluster, creating it from the spare if it is the
// first of its cluster.
void init_x2apic_ldr(void)
{
	unsigned int self = static_cast<unsigned int>(smp_processor_id());
	// Straight from the MSR: at the first call the driver may still be the
	// memory-mapped one that routing set-up is about to replace.
	u32 ldr = native_apic_msr_read(APIC_LDR);
	per_cpu(x86_cpu_to_logical_apicid, self) = ldr;
	cluster_mask *cmsk = per_cpu(cluster_masks, self);
	if (!cmsk) {
		unsigned int cpu;
		u32 cluster = ldr >> 16;
		for_each_online_cpu(cpu) {
			cluster_mask *m = per_cpu(cluster_masks, cpu);
			if (m && m->clusterid == cluster) {
				cmsk = m;
				break;
			}
		}
	}
	if (!cmsk) {
		cmsk = cluster_hotplug_mask;
		// The prepare step always leaves a spare; without one this CPU
		// only takes IPIs addressed to it alone.
		if (!cmsk)
			return;
		cmsk->clusterid = ldr >> 16;
		cluster_hotplug_mask = nullptr;
	}
	per_cpu(cluster_masks, self) = cmsk;
	cpumask_set_cpu(self, &cmsk->mask);
}

static int alloc_clustermask(unsigned int cpu, int node)
{
	if (per_cpu(cluster_masks, cpu))
		return 0;
	if (cluster_hotplug_mask) {
		if (cluster_hotplug_mask->node == node)
			return 0;
		kfree(cluster_hotplug_mask);
	}
	cluster_hotplug_mask = static_cast<cluster_mask *>(kzalloc_node(sizeof(cluster_mask), GFP_KERNEL, node));
	if (!cluster_hotplug_mask)
		return -ENOMEM;
	cluster_hotplug_mask->node = node;
	return 0;
}

int x2apic_prepare_cpu(unsigned int cpu)
{
	if (alloc_clustermask(cpu, cpu_to_node(static_cast<int>(cpu))) < 0)
		return -ENOMEM;
	cpumask_clear(&per_cpu(ipi_mask, cpu));
	return 0;
}

int x2apic_dead_cpu(unsigned int dead_cpu)
{
	cluster_mask *cmsk = per_cpu(cluster_masks, dead_cpu);
	if (cmsk)
		cpumask_clear_cpu(dead_cpu, &cmsk->mask);
	return 0;
}

static int x2apic_cluster_probe(void)
{
	if (!x2apic_mode)
		return 0;
	if (cpuhp_setup_state(CPUHP_X2APIC_PREPARE, "x86/x2apic:prepare", x2apic_prepare_cpu, x2apic_dead_cpu) < 0) {
		pr_err("Failed to register X2APIC_PREPARE\n");
		return 0;
	}
	init_x2apic_ldr();
	return 1;
}

static int x2apic_acpi_madt_oem_check(char *, char *) { return x2apic_enabled(); }

static void x2apic_eoi(u32, u32) { apic_msr_write_hook(APIC_BASE_MSR + (APIC_EOI >> 4), 0); }
static int x2apic_apic_id_registered(void) { return 1; }
static u32 x2apic_get_apic_id(unsigned long id) { return static_cast<u32>(id); }
static u32 x2apic_set_apic_id(unsigned int id) { return id; }
static int x2apic_phys_pkg_id(int initial_apicid, int index_msb) { return initial_apicid >> index_msb; }

struct apic apic_x2apic_cluster = {
	.eoi_write = x2apic_eoi,
	.native_eoi_write = nullptr,
	.write = native_apic_msr_write,
	.read = native_apic_msr_read,
	.wait_icr_idle = native_x2apic_wait_icr_idle,
	.safe_wait_icr_idle = native_safe_x2apic_wait_icr_idle,
	.send_IPI = x2apic_send_IPI,
	.send_IPI_mask = x2apic_send_IPI_mask,
	.send_IPI_mask_allbutself = x2apic_send_IPI_mask_allbutself,
	.send_IPI_allbutself = x2apic_send_IPI_allbutself,
	.send_IPI_all = x2apic_send_IPI_all,
	.send_IPI_self = x2apic_send_IPI_self,
	.dest_logical = APIC_DEST_LOGICAL,
	.disable_esr = 0,
	.irq_delivery_mode = 0,
	.irq_dest_mode = 1,
	.calc_dest_apicid = x2apic_calc_apicid,
	.icr_read = native_x2apic_icr_read,
	.icr_write = native_x2apic_icr_write,
	.probe = x2apic_cluster_probe,
	.acpi_madt_oem_check = x2apic_acpi_madt_oem_check,
	.apic_id_valid = x2apic_apic_id_valid,
	.apic_id_registered = x2apic_apic_id_registered,
	.check_apicid_used = nullptr,
	.init_apic_ldr = init_x2apic_ldr,
	.ioapic_phys_id_map = nullptr,
	.setup_apic_routing = nullptr,
	.cpu_present_to_apicid = default_cpu_present_to_apicid,
	.apicid_to_cpu_present = nullptr,
	.check_phys_apicid_present = default_check_phys_apicid_present,
	.phys_pkg_id = x2apic_phys_pkg_id,
	.get_apic_id = x2apic_get_apic_id,
	.set_apic_id = x2apic_set_apic_id,
	.wakeup_secondary_cpu = nullptr,
	.inquire_remote_apic = nullptr,
	.name = "cluster x2apic",
};
