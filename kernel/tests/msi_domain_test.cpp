// Generic MSI domains over a fake parent level that composes a message from
// the hardware number: descriptor bookkeeping, allocation failures part way
// through a device, early activation of every vector, unwinding of a failed
// per-vector set-up, affinity changes and populating.
#include <korva/cpumask.h>
#include <korva/errno.h>
#include <korva/irqdesc.h>
#include <korva/irqdomain.h>
#include <korva/ktest.h>
#include <korva/msi.h>
#include <korva/slab.h>
#include <korva/string.h>

namespace {

// Parent level: numbers every vector, composes address 0xfee00000 | hwirq.
int parent_allocs, parent_fail_at, parent_affinity_result;
int parent_alloc(irq_domain *d, unsigned int virq, unsigned int nr, void *)
{
	if (++parent_allocs == parent_fail_at)
		return -ENOSPC;
	for (unsigned int i = 0; i < nr; i++)
		irq_domain_set_hwirq_and_chip(d, virq + i, 0x100 + virq + i, nullptr, nullptr);
	return 0;
}
void parent_compose(irq_data *d, msi_msg *msg)
{
	msg->address_lo = 0xfee00000u | static_cast<u32>(d->hwirq);
	msg->data = static_cast<u32>(d->hwirq);
}
int parent_set_affinity(irq_data *, const cpumask *, bool) { return parent_affinity_result; }
irq_chip parent_chip = {
	.name = "fake-parent",
	.irq_set_affinity = parent_set_affinity,
	.irq_compose_msi_msg = parent_compose,
};
int parent_alloc_with_chip(irq_domain *d, unsigned int virq, unsigned int nr, void *arg)
{
	int ret = parent_alloc(d, virq, nr, arg);
	for (unsigned int i = 0; !ret && i < nr; i++)
		irq_domain_get_irq_data(d, virq + i)->chip = &parent_chip;
	return ret;
}
void parent_free(irq_domain *d, unsigned int virq, unsigned int nr) { irq_domain_free_irqs_common(d, virq, nr); }
const irq_domain_ops parent_ops = {.alloc = parent_alloc_with_chip, .free = parent_free};

// MSI level: the device "registers" are the last message per hwirq.
int writes;
msi_msg last[8];
void msi_write(irq_data *d, msi_msg *msg)
{
	writes++;
	last[d->hwirq % 8] = *msg;
}
void msi_mask(irq_data *) {}
irq_chip test_msi_chip = {.name = "TEST-MSI", .irq_mask = msi_mask, .irq_unmask = msi_mask, .irq_write_msi_msg = msi_write};

int next_hwirq, init_fail_at, inits, finish_result;
unsigned int freed[8], nfreed;
unsigned long get_hwirq(msi_domain_info *, msi_alloc_info_t *arg) { return arg->msi_hwirq; }
void set_desc(msi_alloc_info_t *arg, msi_desc *desc)
{
	arg->desc = desc;
	arg->msi_hwirq = static_cast<unsigned long>(next_hwirq);
	next_hwirq += static_cast<int>(desc->nvec_used);
}
int failing_init(irq_domain *d, msi_domain_info *info, unsigned int virq, unsigned long hwirq, msi_alloc_info_t *arg)
{
	if (++inits == init_fail_at)
		return -EIO;
	return msi_domain_ops_init(d, info, virq, hwirq, arg);
}
void note_free(irq_domain *, msi_domain_info *, unsigned int virq)
{
	if (nfreed < 8)
		freed[nfreed++] = virq;
}
void finish(msi_alloc_info_t *, int result) { finish_result = result; }

struct fixture {
	irq_domain *parent, *msi;
	msi_domain_ops ops;
	msi_domain_info info;
	device dev;

	explicit fixture(u32 flags, bool failing_msi_init = false)
	{
		parent_allocs = parent_fail_at = inits = init_fail_at = writes = 0;
		parent_affinity_result = IRQ_SET_MASK_OK;
		finish_result = 1;
		next_hwirq = 0;
		nfreed = 0;
		memset(last, 0, sizeof(last));
		parent = irq_domain_create_tree(nullptr, &parent_ops, nullptr);
		parent->flags |= IRQ_DOMAIN_FLAG_HIERARCHY;
		ops = {};
		ops.get_hwirq = get_hwirq;
		ops.set_desc = set_desc;
		ops.msi_finish = finish;
		ops.msi_free = note_free;
		if (failing_msi_init)
			ops.msi_init = failing_init;
		info = {};
		info.flags = flags | MSI_FLAG_USE_DEF_DOM_OPS | MSI_FLAG_USE_DEF_CHIP_OPS;
		info.ops = &ops;
		info.chip = &test_msi_chip;
		info.handler = handle_edge_irq;
		info.handler_name = "edge";
		msi = msi_create_irq_domain(nullptr, &info, parent);
		device_initialize_msi(&dev, "test-dev", -1);
	}
	msi_desc *add(int nvec)
	{
		msi_desc *d = alloc_msi_entry(&dev, nvec, nullptr);
		list_add_tail(&d->list, &dev.msi_list);
		return d;
	}
	~fixture()
	{
		msi_domain_free_irqs(msi, &dev);
		msi_desc *d, *t;
		list_for_each_entry_safe(d, t, &dev.msi_list, &msi_desc::list) {
			list_del(&d->list);
			free_msi_entry(d);
		}
		irq_domain_remove(msi);
		irq_domain_remove(parent);
	}
};

} // namespace

