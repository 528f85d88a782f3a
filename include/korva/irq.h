#pragma once
// Interrupt controllers and their view of one interrupt: the chip operations,
// the per-level data, the settings and state words, and the flow handlers.
#include <korva/atomic.h>
#include <korva/compiler.h>
#include <korva/cpumask.h>
#include <korva/types.h>

struct irq_desc;
struct irq_data;
struct irq_domain;
struct msi_desc;
struct msi_msg;
struct seq_file;
struct device;
struct module;
struct irqaction;

typedef void (*irq_flow_handler_t)(irq_desc *desc);

enum irqreturn : int {
	IRQ_NONE = 0,
	IRQ_HANDLED = 1,
	IRQ_WAKE_THREAD = 2,
};
typedef int irqreturn_t;
typedef irqreturn_t (*irq_handler_t)(int irq, void *dev_id);

constexpr unsigned int NR_IRQS = 524544;
// The allocation bitmap is larger than NR_IRQS so that nr_irqs can grow.
constexpr unsigned int IRQ_BITMAP_BITS = NR_IRQS + 8196;
static_assert(IRQ_BITMAP_BITS == 532740);
extern int nr_irqs;

// Trigger types and the settings word (status_use_accessors).
constexpr unsigned int IRQ_TYPE_NONE = 0x0;
constexpr unsigned int IRQ_TYPE_EDGE_RISING = 0x1;
constexpr unsigned int IRQ_TYPE_EDGE_FALLING = 0x2;
constexpr unsigned int IRQ_TYPE_EDGE_BOTH = 0x3;
constexpr unsigned int IRQ_TYPE_LEVEL_HIGH = 0x4;
constexpr unsigned int IRQ_TYPE_LEVEL_LOW = 0x8;
constexpr unsigned int IRQ_TYPE_LEVEL_MASK = 0xc;
constexpr unsigned int IRQ_TYPE_SENSE_MASK = 0xf;
constexpr unsigned int IRQ_TYPE_DEFAULT = 0xf;
constexpr unsigned int IRQ_TYPE_PROBE = 0x10;
constexpr unsigned int IRQ_LEVEL = 0x100;
constexpr unsigned int IRQ_PER_CPU = 0x200;
constexpr unsigned int IRQ_NOPROBE = 0x400;
constexpr unsigned int IRQ_NOREQUEST = 0x800;
constexpr unsigned int IRQ_NOAUTOEN = 0x1000;
constexpr unsigned int IRQ_NO_BALANCING = 0x2000;
constexpr unsigned int IRQ_MOVE_PCNTXT = 0x4000;
constexpr unsigned int IRQ_NESTED_THREAD = 0x8000;
constexpr unsigned int IRQ_NOTHREAD = 0x10000;
constexpr unsigned int IRQ_PER_CPU_DEVID = 0x20000;
constexpr unsigned int IRQ_IS_POLLED = 0x40000;
constexpr unsigned int IRQ_DISABLE_UNLAZY = 0x80000;
constexpr unsigned int IRQ_NO_SOFTIRQ_CALL = 0x100000;
constexpr unsigned int IRQF_MODIFY_MASK = 0x1fff0f;
static_assert((IRQ_TYPE_SENSE_MASK | IRQ_LEVEL | IRQ_PER_CPU | IRQ_NOPROBE | IRQ_NOREQUEST |
	       IRQ_NOAUTOEN | IRQ_NO_BALANCING | IRQ_MOVE_PCNTXT | IRQ_NESTED_THREAD | IRQ_NOTHREAD |
	       IRQ_PER_CPU_DEVID | IRQ_IS_POLLED | IRQ_DISABLE_UNLAZY | IRQ_NO_SOFTIRQ_CALL) ==
	      IRQF_MODIFY_MASK);

