#pragma once
// The root of every x86 interrupt-domain hierarchy: a CPU and a vector per
// interrupt, and the allocation argument child domains pass down to it.
#include <asm/irq_vectors.h>
#include <asm/msi.h>
#include <korva/cpumask.h>
#include <korva/irq.h>
#include <korva/list.h>

struct irq_domain;
struct irq_matrix;
struct irq_desc;
struct msi_desc;
struct pci_dev;

enum irq_alloc_type : int {
	X86_IRQ_ALLOC_TYPE_NONE = 0,
	X86_IRQ_ALLOC_TYPE_IOAPIC = 1,
	X86_IRQ_ALLOC_TYPE_HPET = 2,
	X86_IRQ_ALLOC_TYPE_MSI = 3,
	X86_IRQ_ALLOC_TYPE_MSIX = 4,
	X86_IRQ_ALLOC_TYPE_DMAR = 5,
	X86_IRQ_ALLOC_TYPE_UV = 6,
};

constexpr u32 X86_IRQ_ALLOC_CONTIGUOUS_VECTORS = 0x1;
constexpr u32 X86_IRQ_ALLOC_LEGACY = 0x2;

struct irq_alloc_info {
	irq_alloc_type type;
	u32 flags;
	const cpumask *mask;
	union {
		struct {
			int hpet_id;
			int hpet_index;
			void *hpet_data;
		};
		struct {
			pci_dev *msi_dev;
			unsigned long msi_hwirq;
		};
		struct {
			int ioapic_id;
			int ioapic_pin;
			int ioapic_node;
			u32 ioapic_trigger : 1;
			u32 ioapic_polarity : 1;
			u32 ioapic_valid : 1;
			void *ioapic_entry;
		};
		struct {
			int dmar_id;
			void *dmar_data;
		};
		msi_desc *desc;
	};
};

void init_irq_alloc_info(irq_alloc_info *info, const cpumask *mask);
void copy_irq_alloc_info(irq_alloc_info *dst, const irq_alloc_info *src);

struct apic_chip_data {
	irq_cfg hw_irq_cfg;
	unsigned int vector;
	unsigned int prev_vector;
	unsigned int cpu;
	unsigned int prev_cpu;
	unsigned int irq;
	hlist_node clist;
	unsigned int move_in_progress : 1, is_managed : 1, can_reserve : 1, has_reserved : 1;
};

extern irq_domain *x86_vector_domain;
extern irq_matrix *vector_matrix;

irq_cfg *irqd_cfg(irq_data *irq_data);
struct seq_buf;
// The debug report of the domain (irq_data null) or of one interrupt.
void x86_vector_debug_show(seq_buf *m, irq_domain *d, irq_data *irq_data, int ind);

void lock_vector_lock(void);
void unlock_vector_lock(void);
void lapic_online(void);
void lapic_offline(void);
int lapic_can_unplug_cpu(void);
void lapic_assign_system_vectors(void);
void lapic_assign_legacy_vector(unsigned int irq, bool replace);
void lapic_update_legacy_vectors(void);

void apic_ack_edge(irq_data *data);
void apic_ack_irq(irq_data *data);
void irq_force_complete_move(irq_desc *desc);
void irq_complete_move(irq_cfg *cfg);
void send_cleanup_vector(irq_cfg *cfg);

// Declared last: the function hides the type's plain name after it.
irq_cfg *irq_cfg(unsigned int irq);

// The record of an interrupt at the vector level, for tests and the dump.
apic_chip_data *apic_chip_data_of(irq_data *irqd);
