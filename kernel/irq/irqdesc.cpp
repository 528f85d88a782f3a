// Interrupt descriptors: allocation of numbers, lookup, counts, the default
// flow handler and the /sys/kernel/irq file contents.
#include "internals.h"
#include <korva/bitmap.h>
#include <korva/bug.h>
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/kernel.h>
#include <korva/printk.h>
#include <korva/radix-tree.h>
#include <korva/ratelimit.h>
#include <korva/slab.h>
#include <korva/smp.h>
#include <korva/sprintf.h>
#include <korva/string.h>

int nr_irqs = NR_IRQS;
static unsigned long allocated_irqs[BITS_TO_LONGS(IRQ_BITMAP_BITS)];
static RADIX_TREE(irq_desc_tree, GFP_KERNEL);
static DEFINE_MUTEX(sparse_irq_lock);
cpumask irq_default_affinity;

void irq_lock_sparse(void) { mutex_lock(&sparse_irq_lock); }
void irq_unlock_sparse(void) { mutex_unlock(&sparse_irq_lock); }

static int __init irq_affinity_setup(char *str)
{
	cpumask_clear(&irq_default_affinity);
	cpulist_parse(str, &irq_default_affinity);
	// The default mask must never lack a CPU that is on line at boot.
	cpumask_set_cpu(smp_processor_id(), &irq_default_affinity);
	return 1;
}
__setup("irqaffinity=", irq_affinity_setup);

irq_desc *irq_to_desc(unsigned int irq)
{
	return static_cast<irq_desc *>(radix_tree_lookup(&irq_desc_tree, irq));
}

static void desc_set_defaults(unsigned int irq, irq_desc *desc, int node, const cpumask *affinity,
			      module *owner)
{
	desc->irq_common_data.handler_data = nullptr;
	desc->irq_common_data.msi_desc = nullptr;
	desc->irq_data.common = &desc->irq_common_data;
	desc->irq_data.irq = irq;
	desc->irq_data.chip = &no_irq_chip;
	desc->irq_data.chip_data = nullptr;
	irq_settings_clr(desc, IRQF_MODIFY_MASK);
	irqd_set(&desc->irq_data, IRQD_IRQ_DISABLED | IRQD_IRQ_MASKED);
	desc->handle_irq = handle_bad_irq;
	desc->depth = 1;
	desc->irq_count = 0;
	desc->tot_count = 0;
	desc->irqs_unhandled = 0;
	desc->name = nullptr;
	desc->owner = owner;
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		desc->kstat_irqs[cpu] = 0;
	cpumask_copy(&desc->irq_common_data.affinity, affinity ? affinity : &irq_default_affinity);
	desc->irq_common_data.node = static_cast<unsigned int>(node);
	init_waitqueue_head(&desc->wait_for_threads);
}

static irq_desc *alloc_desc(unsigned int irq, int node, unsigned int flags, const cpumask *affinity,
			    module *owner)
{
	auto *desc = static_cast<irq_desc *>(kzalloc(sizeof(irq_desc), GFP_KERNEL));
	if (!desc)
		return nullptr;
	desc->kstat_irqs = static_cast<unsigned int *>(kcalloc(nr_cpu_ids, sizeof(unsigned int), GFP_KERNEL));
	if (!desc->kstat_irqs) {
		kfree(desc);
		return nullptr;
	}
	raw_spin_lock_init(&desc->lock);
	mutex_init(&desc->request_mutex);
	desc_set_defaults(irq, desc, node, affinity, owner);
	irqd_set(&desc->irq_data, flags);
	return desc;
}

static void free_desc_rcu(rcu_head *rhp)
{
	irq_desc *desc = container_of(rhp, irq_desc, rcu);
	kfree(desc->kstat_irqs);
	kfree(desc);
}

static void free_desc(unsigned int irq)
{
	irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return;
	kfree(desc->dev_name);
	desc->dev_name = nullptr;
	radix_tree_delete(&irq_desc_tree, irq);
	// Readers that found the descriptor before it left the tree may still
	// use it until the grace period ends.
	call_rcu(&desc->rcu, free_desc_rcu);
}

static int irq_expand_nr_irqs(unsigned int nr)
{
	if (nr > IRQ_BITMAP_BITS)
		return -ENOMEM;
	nr_irqs = static_cast<int>(nr);
	return 0;
}