// State word (irq_common_data.state_use_accessors).
constexpr unsigned int IRQD_TRIGGER_MASK = 0xf;
constexpr unsigned int IRQD_SETAFFINITY_PENDING = 0x100;
constexpr unsigned int IRQD_ACTIVATED = 0x200;
constexpr unsigned int IRQD_NO_BALANCING = 0x400;
constexpr unsigned int IRQD_PER_CPU = 0x800;
constexpr unsigned int IRQD_AFFINITY_SET = 0x1000;
constexpr unsigned int IRQD_LEVEL = 0x2000;
constexpr unsigned int IRQD_WAKEUP_STATE = 0x4000;
constexpr unsigned int IRQD_MOVE_PCNTXT = 0x8000;
constexpr unsigned int IRQD_IRQ_DISABLED = 0x10000;
constexpr unsigned int IRQD_IRQ_MASKED = 0x20000;
constexpr unsigned int IRQD_IRQ_INPROGRESS = 0x40000;
constexpr unsigned int IRQD_WAKEUP_ARMED = 0x80000;
constexpr unsigned int IRQD_FORWARDED_TO_VCPU = 0x100000;
constexpr unsigned int IRQD_AFFINITY_MANAGED = 0x200000;
constexpr unsigned int IRQD_IRQ_STARTED = 0x400000;
constexpr unsigned int IRQD_MANAGED_SHUTDOWN = 0x800000;
constexpr unsigned int IRQD_SINGLE_TARGET = 0x1000000;
constexpr unsigned int IRQD_DEFAULT_TRIGGER_SET = 0x2000000;
constexpr unsigned int IRQD_CAN_RESERVE = 0x4000000;
constexpr unsigned int IRQD_MSI_NOMASK_QUIRK = 0x8000000;
constexpr unsigned int IRQD_AFFINITY_ON_ACTIVATE = 0x20000000;

// Internal state word (core_internal_state__do_not_mess_with_it).
constexpr unsigned int IRQS_AUTODETECT = 0x1;
constexpr unsigned int IRQS_SPURIOUS_DISABLED = 0x2;
constexpr unsigned int IRQS_POLL_INPROGRESS = 0x8;
constexpr unsigned int IRQS_ONESHOT = 0x20;
constexpr unsigned int IRQS_REPLAY = 0x40;
constexpr unsigned int IRQS_WAITING = 0x80;
constexpr unsigned int IRQS_PENDING = 0x200;
constexpr unsigned int IRQS_SUSPENDED = 0x800;
constexpr unsigned int IRQS_TIMINGS = 0x1000;

// irq_chip.flags
constexpr unsigned long IRQCHIP_SET_TYPE_MASKED = 0x1;
constexpr unsigned long IRQCHIP_EOI_IF_HANDLED = 0x2;
constexpr unsigned long IRQCHIP_MASK_ON_SUSPEND = 0x4;
constexpr unsigned long IRQCHIP_ONOFFLINE_ENABLED = 0x8;
constexpr unsigned long IRQCHIP_SKIP_SET_WAKE = 0x10;
constexpr unsigned long IRQCHIP_ONESHOT_SAFE = 0x20;
constexpr unsigned long IRQCHIP_EOI_THREADED = 0x40;
constexpr unsigned long IRQCHIP_SUPPORTS_LEVEL_MSI = 0x80;
constexpr unsigned long IRQCHIP_AFFINITY_PRE_STARTUP = 0x400;

enum irqchip_irq_state : int {
	IRQCHIP_STATE_PENDING = 0,
	IRQCHIP_STATE_ACTIVE = 1,
	IRQCHIP_STATE_MASKED = 2,
	IRQCHIP_STATE_LINE_LEVEL = 3,
};

// Results of irq_set_affinity and irq_set_type.
enum {
	IRQ_SET_MASK_OK = 0,
	IRQ_SET_MASK_OK_NOCOPY = 1,
	IRQ_SET_MASK_OK_DONE = 2,
};

