#pragma once
// Interrupt domains: one number space of hardware interrupt numbers per
// controller, the translation of firmware descriptions into them, and the
// reverse map to the kernel's interrupt numbers. Hierarchical domains stack
// (MSI or IO-APIC over the vector domain); each level of an interrupt has
// its own irq_data chained towards the root through parent_data.
#include <korva/irq.h>
#include <korva/list.h>
#include <korva/mutex.h>
#include <korva/radix-tree.h>

struct device_node;

struct fwnode_operations;
struct fwnode_handle {
	fwnode_handle *secondary;
	const fwnode_operations *ops;
};

enum irqchip_fwnode_type : unsigned int {
	IRQCHIP_FWNODE_REAL = 0,
	IRQCHIP_FWNODE_NAMED = 1,
	IRQCHIP_FWNODE_NAMED_ID = 2,
};

struct irqchip_fwid {
	fwnode_handle fwnode;
	unsigned int type;
	char *name;
	void *data;
};

extern const fwnode_operations irqchip_fwnode_ops;
inline bool is_fwnode_irqchip(const fwnode_handle *fwnode) { return fwnode && fwnode->ops == &irqchip_fwnode_ops; }

enum irq_domain_bus_token : int {
	DOMAIN_BUS_ANY = 0,
	DOMAIN_BUS_WIRED = 1,
	DOMAIN_BUS_PCI_MSI = 2,
	DOMAIN_BUS_PLATFORM_MSI = 3,
	DOMAIN_BUS_NEXUS = 4,
	DOMAIN_BUS_IPI = 5,
	DOMAIN_BUS_FSL_MC_MSI = 6,
};

constexpr unsigned int IRQ_DOMAIN_MAX_PARAMS = 16;
struct irq_fwspec {
	fwnode_handle *fwnode;
	int param_count;
	u32 param[IRQ_DOMAIN_MAX_PARAMS];
};

struct irq_domain;
struct seq_file;
struct irq_domain_ops {
	int (*match)(irq_domain *d, device_node *node, irq_domain_bus_token bus_token);
	int (*select)(irq_domain *d, irq_fwspec *fwspec, irq_domain_bus_token bus_token);
	int (*map)(irq_domain *d, unsigned int virq, unsigned long hw);
	void (*unmap)(irq_domain *d, unsigned int virq);
	int (*xlate)(irq_domain *d, device_node *node, const u32 *intspec, unsigned int intsize,
		     unsigned long *out_hwirq, unsigned int *out_type);
	int (*alloc)(irq_domain *d, unsigned int virq, unsigned int nr_irqs, void *arg);
	void (*free)(irq_domain *d, unsigned int virq, unsigned int nr_irqs);
	int (*activate)(irq_domain *d, irq_data *irqd, bool reserve);
	void (*deactivate)(irq_domain *d, irq_data *irqd);
	int (*translate)(irq_domain *d, irq_fwspec *fwspec, unsigned long *out_hwirq, unsigned int *out_type);
	void (*debug_show)(seq_file *m, irq_domain *d, irq_data *irqd, int ind);
};

constexpr u32 IRQ_DOMAIN_FLAG_HIERARCHY = 0x1;
constexpr u32 IRQ_DOMAIN_NAME_ALLOCATED = 0x2;
constexpr u32 IRQ_DOMAIN_FLAG_IPI_PER_CPU = 0x4;
constexpr u32 IRQ_DOMAIN_FLAG_IPI_SINGLE = 0x8;
constexpr u32 IRQ_DOMAIN_FLAG_MSI = 0x10;
constexpr u32 IRQ_DOMAIN_FLAG_MSI_REMAP = 0x20;
constexpr u32 IRQ_DOMAIN_MSI_NOMASK_QUIRK = 0x40;
constexpr u32 IRQ_DOMAIN_FLAG_NONCORE = 0x10000;

struct dentry;
struct irq_domain {
	list_head link;
	const char *name;
	const irq_domain_ops *ops;
	void *host_data;
	u32 flags;
	u32 mapcount;
	fwnode_handle *fwnode;
	irq_domain_bus_token bus_token;
	void *gc;
	irq_domain *parent;
	dentry *debugfs_file;
	unsigned long hwirq_max;
	u32 revmap_direct_max_irq;
	u32 revmap_size;
	radix_tree_root revmap_tree;
	mutex revmap_tree_mutex;
	u32 linear_revmap[];
};

extern irq_domain *irq_default_domain;
extern const irq_domain_ops irq_domain_simple_ops;

irq_domain *__irq_domain_add(fwnode_handle *fwnode, int size, unsigned long hwirq_max, int direct_max,
			     const irq_domain_ops *ops, void *host_data);
irq_domain *irq_domain_create_hierarchy(irq_domain *parent, unsigned int flags, unsigned int size,
					fwnode_handle *fwnode, const irq_domain_ops *ops, void *host_data);