__weak unsigned int arch_dynirq_lower_bound(unsigned int from) { return from; }

static int alloc_descs(unsigned int start, unsigned int cnt, int node, const cpumask *affinity,
		       module *owner)
{
	if (affinity) {
		for (unsigned int i = 0; i < cnt; i++)
			if (cpumask_empty(&affinity[i]))
				return -EINVAL;
	}
	for (unsigned int i = 0; i < cnt; i++) {
		const cpumask *mask = nullptr;
		unsigned int flags = 0;
		int n = node;
		if (affinity) {
			flags = IRQD_AFFINITY_MANAGED | IRQD_MANAGED_SHUTDOWN;
			mask = &affinity[i];
			n = 0; // every CPU is on node 0 until NUMA set-up exists
		}
		irq_desc *desc = alloc_desc(start + i, n, flags, mask, owner);
		if (!desc || radix_tree_insert(&irq_desc_tree, start + i, desc)) {
			if (desc) {
				kfree(desc->kstat_irqs);
				kfree(desc);
			}
			while (i-- > 0)
				free_desc(start + i);
			return -ENOMEM;
		}
	}
	bitmap_set(allocated_irqs, start, cnt);
	return static_cast<int>(start);
}

int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, module *owner,
		      const cpumask *affinity)
{
	if (!cnt)
		return -EINVAL;
	if (irq >= 0) {
		if (from > static_cast<unsigned int>(irq))
			return -EINVAL;
		from = static_cast<unsigned int>(irq);
	} else {
		from = arch_dynirq_lower_bound(from);
	}

	mutex_lock(&sparse_irq_lock);
	int ret;
	unsigned long start = bitmap_find_next_zero_area(allocated_irqs, IRQ_BITMAP_BITS, from, cnt, 0);
	if (irq >= 0 && start != static_cast<unsigned long>(irq)) {
		ret = -EEXIST;
	} else if (start + cnt > static_cast<unsigned long>(nr_irqs) &&
		   (ret = irq_expand_nr_irqs(static_cast<unsigned int>(start + cnt))) != 0) {
		// ret holds -ENOMEM: the range would end beyond the bitmap.
	} else {
		ret = alloc_descs(static_cast<unsigned int>(start), cnt, node, affinity, owner);
	}
	mutex_unlock(&sparse_irq_lock);
	return ret;
}

void irq_free_descs(unsigned int from, unsigned int cnt)
{
	if (from >= static_cast<unsigned int>(nr_irqs) || from + cnt > static_cast<unsigned int>(nr_irqs))
		return;
	mutex_lock(&sparse_irq_lock);
	for (unsigned int i = 0; i < cnt; i++)
		free_desc(from + i);
	bitmap_clear(allocated_irqs, from, cnt);
	mutex_unlock(&sparse_irq_lock);
}

unsigned int irq_get_next_irq(unsigned int offset)
{
	return static_cast<unsigned int>(find_next_bit(allocated_irqs, static_cast<unsigned long>(nr_irqs), offset));
}

irq_data *irq_get_irq_data(unsigned int irq)
{
	irq_desc *desc = irq_to_desc(irq);
	return desc ? &desc->irq_data : nullptr;
}

void *irq_get_chip_data(unsigned int irq)
{
	irq_data *d = irq_get_irq_data(irq);
	return d ? d->chip_data : nullptr;
}

irq_chip *irq_get_chip(unsigned int irq)
{
	irq_data *d = irq_get_irq_data(irq);
	return d ? d->chip : nullptr;
}

int generic_handle_irq(unsigned int irq)
{
	irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return -EINVAL;
	generic_handle_irq_desc(desc);
	return 0;
}

void chip_bus_lock(irq_desc *desc)
{
	if (desc->irq_data.chip->irq_bus_lock)
		desc->irq_data.chip->irq_bus_lock(&desc->irq_data);
}

void chip_bus_sync_unlock(irq_desc *desc)
{
	if (desc->irq_data.chip->irq_bus_sync_unlock)
		desc->irq_data.chip->irq_bus_sync_unlock(&desc->irq_data);
}