enum {
	IRQ_STARTUP_NORMAL = 0,
	IRQ_STARTUP_MANAGED = 1,
	IRQ_STARTUP_ABORT = 2,
};

struct irq_common_data {
	unsigned int state_use_accessors;
	unsigned int node;
	void *handler_data;
	struct msi_desc *msi_desc;
	cpumask affinity;
	cpumask effective_affinity;
};

struct irq_chip;

struct irq_data {
	u32 mask;
	unsigned int irq;
	unsigned long hwirq;
	irq_common_data *common;
	irq_chip *chip;
	irq_domain *domain;
	irq_data *parent_data;
	void *chip_data;
};

struct irq_chip {
	device *parent_device;
	const char *name;
	unsigned int (*irq_startup)(irq_data *data);
	void (*irq_shutdown)(irq_data *data);
	void (*irq_enable)(irq_data *data);
	void (*irq_disable)(irq_data *data);
	void (*irq_ack)(irq_data *data);
	void (*irq_mask)(irq_data *data);
	void (*irq_mask_ack)(irq_data *data);
	void (*irq_unmask)(irq_data *data);
	void (*irq_eoi)(irq_data *data);
	int (*irq_set_affinity)(irq_data *data, const cpumask *dest, bool force);
	int (*irq_retrigger)(irq_data *data);
	int (*irq_set_type)(irq_data *data, unsigned int flow_type);
	int (*irq_set_wake)(irq_data *data, unsigned int on);
	void (*irq_bus_lock)(irq_data *data);
	void (*irq_bus_sync_unlock)(irq_data *data);
	void (*irq_cpu_online)(irq_data *data);
	void (*irq_cpu_offline)(irq_data *data);
	void (*irq_suspend)(irq_data *data);
	void (*irq_resume)(irq_data *data);
	void (*irq_pm_shutdown)(irq_data *data);
	void (*irq_calc_mask)(irq_data *data);
	void (*irq_print_chip)(irq_data *data, seq_file *p);
	int (*irq_request_resources)(irq_data *data);
	void (*irq_release_resources)(irq_data *data);
	void (*irq_compose_msi_msg)(irq_data *data, msi_msg *msg);
	void (*irq_write_msi_msg)(irq_data *data, msi_msg *msg);
	int (*irq_get_irqchip_state)(irq_data *data, irqchip_irq_state which, bool *state);
	int (*irq_set_irqchip_state)(irq_data *data, irqchip_irq_state which, bool state);
	int (*irq_set_vcpu_affinity)(irq_data *data, void *vcpu_info);
	void (*ipi_send_single)(irq_data *data, unsigned int cpu);
	void (*ipi_send_mask)(irq_data *data, const cpumask *dest);
	unsigned long flags;
};

extern irq_chip no_irq_chip;
extern irq_chip dummy_irq_chip;

