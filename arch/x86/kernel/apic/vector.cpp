// The x86 vector domain: the root of every interrupt hierarchy. It picks a
// CPU and a vector for each interrupt through the vector matrix, binds the
// vector in that CPU's vector table and moves interrupts between CPUs. An
// old vector stays bound until the first interrupt arrives on the new one;
// the new CPU then asks the old CPU to free it by the clean-up IPI.
#include <asm/apic.h>
#include <asm/hw_irq.h>
#include <asm/i8259.h>
#include <asm/irq_vector_domain.h>
#include <asm/irq_vectors.h>
#include <asm/mp_config.h>
#include <korva/bug.h>
#include <korva/errno.h>
#include <korva/interrupt.h>
#include <korva/irq_matrix.h>
#include <korva/irqdesc.h>
#include <korva/irqdomain.h>
#include <korva/nodemask.h>
#include <korva/printk.h>
#include <korva/sched.h>
#include <korva/slab.h>
#include <korva/smp.h>
#include <korva/spinlock.h>
#include <korva/string.h>

extern unsigned long system_vectors[];
void __irq_move_irq(irq_data *data);
int arch_early_ioapic_init(void);
void arch_init_msi_domain(irq_domain *parent);

irq_domain *x86_vector_domain;
irq_matrix *vector_matrix;
static DEFINE_RAW_SPINLOCK(vector_lock);
static cpumask vector_searchmask;
static DEFINE_PER_CPU(hlist_head, cleanup_list);

void lock_vector_lock(void) { raw_spin_lock(&vector_lock); }
void unlock_vector_lock(void) { raw_spin_unlock(&vector_lock); }

void init_irq_alloc_info(irq_alloc_info *info, const cpumask *mask)
{
	memset(info, 0, sizeof(*info));
	info->mask = mask;
}

void copy_irq_alloc_info(irq_alloc_info *dst, const irq_alloc_info *src)
{
	if (src)
		*dst = *src;
	else
		memset(dst, 0, sizeof(*dst));
}

apic_chip_data *apic_chip_data_of(irq_data *irqd)
{
	if (!irqd)
		return nullptr;
	while (irqd->parent_data)
		irqd = irqd->parent_data;
	return static_cast<apic_chip_data *>(irqd->chip_data);
}

struct irq_cfg *irqd_cfg(irq_data *irqd)
{
	apic_chip_data *apicd = apic_chip_data_of(irqd);
	return apicd ? &apicd->hw_irq_cfg : nullptr;
}

struct irq_cfg *irq_cfg(unsigned int irq) { return irqd_cfg(irq_get_irq_data(irq)); }

static void apic_update_irq_cfg(irq_data *irqd, unsigned int vector, unsigned int cpu)
{
	auto *apicd = static_cast<apic_chip_data *>(irqd->chip_data);
	apicd->hw_irq_cfg.vector = vector;
	apicd->hw_irq_cfg.dest_apicid = apic->calc_dest_apicid(cpu);
	irq_data_update_effective_affinity(irqd, cpumask_of(cpu));
}

static void apic_update_vector(irq_data *irqd, unsigned int newvec, unsigned int newcpu)
{
	auto *apicd = static_cast<apic_chip_data *>(irqd->chip_data);
	irq_desc *desc = irq_to_desc(irqd->irq);
	bool managed = irqd_affinity_is_managed(irqd);

	apicd->prev_vector = 0;
	if (apicd->vector && apicd->vector != MANAGED_IRQ_SHUTDOWN_VECTOR) {
		// A vector on a CPU that is gone can take no interrupt any more.
		if (cpu_online(apicd->cpu)) {
			apicd->move_in_progress = 1;
			apicd->prev_vector = apicd->vector;
			apicd->prev_cpu = apicd->cpu;
		} else {
			irq_matrix_free(vector_matrix, apicd->cpu, apicd->vector, managed);
		}
	}
	apicd->vector = newvec;
	apicd->cpu = newcpu;
	irq_desc *&slot = per_cpu(vector_irq, newcpu)[newvec];
	BUG_ON(slot && !IS_ERR_VALUE(reinterpret_cast<unsigned long>(slot)));
	slot = desc;
}