irq_desc *__irq_get_desc_lock(unsigned int irq, unsigned long *flags, bool bus, unsigned int check)
{
	irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return nullptr;
	if (check & 1) {
		bool want_percpu = check & 2;
		if (want_percpu != irq_settings_has(desc, IRQ_PER_CPU_DEVID))
			return nullptr;
	}
	if (bus)
		chip_bus_lock(desc);
	raw_spin_lock_irqsave(&desc->lock, *flags);
	return desc;
}

void __irq_put_desc_unlock(irq_desc *desc, unsigned long flags, bool bus)
{
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	if (bus)
		chip_bus_sync_unlock(desc);
}

irq_desc *irq_get_desc_lock(unsigned int irq, unsigned long *flags, unsigned int check)
{
	return __irq_get_desc_lock(irq, flags, false, check);
}
void irq_put_desc_unlock(irq_desc *desc, unsigned long flags) { __irq_put_desc_unlock(desc, flags, false); }
irq_desc *irq_get_desc_buslock(unsigned int irq, unsigned long *flags, unsigned int check)
{
	return __irq_get_desc_lock(irq, flags, true, check);
}
void irq_put_desc_busunlock(irq_desc *desc, unsigned long flags) { __irq_put_desc_unlock(desc, flags, true); }

int irq_set_chip(unsigned int irq, irq_chip *chip)
{
	unsigned long flags;
	irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
	if (!desc)
		return -EINVAL;
	desc->irq_data.chip = chip ? chip : &no_irq_chip;
	irq_put_desc_unlock(desc, flags);
	return 0;
}

int irq_set_handler_data(unsigned int irq, void *data)
{
	unsigned long flags;
	irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
	if (!desc)
		return -EINVAL;
	desc->irq_common_data.handler_data = data;
	irq_put_desc_unlock(desc, flags);
	return 0;
}

int irq_set_chip_data(unsigned int irq, void *data)
{
	unsigned long flags;
	irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
	if (!desc)
		return -EINVAL;
	desc->irq_data.chip_data = data;
	irq_put_desc_unlock(desc, flags);
	return 0;
}

// The MSI descriptor's own record keeps its first number; the MSI layer
// defines the type, so only this one field is reached through it.
void msi_desc_set_irq(msi_desc *entry, unsigned int irq);

int irq_set_msi_desc_off(unsigned int irq_base, unsigned int offset, msi_desc *entry)
{
	unsigned long flags;
	irq_desc *desc = irq_get_desc_lock(irq_base + offset, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
	if (!desc)
		return -EINVAL;
	desc->irq_common_data.msi_desc = entry;
	if (entry && !offset)
		msi_desc_set_irq(entry, irq_base);
	irq_put_desc_unlock(desc, flags);
	return 0;
}

int irq_set_msi_desc(unsigned int irq, msi_desc *entry) { return irq_set_msi_desc_off(irq, 0, entry); }

void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set)
{
	unsigned long flags;
	irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
	if (!desc)
		return;
	WARN_ON_ONCE(!desc->depth && (set & IRQ_NOAUTOEN));
	irq_settings_clr(desc, static_cast<unsigned int>(clr));
	irq_settings_set(desc, static_cast<unsigned int>(set));

	irq_data *d = &desc->irq_data;
	unsigned int trigger = irqd_get_trigger_type(d);
	irqd_clear(d, IRQD_NO_BALANCING | IRQD_PER_CPU | IRQD_TRIGGER_MASK | IRQD_LEVEL | IRQD_MOVE_PCNTXT);
	if (irq_settings_has(desc, IRQ_NO_BALANCING))
		irqd_set(d, IRQD_NO_BALANCING);
	if (irq_settings_has(desc, IRQ_PER_CPU))
		irqd_set(d, IRQD_PER_CPU);
	if (irq_settings_has(desc, IRQ_MOVE_PCNTXT))
		irqd_set(d, IRQD_MOVE_PCNTXT);
	if (irq_settings_has(desc, IRQ_LEVEL))
		irqd_set(d, IRQD_LEVEL);
	unsigned int tmp = irq_settings_get_trigger_mask(desc);
	irqd_set(d, tmp != IRQ_TYPE_NONE ? tmp : trigger);
	irq_put_desc_unlock(desc, flags);
}