irq_domain *irq_domain_add_simple(device_node *of_node, unsigned int size, unsigned int first_irq,
				  const irq_domain_ops *ops, void *host_data);
irq_domain *irq_domain_add_legacy(device_node *of_node, unsigned int size, unsigned int first_irq,
				  unsigned long first_hwirq, const irq_domain_ops *ops, void *host_data);
inline irq_domain *irq_domain_create_linear(fwnode_handle *fwnode, unsigned int size, const irq_domain_ops *ops,
					    void *host_data)
{
	return __irq_domain_add(fwnode, static_cast<int>(size), size, 0, ops, host_data);
}
inline irq_domain *irq_domain_create_tree(fwnode_handle *fwnode, const irq_domain_ops *ops, void *host_data)
{
	return __irq_domain_add(fwnode, 0, ~0ul, 0, ops, host_data);
}
void irq_domain_remove(irq_domain *domain);
fwnode_handle *__irq_domain_alloc_fwnode(unsigned int type, int id, const char *name, void *data);
inline fwnode_handle *irq_domain_alloc_named_fwnode(const char *name)
{
	return __irq_domain_alloc_fwnode(IRQCHIP_FWNODE_NAMED, 0, name, nullptr);
}
void irq_domain_free_fwnode(fwnode_handle *fwnode);
void irq_domain_update_bus_token(irq_domain *domain, irq_domain_bus_token bus_token);
void irq_set_default_host(irq_domain *domain);
irq_domain *irq_find_matching_fwspec(irq_fwspec *fwspec, irq_domain_bus_token bus_token);

int irq_domain_associate(irq_domain *domain, unsigned int irq, unsigned long hwirq);
void irq_domain_associate_many(irq_domain *domain, unsigned int irq_base, unsigned long hwirq_base, int count);
void irq_domain_disassociate(irq_domain *domain, unsigned int irq);
unsigned int irq_create_mapping(irq_domain *domain, unsigned long hwirq);
unsigned int irq_create_direct_mapping(irq_domain *domain);
int irq_create_strict_mappings(irq_domain *domain, unsigned int irq_base, unsigned long hwirq_base, int count);
void irq_dispose_mapping(unsigned int virq);
unsigned int irq_find_mapping(irq_domain *domain, unsigned long hwirq);
unsigned int irq_create_fwspec_mapping(irq_fwspec *fwspec);
int irq_domain_xlate_onecell(irq_domain *d, device_node *ctrlr, const u32 *intspec, unsigned int intsize,
			     unsigned long *out_hwirq, unsigned int *out_type);
int irq_domain_xlate_twocell(irq_domain *d, device_node *ctrlr, const u32 *intspec, unsigned int intsize,
			     unsigned long *out_hwirq, unsigned int *out_type);
int irq_domain_xlate_onetwocell(irq_domain *d, device_node *ctrlr, const u32 *intspec, unsigned int intsize,
				unsigned long *out_hwirq, unsigned int *out_type);

int __irq_domain_alloc_irqs(irq_domain *domain, int irq_base, unsigned int nr_irqs, int node, void *arg,
			    bool realloc, const cpumask *affinity);
inline int irq_domain_alloc_irqs(irq_domain *domain, unsigned int nr_irqs, int node, void *arg)
{
	return __irq_domain_alloc_irqs(domain, -1, nr_irqs, node, arg, false, nullptr);
}
void irq_domain_free_irqs(unsigned int virq, unsigned int nr_irqs);
int irq_domain_alloc_irqs_hierarchy(irq_domain *domain, unsigned int irq_base, unsigned int nr_irqs, void *arg);
int irq_domain_alloc_irqs_parent(irq_domain *domain, unsigned int irq_base, unsigned int nr_irqs, void *arg);
void irq_domain_free_irqs_parent(irq_domain *domain, unsigned int irq_base, unsigned int nr_irqs);
void irq_domain_free_irqs_common(irq_domain *domain, unsigned int virq, unsigned int nr_irqs);
void irq_domain_free_irqs_top(irq_domain *domain, unsigned int virq, unsigned int nr_irqs);
void irq_domain_reset_irq_data(irq_data *irq_data);
irq_data *irq_domain_get_irq_data(irq_domain *domain, unsigned int virq);
int irq_domain_set_hwirq_and_chip(irq_domain *domain, unsigned int virq, unsigned long hwirq, irq_chip *chip,
				  void *chip_data);
void irq_domain_set_info(irq_domain *domain, unsigned int virq, unsigned long hwirq, irq_chip *chip,
			 void *chip_data, irq_flow_handler_t handler, void *handler_data, const char *handler_name);
int irq_domain_activate_irq(irq_data *irq_data, bool reserve);
void irq_domain_deactivate_irq(irq_data *irq_data);
bool irq_domain_check_msi_remap(void);
bool irq_domain_hierarchical_is_msi_remap(irq_domain *domain);

inline bool irq_domain_is_hierarchy(const irq_domain *domain) { return domain->flags & IRQ_DOMAIN_FLAG_HIERARCHY; }