static void vector_assign_managed_shutdown(irq_data *irqd)
{
	unsigned int cpu = cpumask_first(cpu_online_mask);
	apic_update_irq_cfg(irqd, MANAGED_IRQ_SHUTDOWN_VECTOR, cpu);
}

static void reserve_irq_vector_locked(irq_data *irqd)
{
	auto *apicd = static_cast<apic_chip_data *>(irqd->chip_data);
	irq_matrix_reserve(vector_matrix);
	apicd->can_reserve = 1;
	apicd->has_reserved = 1;
	irqd_set(irqd, IRQD_CAN_RESERVE);
	vector_assign_managed_shutdown(irqd);
}

static int assign_vector_locked(irq_data *irqd, const cpumask *dest)
{
	auto *apicd = static_cast<apic_chip_data *>(irqd->chip_data);
	bool resvd = apicd->has_reserved;
	unsigned int vector = apicd->vector;
	unsigned int cpu = apicd->cpu;

	if (vector && cpu_online(cpu) && cpumask_test_cpu(cpu, dest))
		return 0;
	// A second move before the first settled would lose the old vector.
	if (apicd->move_in_progress || !hlist_unhashed(&apicd->clist))
		return -EBUSY;
	int v = irq_matrix_alloc(vector_matrix, dest, resvd, &cpu);
	if (v < 0)
		return v;
	apic_update_vector(irqd, static_cast<unsigned int>(v), cpu);
	apic_update_irq_cfg(irqd, static_cast<unsigned int>(v), cpu);
	return 0;
}

static int assign_irq_vector_any_locked(irq_data *irqd)
{
	const cpumask *affmsk = irq_data_get_affinity_mask(irqd);
	int node = static_cast<int>(irqd->common->node);
	bool has_node = node != NUMA_NO_NODE;
	if (has_node) {
		cpumask_and(&vector_searchmask, cpumask_of_node(node), affmsk);
		if (!assign_vector_locked(irqd, &vector_searchmask))
			return 0;
	}
	cpumask_and(&vector_searchmask, affmsk, cpu_online_mask);
	if (!assign_vector_locked(irqd, &vector_searchmask))
		return 0;
	if (has_node && !assign_vector_locked(irqd, cpumask_of_node(node)))
		return 0;
	return assign_vector_locked(irqd, cpu_online_mask);
}

static int assign_managed_vector(irq_data *irqd, const cpumask *dest)
{
	const cpumask *affmsk = irq_data_get_affinity_mask(irqd);
	auto *apicd = static_cast<apic_chip_data *>(irqd->chip_data);
	unsigned int cpu;

	cpumask_and(&vector_searchmask, dest, affmsk);
	if (apicd->vector && cpumask_test_cpu(apicd->cpu, &vector_searchmask))
		return 0;
	int v = irq_matrix_alloc_managed(vector_matrix, &vector_searchmask, &cpu);
	if (v < 0)
		return v;
	apic_update_vector(irqd, static_cast<unsigned int>(v), cpu);
	apic_update_irq_cfg(irqd, static_cast<unsigned int>(v), cpu);
	return 0;
}

static void clear_irq_vector(irq_data *irqd)
{
	auto *apicd = static_cast<apic_chip_data *>(irqd->chip_data);
	bool managed = irqd_affinity_is_managed(irqd);
	unsigned int vector = apicd->vector;
	if (!vector)
		return;
	per_cpu(vector_irq, apicd->cpu)[vector] = VECTOR_SHUTDOWN;
	irq_matrix_free(vector_matrix, apicd->cpu, vector, managed);
	apicd->vector = 0;

	vector = apicd->prev_vector;
	if (!vector)
		return;
	per_cpu(vector_irq, apicd->prev_cpu)[vector] = VECTOR_SHUTDOWN;
	irq_matrix_free(vector_matrix, apicd->prev_cpu, vector, managed);
	apicd->prev_vector = 0;
	apicd->move_in_progress = 0;
	hlist_del_init(&apicd->clist);
}

