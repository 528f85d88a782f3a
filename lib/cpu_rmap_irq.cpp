// Interrupts as the objects of a processor reverse map: each interrupt's
// affinity notifier keeps its entry current.
#include <korva/cpu_rmap.h>
#include <korva/errno.h>
#include <korva/interrupt.h>
#include <korva/printk.h>
#include <korva/slab.h>

struct irq_glue {
	irq_affinity_notify notify;
	cpu_rmap *rmap;
	u16 index;
};

static void irq_cpu_rmap_notify(irq_affinity_notify *notify, const cpumask *mask)
{
	irq_glue *glue = container_of(notify, irq_glue, notify);
	int rc = cpu_rmap_update(glue->rmap, glue->index, mask);
	if (rc)
		pr_warn("irq_cpu_rmap_notify: update failed: %d\n", rc);
}

static void irq_cpu_rmap_release(kref *ref)
{
	irq_affinity_notify *notify = container_of(ref, irq_affinity_notify, kref);
	irq_glue *glue = container_of(notify, irq_glue, notify);
	cpu_rmap_put(glue->rmap);
	kfree(glue);
}

int irq_cpu_rmap_add(cpu_rmap *rmap, int irq)
{
	auto *glue = static_cast<irq_glue *>(kzalloc(sizeof(irq_glue), GFP_KERNEL));
	if (!glue)
		return -ENOMEM;
	glue->notify.notify = irq_cpu_rmap_notify;
	glue->notify.release = irq_cpu_rmap_release;
	glue->rmap = rmap;
	kref_get(&rmap->refcount);
	glue->index = static_cast<u16>(cpu_rmap_add(rmap, glue));
	int rc = irq_set_affinity_notifier(static_cast<unsigned int>(irq), &glue->notify);
	if (rc) {
		// The slot must not keep pointing at freed memory: the teardown
		// walks every slot.
		rmap->obj[glue->index] = nullptr;
		cpu_rmap_put(glue->rmap);
		kfree(glue);
	}
	return rc;
}

void free_irq_cpu_rmap(cpu_rmap *rmap)
{
	if (!rmap)
		return;
	for (u16 index = 0; index < rmap->used; index++) {
		auto *glue = static_cast<irq_glue *>(rmap->obj[index]);
		if (glue)
			irq_set_affinity_notifier(glue->notify.irq, nullptr);
	}
	cpu_rmap_put(rmap);
}