// State-word accessors.
inline unsigned int irqd_state(const irq_data *d) { return d->common->state_use_accessors; }
inline bool irqd_test(const irq_data *d, unsigned int bits) { return irqd_state(d) & bits; }
inline void irqd_set(irq_data *d, unsigned int bits) { d->common->state_use_accessors |= bits; }
inline void irqd_clear(irq_data *d, unsigned int bits) { d->common->state_use_accessors &= ~bits; }
inline bool irqd_irq_disabled(const irq_data *d) { return irqd_test(d, IRQD_IRQ_DISABLED); }
inline bool irqd_irq_masked(const irq_data *d) { return irqd_test(d, IRQD_IRQ_MASKED); }
inline bool irqd_irq_inprogress(const irq_data *d) { return irqd_test(d, IRQD_IRQ_INPROGRESS); }
inline bool irqd_is_level_type(const irq_data *d) { return irqd_test(d, IRQD_LEVEL); }
inline bool irqd_is_started(const irq_data *d) { return irqd_test(d, IRQD_IRQ_STARTED); }
inline bool irqd_is_activated(const irq_data *d) { return irqd_test(d, IRQD_ACTIVATED); }
inline bool irqd_affinity_is_managed(const irq_data *d) { return irqd_test(d, IRQD_AFFINITY_MANAGED); }
inline bool irqd_can_move_in_process_context(const irq_data *d) { return irqd_test(d, IRQD_MOVE_PCNTXT); }
inline unsigned int irqd_get_trigger_type(const irq_data *d) { return irqd_state(d) & IRQD_TRIGGER_MASK; }
// Storing a trigger type records that one was programmed, so that later
// sharers are held to it.
inline void irqd_set_trigger_type(irq_data *d, unsigned int type)
{
	d->common->state_use_accessors =
		(irqd_state(d) & ~IRQD_TRIGGER_MASK) | (type & IRQD_TRIGGER_MASK) | IRQD_DEFAULT_TRIGGER_SET;
}
inline void *irq_data_get_irq_chip_data(irq_data *d) { return d->chip_data; }
inline cpumask *irq_data_get_affinity_mask(irq_data *d) { return &d->common->affinity; }
inline cpumask *irq_data_get_effective_affinity_mask(irq_data *d) { return &d->common->effective_affinity; }
inline void irq_data_update_effective_affinity(irq_data *d, const cpumask *m)
{
	cpumask_copy(&d->common->effective_affinity, m);
}
inline unsigned long irqd_to_hwirq(const irq_data *d) { return d->hwirq; }

// Descriptor field setters (0 or -EINVAL without a descriptor).
int irq_set_chip(unsigned int irq, irq_chip *chip);
int irq_set_handler_data(unsigned int irq, void *data);
int irq_set_chip_data(unsigned int irq, void *data);
int irq_set_msi_desc_off(unsigned int irq_base, unsigned int offset, msi_desc *entry);
int irq_set_msi_desc(unsigned int irq, msi_desc *entry);
void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set);
inline void irq_set_status_flags(unsigned int irq, unsigned long set) { irq_modify_status(irq, 0, set); }
inline void irq_clear_status_flags(unsigned int irq, unsigned long clr) { irq_modify_status(irq, clr, 0); }
inline void irq_set_noprobe(unsigned int irq) { irq_modify_status(irq, 0, IRQ_NOPROBE); }
int irq_set_percpu_devid_partition(unsigned int irq, const cpumask *affinity);
int irq_set_percpu_devid(unsigned int irq);
int irq_get_percpu_devid_partition(unsigned int irq, cpumask *affinity);
irq_data *irq_get_irq_data(unsigned int irq);
void *irq_get_chip_data(unsigned int irq);
irq_chip *irq_get_chip(unsigned int irq);

// Flow handlers.
void handle_level_irq(irq_desc *desc);
void handle_fasteoi_irq(irq_desc *desc);
void handle_edge_irq(irq_desc *desc);
void handle_simple_irq(irq_desc *desc);
void handle_untracked_irq(irq_desc *desc);
void handle_percpu_irq(irq_desc *desc);
void handle_percpu_devid_irq(irq_desc *desc);
void handle_bad_irq(irq_desc *desc);
void handle_nested_irq(unsigned int irq);

// Installation and type.
void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char *name);
inline void irq_set_handler(unsigned int irq, irq_flow_handler_t handle) { __irq_set_handler(irq, handle, 0, nullptr); }
void irq_set_chip_and_handler_name(unsigned int irq, irq_chip *chip, irq_flow_handler_t handle,
				   const char *name);
inline void irq_set_chip_and_handler(unsigned int irq, irq_chip *chip, irq_flow_handler_t handle)
{
	irq_set_chip_and_handler_name(irq, chip, handle, nullptr);
}
void irq_set_chained_handler_and_data(unsigned int irq, irq_flow_handler_t handle, void *data);
int irq_set_irq_type(unsigned int irq, unsigned int type);