static void x86_vector_deactivate(irq_domain *, irq_data *irqd)
{
	auto *apicd = static_cast<apic_chip_data *>(irqd->chip_data);
	if (!apicd->is_managed && !apicd->can_reserve)
		return;
	if (apicd->has_reserved)
		return;
	unsigned long flags;
	raw_spin_lock_irqsave(&vector_lock, flags);
	clear_irq_vector(irqd);
	if (apicd->can_reserve)
		reserve_irq_vector_locked(irqd);
	else
		vector_assign_managed_shutdown(irqd);
	raw_spin_unlock_irqrestore(&vector_lock, flags);
}

static int activate_reserved(irq_data *irqd)
{
	auto *apicd = static_cast<apic_chip_data *>(irqd->chip_data);
	int ret = assign_irq_vector_any_locked(irqd);
	if (!ret) {
		apicd->has_reserved = 0;
		// The core may have taken reservation away (a non-maskable MSI).
		if (!irqd_test(irqd, IRQD_CAN_RESERVE))
			apicd->can_reserve = 0;
	}
	cpumask tmp;
	cpumask_and(&tmp, irq_data_get_effective_affinity_mask(irqd), irq_data_get_affinity_mask(irqd));
	if (!cpumask_equal(&tmp, irq_data_get_effective_affinity_mask(irqd)))
		pr_warn("irq %u: Affinity broken due to vector space exhaustion.\n", irqd->irq);
	return ret;
}

static int activate_managed(irq_data *irqd)
{
	cpumask_and(&vector_searchmask, irq_data_get_affinity_mask(irqd), cpu_online_mask);
	if (WARN_ON_ONCE(cpumask_empty(&vector_searchmask))) {
		pr_err("Managed startup for irq %u, but no CPU\n", irqd->irq);
		return -EINVAL;
	}
	int ret = assign_managed_vector(irqd, &vector_searchmask);
	if (WARN_ON_ONCE(ret < 0))
		pr_err("Managed startup irq %u, no vector available\n", irqd->irq);
	return ret;
}

static int x86_vector_activate(irq_domain *, irq_data *irqd, bool reserve)
{
	auto *apicd = static_cast<apic_chip_data *>(irqd->chip_data);
	int ret = 0;
	unsigned long flags;
	raw_spin_lock_irqsave(&vector_lock, flags);
	if (!apicd->can_reserve && !apicd->is_managed)
		(void)assign_irq_vector_any_locked(irqd);
	else if (reserve || irqd_test(irqd, IRQD_MANAGED_SHUTDOWN))
		vector_assign_managed_shutdown(irqd);
	else if (apicd->is_managed)
		ret = activate_managed(irqd);
	else if (apicd->has_reserved)
		ret = activate_reserved(irqd);
	raw_spin_unlock_irqrestore(&vector_lock, flags);
	return ret;
}

static void vector_free_reserved_and_managed(irq_data *irqd)
{
	auto *apicd = static_cast<apic_chip_data *>(irqd->chip_data);
	if (apicd->has_reserved)
		irq_matrix_remove_reserved(vector_matrix);
	if (apicd->is_managed)
		irq_matrix_remove_managed(vector_matrix, irq_data_get_affinity_mask(irqd));
}

static void x86_vector_free_irqs(irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		irq_data *irqd = irq_domain_get_irq_data(x86_vector_domain ? x86_vector_domain : domain, virq + i);
		if (!irqd || !irqd->chip_data)
			continue;
		auto *apicd = static_cast<apic_chip_data *>(irqd->chip_data);
		unsigned long flags;
		raw_spin_lock_irqsave(&vector_lock, flags);
		clear_irq_vector(irqd);
		vector_free_reserved_and_managed(irqd);
		irq_domain_reset_irq_data(irqd);
		raw_spin_unlock_irqrestore(&vector_lock, flags);
		kfree(apicd);
	}
}