KTEST(msi_domain, descriptor_keeps_its_own_affinity_copy)
{
	device dev;
	device_initialize_msi(&dev, "d", -1);
	cpumask masks[4];
	for (unsigned int i = 0; i < 4; i++) {
		cpumask_clear(&masks[i]);
		cpumask_set_cpu(i, &masks[i]);
	}
	msi_desc *d = alloc_msi_entry(&dev, 4, masks);
	KASSERT_TRUE(d != nullptr);
	KEXPECT_EQ(d->nvec_used, 4u);
	KEXPECT_TRUE(d->dev == &dev);
	KEXPECT_EQ(d->irq, 0u);
	KEXPECT_TRUE(list_empty(&d->list));
	KASSERT_TRUE(d->affinity != nullptr && d->affinity != masks);
	cpumask_clear(&masks[3]);
	KEXPECT_TRUE(cpumask_test_cpu(3, &d->affinity[3]));
	free_msi_entry(d);
	d = alloc_msi_entry(&dev, 1, nullptr);
	KEXPECT_TRUE(d->affinity == nullptr);
	free_msi_entry(d);
}

KTEST(msi_domain, creation_completes_ops_and_names_the_domain)
{
	fixture f(0);
	KASSERT_TRUE(f.msi != nullptr);
	KEXPECT_TRUE(f.ops.msi_init == msi_domain_ops_init);
	KEXPECT_TRUE(f.ops.msi_check != nullptr);
	KEXPECT_TRUE(test_msi_chip.irq_set_affinity == msi_domain_set_affinity);
	KEXPECT_TRUE(f.msi->flags & IRQ_DOMAIN_FLAG_MSI);
	KEXPECT_TRUE(f.msi->parent == f.parent);
	KEXPECT_TRUE(msi_get_domain_info(f.msi) == &f.info);
}

KTEST(msi_domain, failure_on_second_descriptor_keeps_the_first)
{
	fixture f(0);
	msi_desc *a = f.add(1);
	msi_desc *b = f.add(1);
	f.add(1);
	parent_fail_at = 2;
	KEXPECT_EQ(msi_domain_alloc_irqs(f.msi, &f.dev, 3), -ENOSPC);
	KEXPECT_EQ(finish_result, -ENOSPC);
	KEXPECT_NE(a->irq, 0u);
	KEXPECT_EQ(b->irq, 0u);
	KEXPECT_TRUE(irq_get_irq_data(a->irq)->common->msi_desc == a);
	unsigned int first = a->irq;
	msi_domain_free_irqs(f.msi, &f.dev);
	KEXPECT_EQ(a->irq, 0u);
	KEXPECT_TRUE(irq_to_desc(first) == nullptr);
}

KTEST(msi_domain, early_activation_writes_every_vector)
{
	fixture f(MSI_FLAG_ACTIVATE_EARLY);
	msi_desc *d = f.add(4);
	KASSERT_EQ(msi_domain_alloc_irqs(f.msi, &f.dev, 4), 0);
	KEXPECT_EQ(finish_result, 0);
	KEXPECT_EQ(writes, 4);
	for (unsigned int i = 0; i < 4; i++) {
		irq_data *top = irq_domain_get_irq_data(f.msi, d->irq + i);
		KEXPECT_TRUE(irqd_is_activated(top));
		KEXPECT_EQ(top->hwirq, i);
		KEXPECT_TRUE(top->common->msi_desc == d);
		// The message comes from the parent level's number for the vector.
		KEXPECT_EQ(last[i].address_lo, 0xfee00000u | (0x100 + d->irq + i));
	}
	// A second allocation for the same hardware numbers is refused.
	irq_alloc_info again = {};
	again.msi_hwirq = 2;
	KEXPECT_EQ(__irq_domain_alloc_irqs(f.msi, -1, 1, -1, &again, false, nullptr), -EEXIST);
	// Freeing deactivates: the device is left with an all-zero message.
	msi_domain_free_irqs(f.msi, &f.dev);
	KEXPECT_EQ(writes, 8);
	KEXPECT_EQ(last[3].address_lo, 0u);
	KEXPECT_EQ(d->irq, 0u);
}

KTEST(msi_domain, failed_vector_setup_unwinds_backwards)
{
	fixture f(0, true);
	f.add(4);
	init_fail_at = 3;
	KEXPECT_EQ(msi_domain_alloc_irqs(f.msi, &f.dev, 4), -ENOSPC);
	// msi_free ran for the two vectors set up, the second before the first.
	KASSERT_EQ(nfreed, 2u);
	KEXPECT_EQ(freed[0], freed[1] + 1);
}

KTEST(msi_domain, affinity_rewrites_the_message_unless_the_parent_is_done)
{
	fixture f(MSI_FLAG_ACTIVATE_EARLY);
	msi_desc *d = f.add(1);
	KASSERT_EQ(msi_domain_alloc_irqs(f.msi, &f.dev, 1), 0);
	irq_data *top = irq_domain_get_irq_data(f.msi, d->irq);
	static const struct {
		int parent;
		int writes;
	} cases[] = {{IRQ_SET_MASK_OK, 1}, {IRQ_SET_MASK_OK_NOCOPY, 1}, {IRQ_SET_MASK_OK_DONE, 0}, {-EBUSY, 0}};
	for (const auto &c : cases) {
		parent_affinity_result = c.parent;
		int before = writes;
		KEXPECT_EQ(msi_domain_set_affinity(top, cpu_online_mask, false), c.parent);
		KEXPECT_EQ(writes - before, c.writes);
	}
}

KTEST(msi_domain, populate_refuses_multi_vector_descriptors)
{
	fixture f(0);
	msi_desc *d = f.add(2);
	d->irq = 100;
	irq_alloc_info arg = {};
	KEXPECT_EQ(msi_domain_populate_irqs(f.msi, &f.dev, 100, 2, &arg), -EINVAL);
	d->irq = 0;
}
