#pragma once
// Message-signalled interrupts over any hierarchical interrupt domain: the
// descriptors a device's vectors hang on, the domain description a bus
// layer plugs in, and the allocation of a device's vectors.
#include <asm/irq_vector_domain.h>
#include <asm/msi.h>
#include <korva/cpumask.h>
#include <korva/device.h>
#include <korva/irq.h>
#include <korva/list.h>

struct irq_domain;
struct fwnode_handle;

typedef irq_alloc_info msi_alloc_info_t;

struct msi_desc {
	list_head list;
	unsigned int irq;
	unsigned int nvec_used;
	device *dev;
	msi_msg msg;
	cpumask *affinity;
	union {
		struct {
			u32 masked;
			struct {
				u32 is_msix : 1;
				u32 multiple : 3;
				u32 multi_cap : 3;
				u32 maskbit : 1;
				u32 is_64 : 1;
				u16 entry_nr;
				unsigned int default_irq;
			} msi_attrib;
			union {
				u8 mask_pos;
				void *mask_base;
			};
		};
	};
};

#define for_each_msi_entry(desc, dev) list_for_each_entry(desc, &(dev)->msi_list, &msi_desc::list)

constexpr u32 MSI_FLAG_USE_DEF_DOM_OPS = 0x1;
constexpr u32 MSI_FLAG_USE_DEF_CHIP_OPS = 0x2;
constexpr u32 MSI_FLAG_MULTI_PCI_MSI = 0x4;
constexpr u32 MSI_FLAG_PCI_MSIX = 0x8;
constexpr u32 MSI_FLAG_ACTIVATE_EARLY = 0x10;
constexpr u32 MSI_FLAG_MUST_REACTIVATE = 0x20;
constexpr u32 MSI_FLAG_LEVEL_CAPABLE = 0x40;

struct msi_domain_info;
struct msi_domain_ops {
	unsigned long (*get_hwirq)(msi_domain_info *info, msi_alloc_info_t *arg);
	int (*msi_init)(irq_domain *domain, msi_domain_info *info, unsigned int virq, unsigned long hwirq,
			msi_alloc_info_t *arg);
	void (*msi_free)(irq_domain *domain, msi_domain_info *info, unsigned int virq);
	int (*msi_check)(irq_domain *domain, msi_domain_info *info, device *dev);
	int (*msi_prepare)(irq_domain *domain, device *dev, int nvec, msi_alloc_info_t *arg);
	void (*msi_finish)(msi_alloc_info_t *arg, int retval);
	void (*set_desc)(msi_alloc_info_t *arg, msi_desc *desc);
	int (*handle_error)(irq_domain *domain, msi_desc *desc, int error);
};

struct msi_domain_info {
	u32 flags;
	msi_domain_ops *ops;
	irq_chip *chip;
	void *chip_data;
	irq_flow_handler_t handler;
	void *handler_data;
	const char *handler_name;
	void *data;
};

msi_desc *alloc_msi_entry(device *dev, int nvec, const cpumask *affinity);
void free_msi_entry(msi_desc *entry);
void __get_cached_msi_msg(msi_desc *entry, msi_msg *msg);
void get_cached_msi_msg(unsigned int irq, msi_msg *msg);
inline msi_desc *irq_data_get_msi_desc(irq_data *d) { return d->common->msi_desc; }

irq_domain *msi_create_irq_domain(fwnode_handle *fwnode, msi_domain_info *info, irq_domain *parent);
int msi_domain_prepare_irqs(irq_domain *domain, device *dev, int nvec, msi_alloc_info_t *args);
int msi_domain_populate_irqs(irq_domain *domain, device *dev, int virq_base, int nvec, msi_alloc_info_t *args);
int msi_domain_alloc_irqs(irq_domain *domain, device *dev, int nvec);
void msi_domain_free_irqs(irq_domain *domain, device *dev);
int msi_domain_set_affinity(irq_data *data, const cpumask *mask, bool force);
msi_domain_info *msi_get_domain_info(irq_domain *domain);
int msi_domain_ops_init(irq_domain *domain, msi_domain_info *info, unsigned int virq, unsigned long hwirq,
			msi_alloc_info_t *arg);