static int apic_set_affinity(irq_data *irqd, const cpumask *dest, bool force);
static int apic_retrigger_irq(irq_data *irqd);

irq_chip lapic_controller = {
	.name = "APIC",
	.irq_ack = apic_ack_edge,
	.irq_set_affinity = apic_set_affinity,
	.irq_retrigger = apic_retrigger_irq,
};

static int x86_vector_alloc_irqs(irq_domain *domain, unsigned int virq, unsigned int nr_irqs, void *arg)
{
	auto *info = static_cast<irq_alloc_info *>(arg);
	if (disable_apic)
		return -ENXIO;
	if ((info->flags & X86_IRQ_ALLOC_CONTIGUOUS_VECTORS) && nr_irqs > 1)
		return -ENOSYS;

	for (unsigned int i = 0; i < nr_irqs; i++) {
		unsigned int v = virq + i;
		irq_data *irqd = irq_domain_get_irq_data(domain, v);
		BUG_ON(!irqd);
		WARN_ON_ONCE(irqd->chip_data);
		auto *apicd = static_cast<apic_chip_data *>(
			kzalloc_node(sizeof(apic_chip_data), GFP_KERNEL, static_cast<int>(irqd->common->node)));
		if (!apicd) {
			x86_vector_free_irqs(domain, virq, i);
			return -ENOMEM;
		}
		apicd->irq = v;
		INIT_HLIST_NODE(&apicd->clist);
		irqd->chip = &lapic_controller;
		irqd->chip_data = apicd;
		irqd->hwirq = v;
		irqd_set(irqd, IRQD_SINGLE_TARGET | IRQD_AFFINITY_ON_ACTIVATE);

		int err = 0;
		unsigned long flags;
		raw_spin_lock_irqsave(&vector_lock, flags);
		if (info->flags & X86_IRQ_ALLOC_LEGACY) {
			apicd->vector = ISA_IRQ_VECTOR(v);
			apicd->cpu = 0;
			if (irqd_is_activated(irqd)) {
				// Already live on its legacy vector: only the destination is refreshed.
				apic_update_irq_cfg(irqd, apicd->vector, apicd->cpu);
				raw_spin_unlock_irqrestore(&vector_lock, flags);
				continue;
			}
			apicd->can_reserve = 1;
			irqd_set(irqd, IRQD_CAN_RESERVE);
			clear_irq_vector(irqd);
		}
		if (irqd_affinity_is_managed(irqd)) {
			apicd->is_managed = 1;
			err = irq_matrix_reserve_managed(vector_matrix, irq_data_get_affinity_mask(irqd));
		} else if (info->mask) {
			cpumask_and(&vector_searchmask, info->mask, cpu_online_mask);
			err = assign_vector_locked(irqd, &vector_searchmask);
		} else {
			reserve_irq_vector_locked(irqd);
		}
		raw_spin_unlock_irqrestore(&vector_lock, flags);
		if (err) {
			irqd->chip_data = nullptr;
			kfree(apicd);
			x86_vector_free_irqs(domain, virq, i);
			return err;
		}
	}
	return 0;
}

static const irq_domain_ops x86_vector_domain_ops = {
	.alloc = x86_vector_alloc_irqs,
	.free = x86_vector_free_irqs,
	.activate = x86_vector_activate,
	.deactivate = x86_vector_deactivate,
};

// Acknowledgement and moves.

static void __send_cleanup_vector(apic_chip_data *apicd)
{
	raw_spin_lock(&vector_lock);
	apicd->move_in_progress = 0;
	unsigned int cpu = apicd->prev_cpu;
	if (cpu_online(cpu)) {
		hlist_add_head(&apicd->clist, &per_cpu(cleanup_list, cpu));
		apic->send_IPI(static_cast<int>(cpu), IRQ_MOVE_CLEANUP_VECTOR);
	} else {
		apicd->prev_vector = 0;
	}
	raw_spin_unlock(&vector_lock);
}

void send_cleanup_vector(struct irq_cfg *cfg)
{
	auto *apicd = container_of(cfg, apic_chip_data, hw_irq_cfg);
	if (apicd->move_in_progress)
		__send_cleanup_vector(apicd);
}