int irq_set_percpu_devid_partition(unsigned int irq, const cpumask *affinity)
{
	irq_desc *desc = irq_to_desc(irq);
	if (!desc || desc->percpu_enabled)
		return -EINVAL;
	desc->percpu_enabled = static_cast<cpumask *>(kzalloc(sizeof(cpumask), GFP_KERNEL));
	if (!desc->percpu_enabled)
		return -ENOMEM;
	desc->percpu_affinity = affinity ? affinity : cpu_possible_mask;
	irq_modify_status(irq, 0, IRQ_NOAUTOEN | IRQ_PER_CPU | IRQ_NOTHREAD | IRQ_NOPROBE | IRQ_PER_CPU_DEVID);
	return 0;
}

int irq_set_percpu_devid(unsigned int irq) { return irq_set_percpu_devid_partition(irq, nullptr); }

int irq_get_percpu_devid_partition(unsigned int irq, cpumask *affinity)
{
	irq_desc *desc = irq_to_desc(irq);
	if (!desc || !desc->percpu_enabled)
		return -EINVAL;
	if (affinity)
		cpumask_copy(affinity, desc->percpu_affinity);
	return 0;
}

// INTERIM (docs/interim.md): the per-CPU system-wide interrupt total lives
// here until the scheduler's kernel statistics exist.
DEFINE_PER_CPU(unsigned long, kstat_irqs_sum);

void kstat_incr_irqs_this_cpu(irq_desc *desc)
{
	desc->kstat_irqs[smp_processor_id()]++;
	desc->tot_count++;
	this_cpu_inc(kstat_irqs_sum);
}

void __kstat_incr_irqs_this_cpu_percpu(irq_desc *desc)
{
	desc->kstat_irqs[smp_processor_id()]++;
	this_cpu_inc(kstat_irqs_sum);
}

void kstat_incr_irq_this_cpu(unsigned int irq)
{
	irq_desc *desc = irq_to_desc(irq);
	if (desc)
		kstat_incr_irqs_this_cpu(desc);
}

unsigned int kstat_irqs_cpu(unsigned int irq, int cpu)
{
	irq_desc *desc = irq_to_desc(irq);
	return desc && desc->kstat_irqs ? desc->kstat_irqs[cpu] : 0;
}

unsigned int kstat_irqs(unsigned int irq)
{
	irq_desc *desc = irq_to_desc(irq);
	if (!desc || !desc->kstat_irqs)
		return 0;
	if (!irq_settings_has(desc, IRQ_PER_CPU) && !irq_settings_has(desc, IRQ_PER_CPU_DEVID))
		return desc->tot_count;
	unsigned int sum = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		sum += desc->kstat_irqs[cpu];
	return sum;
}

unsigned int kstat_irqs_usr(unsigned int irq)
{
	rcu_read_lock();
	unsigned int sum = kstat_irqs(irq);
	rcu_read_unlock();
	return sum;
}

void print_irq_desc(unsigned int irq, irq_desc *desc)
{
	printk("irq %d, desc: %p, depth: %d, count: %d, unhandled: %d\n", irq, desc, desc->depth,
	       desc->irq_count, desc->irqs_unhandled);
	printk("->handle_irq():  %p, %pS\n", desc->handle_irq, desc->handle_irq);
	printk("->irq_data.chip(): %p, %pS\n", desc->irq_data.chip, desc->irq_data.chip);
	printk("->action(): %p\n", desc->action);
	if (desc->action)
		printk("->action->handler(): %p, %pS\n", desc->action->handler, desc->action->handler);
	static constexpr struct {
		bool internal;
		unsigned int bit;
		const char *name;
	} bits[] = {
		{false, IRQ_LEVEL, "IRQ_LEVEL"},       {false, IRQ_PER_CPU, "IRQ_PER_CPU"},
		{false, IRQ_NOPROBE, "IRQ_NOPROBE"},   {false, IRQ_NOREQUEST, "IRQ_NOREQUEST"},
		{false, IRQ_NOTHREAD, "IRQ_NOTHREAD"}, {false, IRQ_NOAUTOEN, "IRQ_NOAUTOEN"},
		{true, IRQS_AUTODETECT, "IRQS_AUTODETECT"}, {true, IRQS_REPLAY, "IRQS_REPLAY"},
		{true, IRQS_WAITING, "IRQS_WAITING"},  {true, IRQS_PENDING, "IRQS_PENDING"},
	};
	for (const auto &b : bits) {
		unsigned int word = b.internal ? istate(desc) : desc->status_use_accessors;
		if (word & b.bit)
			printk("%14s set\n", b.name);
	}
}

