#pragma once
// The interrupt descriptor: one per allocated interrupt number.
#include <asm/processor.h>
#include <korva/irq.h>
#include <korva/kernel.h>
#include <korva/mutex.h>
#include <korva/rcupdate.h>
#include <korva/spinlock.h>
#include <korva/wait.h>

struct irq_affinity_notify;
struct proc_dir_entry;
struct dentry;

struct irq_desc {
	struct irq_common_data irq_common_data;
	struct irq_data irq_data;
	// INTERIM (docs/interim.md): one counter per possible CPU in a plain
	// array until dynamic per-CPU allocation exists.
	unsigned int *kstat_irqs;
	irq_flow_handler_t handle_irq;
	irqaction *action;
	unsigned int status_use_accessors;
	unsigned int core_internal_state__do_not_mess_with_it;
	unsigned int depth;
	unsigned int wake_depth;
	unsigned int tot_count;
	unsigned int irq_count;
	unsigned long last_unhandled;
	unsigned int irqs_unhandled;
	atomic_t threads_handled;
	int threads_handled_last;
	u64 random_ip;
	raw_spinlock_t lock;
	cpumask *percpu_enabled;
	const cpumask *percpu_affinity;
	const cpumask *affinity_hint;
	irq_affinity_notify *affinity_notify;
	cpumask pending_mask;
	unsigned long threads_oneshot;
	atomic_t threads_active;
	wait_queue_head wait_for_threads;
	proc_dir_entry *dir;
	dentry *debugfs_file;
	const char *dev_name;
	rcu_head rcu;
	mutex request_mutex;
	int parent_irq;
	module *owner;
	const char *name;
};

irq_desc *irq_to_desc(unsigned int irq);
int generic_handle_irq(unsigned int irq);
inline irq_data *irq_desc_get_irq_data(irq_desc *desc) { return &desc->irq_data; }
inline irq_chip *irq_desc_get_chip(irq_desc *desc) { return desc->irq_data.chip; }
inline void *irq_desc_get_chip_data(irq_desc *desc) { return desc->irq_data.chip_data; }
inline void *irq_desc_get_handler_data(irq_desc *desc) { return desc->irq_common_data.handler_data; }
inline unsigned int irq_desc_get_irq(irq_desc *desc) { return desc->irq_data.irq; }
inline void generic_handle_irq_desc(irq_desc *desc) { desc->handle_irq(desc); }
inline irq_desc *irq_data_to_desc(irq_data *data)
{
	return container_of(data->common, irq_desc, irq_common_data);
}
inline bool irq_settings_is_level(const irq_desc *desc) { return desc->status_use_accessors & IRQ_LEVEL; }
inline bool irq_has_action(unsigned int irq)
{
	irq_desc *desc = irq_to_desc(irq);
	return desc && desc->action;
}

// Look up and lock in one step; check bit 0 asks for a check, bit 1 says a
// per-CPU-device interrupt is expected.
constexpr unsigned int IRQ_GET_DESC_CHECK_GLOBAL = 1;
constexpr unsigned int IRQ_GET_DESC_CHECK_PERCPU = 3;
irq_desc *__irq_get_desc_lock(unsigned int irq, unsigned long *flags, bool bus, unsigned int check);
void __irq_put_desc_unlock(irq_desc *desc, unsigned long flags, bool bus);

// Counts.
void kstat_incr_irq_this_cpu(unsigned int irq);
unsigned int kstat_irqs_cpu(unsigned int irq, int cpu);
unsigned int kstat_irqs(unsigned int irq);
unsigned int kstat_irqs_usr(unsigned int irq);

// Contents of the /sys/kernel/irq/N files, written into a page buffer.
enum irq_sysfs_attr : int {
	IRQ_ATTR_PER_CPU_COUNT,
	IRQ_ATTR_CHIP_NAME,
	IRQ_ATTR_HWIRQ,
	IRQ_ATTR_TYPE,
	IRQ_ATTR_WAKEUP,
	IRQ_ATTR_NAME,
	IRQ_ATTR_ACTIONS,
};
long irq_sysfs_show(irq_desc *desc, irq_sysfs_attr attr, char *buf);