static void __irq_complete_move(struct irq_cfg *cfg, unsigned int vector)
{
	auto *apicd = container_of(cfg, apic_chip_data, hw_irq_cfg);
	if (likely(!apicd->move_in_progress))
		return;
	if (vector == apicd->vector && apicd->cpu == static_cast<unsigned int>(smp_processor_id()))
		__send_cleanup_vector(apicd);
}

static unsigned int vector_of_this_interrupt(void)
{
	pt_regs *regs = get_irq_regs();
	return regs ? static_cast<unsigned int>(~regs->orig_ax) & 0xff : 0;
}

void irq_complete_move(struct irq_cfg *cfg) { __irq_complete_move(cfg, vector_of_this_interrupt()); }

void apic_ack_irq(irq_data *irqd)
{
	if (unlikely(irqd_test(irqd, IRQD_SETAFFINITY_PENDING)))
		__irq_move_irq(irqd);
	apic_eoi();
}

void apic_ack_edge(irq_data *irqd)
{
	struct irq_cfg *cfg = irqd_cfg(irqd);
	if (cfg)
		irq_complete_move(cfg);
	apic_ack_irq(irqd);
}

static int apic_set_affinity(irq_data *irqd, const cpumask *dest, bool)
{
	if (WARN_ON_ONCE(!irqd_is_activated(irqd)))
		return -EIO;
	raw_spin_lock(&vector_lock);
	cpumask_and(&vector_searchmask, dest, cpu_online_mask);
	int err = irqd_affinity_is_managed(irqd) ? assign_managed_vector(irqd, &vector_searchmask)
						 : assign_vector_locked(irqd, &vector_searchmask);
	raw_spin_unlock(&vector_lock);
	return err ? err : IRQ_SET_MASK_OK;
}

static int apic_retrigger_irq(irq_data *irqd)
{
	auto *apicd = static_cast<apic_chip_data *>(irqd->chip_data);
	unsigned long flags;
	raw_spin_lock_irqsave(&vector_lock, flags);
	apic->send_IPI(static_cast<int>(apicd->cpu), static_cast<int>(apicd->vector));
	raw_spin_unlock_irqrestore(&vector_lock, flags);
	return 1;
}

static void free_moved_vector(apic_chip_data *apicd)
{
	unsigned int vector = apicd->prev_vector;
	unsigned int cpu = apicd->prev_cpu;
	bool managed = apicd->is_managed;
	// Managed interrupts are never moved with a vector left behind.
	WARN_ON_ONCE(managed);
	irq_matrix_free(vector_matrix, cpu, vector, managed);
	per_cpu(vector_irq, cpu)[vector] = VECTOR_UNUSED;
	hlist_del_init(&apicd->clist);
	apicd->prev_vector = 0;
	apicd->move_in_progress = 0;
}

extern "C" void smp_irq_move_cleanup_interrupt(pt_regs *regs)
{
	pt_regs *old_regs = set_irq_regs(regs);
	irq_enter();
	apic_eoi();
	raw_spin_lock(&vector_lock);
	hlist_head *clhead = this_cpu_ptr(&cleanup_list);
	hlist_node *n = clhead->first;
	while (n) {
		hlist_node *next = n->next;
		apic_chip_data *apicd = container_of(n, apic_chip_data, clist);
		unsigned int irr_vector = apicd->prev_vector;
		u32 irr = apic->read(APIC_IRR + 0x10 * (irr_vector / 32));
		// The device's request on the old vector is delivered before the
		// lowest-priority clean-up vector comes round again.
		if (irr & (1u << (irr_vector % 32)))
			apic->send_IPI_self(IRQ_MOVE_CLEANUP_VECTOR);
		else
			free_moved_vector(apicd);
		n = next;
	}
	raw_spin_unlock(&vector_lock);
	irq_exit();
	set_irq_regs(old_regs);
}