void handle_bad_irq(irq_desc *desc)
{
	static ratelimit_state bad_irq_rs = RATELIMIT_STATE_INIT(1250, 5);
	unsigned int irq = irq_desc_get_irq(desc);
	if (__ratelimit(&bad_irq_rs))
		print_irq_desc(irq, desc);
	kstat_incr_irqs_this_cpu(desc);
	ack_bad_irq(irq);
}

__weak int arch_probe_nr_irqs(void) { return 16; }
__weak int arch_early_irq_init(void) { return 0; }

int __init early_irq_init(void)
{
	int node = 0;
	if (cpumask_empty(&irq_default_affinity))
		bitmap_fill(irq_default_affinity.bits, NR_CPUS);

	int initcnt = arch_probe_nr_irqs();
	printk(KERN_INFO "NR_IRQS: %d, nr_irqs: %d, preallocated irqs: %d\n", NR_IRQS, nr_irqs, initcnt);
	if (WARN_ON(nr_irqs > static_cast<int>(IRQ_BITMAP_BITS)))
		nr_irqs = IRQ_BITMAP_BITS;
	if (WARN_ON(initcnt > static_cast<int>(IRQ_BITMAP_BITS)))
		initcnt = IRQ_BITMAP_BITS;
	if (initcnt > nr_irqs)
		nr_irqs = initcnt;

	for (int i = 0; i < initcnt; i++) {
		irq_desc *desc = alloc_desc(static_cast<unsigned int>(i), node, 0, nullptr, nullptr);
		if (!desc)
			panic("early_irq_init: no memory for descriptor %d", i);
		set_bit(static_cast<unsigned long>(i), allocated_irqs);
		radix_tree_insert(&irq_desc_tree, static_cast<unsigned long>(i), desc);
	}
	return arch_early_irq_init();
}

long irq_sysfs_show(irq_desc *desc, irq_sysfs_attr attr, char *buf)
{
	constexpr size_t PAGE = 4096;
	long ret = 0;
	if (attr == IRQ_ATTR_PER_CPU_COUNT) {
		const char *p = "";
		unsigned int cpu;
		for_each_possible_cpu(cpu) {
			ret += scnprintf(buf + ret, PAGE - static_cast<size_t>(ret), "%s%u", p, desc->kstat_irqs[cpu]);
			p = ",";
		}
		ret += scnprintf(buf + ret, PAGE - static_cast<size_t>(ret), "\n");
		return ret;
	}
	raw_spin_lock_irq(&desc->lock);
	irq_data *d = &desc->irq_data;
	switch (attr) {
	case IRQ_ATTR_CHIP_NAME:
		if (d->chip && d->chip->name)
			ret = scnprintf(buf, PAGE, "%s\n", d->chip->name);
		break;
	case IRQ_ATTR_HWIRQ:
		if (d->domain)
			ret = scnprintf(buf, PAGE, "%d\n", static_cast<int>(d->hwirq));
		break;
	case IRQ_ATTR_TYPE:
		ret = scnprintf(buf, PAGE, "%s\n", irqd_is_level_type(d) ? "level" : "edge");
		break;
	case IRQ_ATTR_WAKEUP:
		ret = scnprintf(buf, PAGE, "%s\n", irqd_test(d, IRQD_WAKEUP_STATE) ? "enabled" : "disabled");
		break;
	case IRQ_ATTR_NAME:
		if (desc->name)
			ret = scnprintf(buf, PAGE, "%s\n", desc->name);
		break;
	case IRQ_ATTR_ACTIONS: {
		const char *p = "";
		for (irqaction *a = desc->action; a; a = a->next) {
			ret += scnprintf(buf + ret, PAGE - static_cast<size_t>(ret), "%s%s", p, a->name);
			p = ",";
		}
		if (ret)
			ret += scnprintf(buf + ret, PAGE - static_cast<size_t>(ret), "\n");
		break;
	}
	default:
		break;
	}
	raw_spin_unlock_irq(&desc->lock);
	return ret;
}

__weak void ack_bad_irq(unsigned int irq) { printk(KERN_CRIT "unexpected IRQ trap at vector %02x\n", irq); }
__weak void msi_desc_set_irq(msi_desc *, unsigned int) {}