// Forwarding to the parent level.
void irq_chip_enable_parent(irq_data *data);
void irq_chip_disable_parent(irq_data *data);
void irq_chip_ack_parent(irq_data *data);
void irq_chip_mask_parent(irq_data *data);
void irq_chip_unmask_parent(irq_data *data);
void irq_chip_eoi_parent(irq_data *data);
int irq_chip_set_affinity_parent(irq_data *data, const cpumask *dest, bool force);
int irq_chip_set_type_parent(irq_data *data, unsigned int type);
int irq_chip_set_vcpu_affinity_parent(irq_data *data, void *vcpu_info);
int irq_chip_set_wake_parent(irq_data *data, unsigned int on);
int irq_chip_retrigger_hierarchy(irq_data *data);
int irq_chip_compose_msi_msg(irq_data *data, msi_msg *msg);
int irq_chip_pm_get(irq_data *data);
int irq_chip_pm_put(irq_data *data);
void irq_cpu_online(void);
void irq_cpu_offline(void);

// Affinity (interrupt control).
extern cpumask irq_default_affinity;
int irq_set_affinity_locked(irq_data *data, const cpumask *mask, bool force);
int irq_do_set_affinity(irq_data *data, const cpumask *mask, bool force);
int __irq_set_affinity(unsigned int irq, const cpumask *mask, bool force);
inline int irq_set_affinity(unsigned int irq, const cpumask *mask) { return __irq_set_affinity(irq, mask, false); }
inline int irq_force_affinity(unsigned int irq, const cpumask *mask) { return __irq_set_affinity(irq, mask, true); }
bool irq_can_set_affinity(unsigned int irq);
bool irq_can_set_affinity_usr(unsigned int irq);
int irq_set_affinity_hint(unsigned int irq, const cpumask *m);
int irq_set_irq_wake(unsigned int irq, unsigned int on);
inline int enable_irq_wake(unsigned int irq) { return irq_set_irq_wake(irq, 1); }
inline int disable_irq_wake(unsigned int irq) { return irq_set_irq_wake(irq, 0); }
int irq_get_irqchip_state(unsigned int irq, irqchip_irq_state which, bool *state);
int irq_set_irqchip_state(unsigned int irq, irqchip_irq_state which, bool val);
int irq_set_vcpu_affinity(unsigned int irq, void *vcpu_info);

// Allocation of numbers.
int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, module *owner,
		      const cpumask *affinity);
inline int irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node)
{
	return __irq_alloc_descs(irq, from, cnt, node, nullptr, nullptr);
}
inline int irq_alloc_desc_at(unsigned int at, int node) { return irq_alloc_descs(static_cast<int>(at), at, 1, node); }
inline int irq_alloc_desc(int node) { return irq_alloc_descs(-1, 0, 1, node); }
void irq_free_descs(unsigned int from, unsigned int cnt);
inline void irq_free_desc(unsigned int irq) { irq_free_descs(irq, 1); }
unsigned int irq_get_next_irq(unsigned int offset);
void irq_lock_sparse(void);
void irq_unlock_sparse(void);
int early_irq_init(void);

// Hooks of the architecture (weak defaults in the core).
int arch_probe_nr_irqs(void);
int arch_early_irq_init(void);
unsigned int arch_dynirq_lower_bound(unsigned int from);
void ack_bad_irq(unsigned int irq);

// CPU hot-plug and parked affinity changes.
void irq_migrate_all_off_this_cpu(void);
int irq_affinity_online_cpu(unsigned int cpu);
bool irq_fixup_move_pending(irq_desc *desc, bool force_clear);
void irq_move_masked_irq(irq_data *data);
void __irq_move_irq(irq_data *data);

#define for_each_active_irq(irq) \
	for ((irq) = irq_get_next_irq(0); (irq) < static_cast<unsigned int>(nr_irqs); (irq) = irq_get_next_irq((irq) + 1))