void irq_force_complete_move(irq_desc *desc)
{
	if (!x86_vector_domain)
		return;
	irq_data *irqd = irq_domain_get_irq_data(x86_vector_domain, irq_desc_get_irq(desc));
	if (!irqd)
		return;
	raw_spin_lock(&vector_lock);
	auto *apicd = static_cast<apic_chip_data *>(irqd->chip_data);
	if (apicd && apicd->prev_vector) {
		if (apicd->move_in_progress)
			pr_warn("IRQ fixup: irq %d move in progress, old vector %d\n", irqd->irq,
				apicd->prev_vector);
		free_moved_vector(apicd);
	}
	raw_spin_unlock(&vector_lock);
}

// Start-up and CPU hot-plug.

__weak int arch_early_ioapic_init(void) { return 0; }

int arch_early_irq_init(void)
{
	fwnode_handle *fn = irq_domain_alloc_named_fwnode("VECTOR");
	BUG_ON(!fn);
	x86_vector_domain = irq_domain_create_tree(fn, &x86_vector_domain_ops, nullptr);
	BUG_ON(!x86_vector_domain);
	irq_set_default_host(x86_vector_domain);
	arch_init_msi_domain(x86_vector_domain);
	vector_matrix = irq_alloc_matrix(NR_VECTORS, FIRST_EXTERNAL_VECTOR, FIRST_SYSTEM_VECTOR);
	BUG_ON(!vector_matrix);
	return arch_early_ioapic_init();
}

void lapic_assign_legacy_vector(unsigned int irq, bool replace)
{
	irq_matrix_assign_system(vector_matrix, ISA_IRQ_VECTOR(irq), replace);
}

void lapic_assign_system_vectors(void)
{
	for (unsigned int v = 0; v < NR_VECTORS; v++)
		if (test_bit(v, system_vectors))
			irq_matrix_assign_system(vector_matrix, v, false);
	if (nr_legacy_irqs() > 1)
		lapic_assign_legacy_vector(PIC_CASCADE_IR, false);
	irq_matrix_online(vector_matrix);
	for (int i = 0; i < nr_legacy_irqs(); i++)
		if (i != PIC_CASCADE_IR)
			irq_matrix_assign(vector_matrix, ISA_IRQ_VECTOR(static_cast<unsigned int>(i)));
}

void lapic_update_legacy_vectors(void)
{
	if (nr_ioapics > 0)
		return;
	for (int i = 0; i < nr_legacy_irqs(); i++)
		if (i != PIC_CASCADE_IR)
			lapic_assign_legacy_vector(static_cast<unsigned int>(i), true);
}

void lapic_online(void)
{
	irq_matrix_online(vector_matrix);
	vector_irq_t &table = per_cpu(vector_irq, smp_processor_id());
	for (unsigned int v = 0; v < NR_VECTORS; v++)
		table[v] = VECTOR_UNUSED;
	for (int i = 0; i < nr_legacy_irqs(); i++)
		if (!(io_apic_irqs & (1ull << i)))
			table[ISA_IRQ_VECTOR(static_cast<unsigned int>(i))] = irq_to_desc(static_cast<unsigned int>(i));
}

void lapic_offline(void)
{
	lock_vector_lock();
	irq_matrix_offline(vector_matrix);
	unlock_vector_lock();
}

int lapic_can_unplug_cpu(void)
{
	unsigned int cpu = static_cast<unsigned int>(smp_processor_id());
	int ret = 0;
	raw_spin_lock(&vector_lock);
	unsigned int tomove = irq_matrix_allocated(vector_matrix);
	unsigned int avl = irq_matrix_available(vector_matrix, true);
	if (avl < tomove) {
		pr_warn("CPU %u has %u vectors, %u available. Cannot disable CPU\n", cpu, tomove, avl);
		ret = -ENOSPC;
	} else {
		unsigned int rsvd = irq_matrix_reserved(vector_matrix);
		if (avl < rsvd)
			pr_warn("Reserved vectors %u > available %u. IRQ request may fail\n", rsvd, avl);
	}
	raw_spin_unlock(&vector_lock);
	return ret;
}
