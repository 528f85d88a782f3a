// I/O APIC pins of the legacy interrupts: redirection entries, the
// "IO-APIC" controller, boot set-up and the proof that the timer ticks.
#include <asm/apic.h>
#include <asm/hardirq.h>
#include <asm/hw_irq.h>
#include <asm/i8259.h>
#include <asm/delay.h>
#include <asm/io.h>
#include <asm/cpufeature.h>
#include <asm/msr.h>
#include <asm/mp_config.h>
#include <asm/processor.h>
#include <asm/pgtable.h>
#include <asm/setup.h>
#include <korva/bitmap.h>
#include <korva/init.h>
#include <korva/interrupt.h>
#include <korva/irqdesc.h>
#include <korva/jiffies.h>
#include <korva/printk.h>
#include <korva/spinlock.h>
#include <korva/mutex.h>
#include <korva/irq_matrix.h>
#include <korva/irqdomain.h>
#include <korva/slab.h>
#include <korva/smp.h>
#include <korva/atomic.h>
#include <korva/errno.h>
#include <korva/bug.h>
#include <korva/nodemask.h>
#include <korva/kernel.h>
#include <korva/string.h>
#include <asm/irq_vector_domain.h>
#include "io_apic_pin.h"
#include <korva/ioport.h>
#include <korva/memblock.h>
#include <korva/sprintf.h>

static raw_spinlock_t ioapic_lock;
// PCI quirk switches, set off with the IO-APIC support itself.
int noioapicquirk;
int noioapicreroute;
int ioapic_initialized;
int no_timer_check;
static int disable_timer_pin_1;

constexpr u64 X2APIC_ENABLE = 1ull << 10;

unsigned char rtc_cmos_read(unsigned char addr);
void rtc_cmos_write(unsigned char val, unsigned char addr);

// Device registers are outside the direct map: each IO-APIC's window is
// mapped uncached on first use and kept.
static volatile u32 *ioapic_mapped[MAX_IO_APICS];
static u32 ioapic_mapped_phys[MAX_IO_APICS];

static volatile u32 *io_apic_base(int idx)
{
	u32 phys = ioapics[idx].mp_config.apicaddr;
	if (!ioapic_mapped[idx] || ioapic_mapped_phys[idx] != phys) {
		ioapic_mapped[idx] = static_cast<volatile u32 *>(ioremap_nocache(phys, 4096));
		ioapic_mapped_phys[idx] = phys;
	}
	return ioapic_mapped[idx];
}

static void io_apic_unmap(int idx)
{
	if (ioapic_mapped[idx])
		iounmap(const_cast<u32 *>(ioapic_mapped[idx]));
	ioapic_mapped[idx] = nullptr;
	ioapic_mapped_phys[idx] = 0;
}

static unsigned int native_io_apic_read(unsigned int apic, unsigned int reg)
{
	volatile u32 *b = io_apic_base(static_cast<int>(apic));
	b[0] = reg;
	return b[4];
}

void native_restore_boot_irq_mode(void);
x86_apic_ops_t x86_apic_ops = {
	.io_apic_read = native_io_apic_read,
	.restore = native_restore_boot_irq_mode,
};

static u32 io_apic_read(int apic, u32 reg) { return x86_apic_ops.io_apic_read(static_cast<unsigned int>(apic), reg); }

static void io_apic_write(int apic, u32 reg, u32 value)
{
	volatile u32 *b = io_apic_base(apic);
	b[0] = reg;
	b[4] = value;
}

// One mapped IO-APIC as the pin code sees it; callers hold ioapic_lock.
struct mapped_ioapic {
	int apic;
	u32 read(u32 reg) { return io_apic_read(apic, reg); }
	void write(u32 reg, u32 value) { io_apic_write(apic, reg, value); }
	void eoi(u32 vector) { io_apic_base(apic)[0x40 / 4] = vector; }
	int id() const { return ioapics[apic].mp_config.apicid; }
};

struct ioapic_lock_guard {
	unsigned long flags;
	ioapic_lock_guard() { raw_spin_lock_irqsave(&ioapic_lock, flags); }
	~ioapic_lock_guard() { raw_spin_unlock_irqrestore(&ioapic_lock, flags); }
	ioapic_lock_guard(const ioapic_lock_guard &) = delete;
	ioapic_lock_guard &operator=(const ioapic_lock_guard &) = delete;
};

static IO_APIC_route_entry ioapic_read_entry(int apic, int pin)
{
	mapped_ioapic w{apic};
	ioapic_lock_guard g;
	return __ioapic_read_entry(w, pin);
}

static void ioapic_write_entry(int apic, int pin, IO_APIC_route_entry e)
{
	mapped_ioapic w{apic};
	ioapic_lock_guard g;
	__ioapic_write_entry(w, pin, e);
}

static void ioapic_mask_entry(int apic, int pin)
{
	mapped_ioapic w{apic};
	ioapic_lock_guard g;
	__ioapic_mask_entry(w, pin);
}

static void clear_IO_APIC_pin(int apic, int pin)
{
	mapped_ioapic w{apic};
	__clear_IO_APIC_pin<ioapic_lock_guard>(w, pin);
}

// Also run before a restart, so no entry points at a local APIC going away.
void clear_IO_APIC(void)
{
	for (int a = 0; a < nr_ioapics; a++)
		for (int pin = 0; pin < ioapics[a].nr_registers; pin++)
			clear_IO_APIC_pin(a, pin);
}

// Every pin that raises one interrupt.
struct irq_pin_list {
	list_head list;
	int apic, pin;
};

// Per-interrupt data at the IO-APIC level of the hierarchy.
struct mp_chip_data {
	list_head irq_2_pin;
	IO_APIC_route_entry entry;
	int trigger, polarity;
	u32 count;
	bool isa_irq;
};

static irq_domain *ioapic_domains[MAX_IO_APICS];
static DEFINE_MUTEX(ioapic_mutex);
static int ioapic_dynirq_base;

constexpr unsigned int IOAPIC_MAP_ALLOC = 0x1;
constexpr unsigned int IOAPIC_MAP_CHECK = 0x2;

static bool mp_is_ioapic_chip(const irq_chip *chip);
extern irq_chip ioapic_chip;

#define for_each_irq_pin(entry, head) list_for_each_entry(entry, &(head), &irq_pin_list::list)

static int __add_pin_to_irq_node(mp_chip_data *data, int node, int apic, int pin)
{
	irq_pin_list *entry;
	for_each_irq_pin(entry, data->irq_2_pin)
		if (entry->apic == apic && entry->pin == pin)
			return 0;
	entry = static_cast<irq_pin_list *>(kzalloc_node(sizeof(*entry), GFP_ATOMIC, node));
	if (!entry) {
		pr_err("can not alloc irq_pin_list (%d,%d,%d)\n", node, apic, pin);
		return -ENOMEM;
	}
	entry->apic = apic;
	entry->pin = pin;
	list_add_tail(&entry->list, &data->irq_2_pin);
	return 0;
}

static void __remove_pin_from_irq(mp_chip_data *data, int apic, int pin)
{
	irq_pin_list *entry, *tmp;
	list_for_each_entry_safe(entry, tmp, &data->irq_2_pin, &irq_pin_list::list)
		if (entry->apic == apic && entry->pin == pin) {
			list_del(&entry->list);
			kfree(entry);
			return;
		}
}

static void add_pin_to_irq_node(mp_chip_data *data, int node, int apic, int pin)
{
	if (__add_pin_to_irq_node(data, node, apic, pin))
		panic("IO-APIC: failed to add irq-pin. Can not proceed\n");
}

// Only the low word carries the mask: masking rewrites just that word of
// every pin, and a masking change is read back so that the posted write
// has reached the IO-APIC before the caller goes on.
static void io_apic_modify_irq(mp_chip_data *data, u32 and_mask, u32 or_mask, bool sync)
{
	data->entry.w1 = (data->entry.w1 & and_mask) | or_mask;
	irq_pin_list *entry;
	for_each_irq_pin(entry, data->irq_2_pin) {
		io_apic_write(entry->apic, 0x10 + 2 * static_cast<u32>(entry->pin), data->entry.w1);
		if (sync)
			(void)io_apic_read(entry->apic, 0);
	}
}

static void mask_ioapic_irq(irq_data *irqd)
{
	auto *data = static_cast<mp_chip_data *>(irqd->chip_data);
	unsigned long flags;
	raw_spin_lock_irqsave(&ioapic_lock, flags);
	io_apic_modify_irq(data, ~0u, APIC_LVT_MASKED, true);
	raw_spin_unlock_irqrestore(&ioapic_lock, flags);
}

static void __unmask_ioapic(mp_chip_data *data) { io_apic_modify_irq(data, ~APIC_LVT_MASKED, 0, false); }

static void unmask_ioapic_irq(irq_data *irqd)
{
	auto *data = static_cast<mp_chip_data *>(irqd->chip_data);
	unsigned long flags;
	raw_spin_lock_irqsave(&ioapic_lock, flags);
	__unmask_ioapic(data);
	raw_spin_unlock_irqrestore(&ioapic_lock, flags);
}

static unsigned int startup_ioapic_irq(irq_data *irqd)
{
	unsigned int irq = irqd->irq;
	int was_pending = 0;
	unsigned long flags;
	raw_spin_lock_irqsave(&ioapic_lock, flags);
	if (irq < static_cast<unsigned int>(nr_legacy_irqs())) {
		legacy_pic->mask(irq);
		if (legacy_pic->irq_pending(irq))
			was_pending = 1;
	}
	__unmask_ioapic(static_cast<mp_chip_data *>(irqd->chip_data));
	raw_spin_unlock_irqrestore(&ioapic_lock, flags);
	return static_cast<unsigned int>(was_pending);
}

static void __eoi_ioapic_pin(int apic, int pin, unsigned int vector)
{
	mapped_ioapic w{apic};
	__eoi_ioapic_pin(w, pin, vector);
}

static void eoi_ioapic_pin(unsigned int vector, mp_chip_data *data)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&ioapic_lock, flags);
	irq_pin_list *entry;
	for_each_irq_pin(entry, data->irq_2_pin)
		__eoi_ioapic_pin(entry->apic, entry->pin, vector);
	raw_spin_unlock_irqrestore(&ioapic_lock, flags);
}

static bool io_apic_level_ack_pending(mp_chip_data *data)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&ioapic_lock, flags);
	irq_pin_list *entry;
	for_each_irq_pin(entry, data->irq_2_pin) {
		u32 reg = io_apic_read(entry->apic, 0x10 + 2 * static_cast<u32>(entry->pin));
		if (reg & (1u << 14)) {
			raw_spin_unlock_irqrestore(&ioapic_lock, flags);
			return true;
		}
	}
	raw_spin_unlock_irqrestore(&ioapic_lock, flags);
	return false;
}

static void ioapic_ack_level(irq_data *irqd)
{
	struct irq_cfg *cfg = irqd_cfg(irqd);
	auto *data = static_cast<mp_chip_data *>(irqd->chip_data);
	irq_complete_move(cfg);
	// A pending move of a level interrupt waits until remote IRR is clear:
	// moving it with IRR set would lose the EOI.
	bool masked = false;
	if (unlikely(irqd_test(irqd, IRQD_SETAFFINITY_PENDING))) {
		if (!irqd_irq_masked(irqd)) {
			mask_ioapic_irq(irqd);
			masked = true;
		}
	}
	unsigned int vector = cfg->vector;
	u32 tmr = apic_read(APIC_TMR + ((vector & ~0x1fu) >> 1));
	apic_eoi();
	// Delivered as edge: the local EOI is not broadcast to the IO-APIC.
	if (!(tmr & (1u << (vector & 0x1f)))) {
		__atomic_add_fetch(&irq_mis_count, 1, __ATOMIC_RELAXED);
		eoi_ioapic_pin(vector, data);
	}
	if (masked) {
		if (!io_apic_level_ack_pending(data))
			irq_move_masked_irq(irqd);
		if (!irqd_irq_masked(irqd))
			unmask_ioapic_irq(irqd);
	}
}

static void ioapic_configure_entry(irq_data *irqd)
{
	auto *data = static_cast<mp_chip_data *>(irqd->chip_data);
	if (irqd->chip == &ioapic_chip) {
		struct irq_cfg *cfg = irqd_cfg(irqd);
		data->entry.dest = cfg->dest_apicid & 0xff;
		data->entry.vector = cfg->vector & 0xff;
	}
	irq_pin_list *entry;
	for_each_irq_pin(entry, data->irq_2_pin) {
		io_apic_write(entry->apic, 0x11 + 2 * static_cast<u32>(entry->pin), data->entry.w2);
		io_apic_write(entry->apic, 0x10 + 2 * static_cast<u32>(entry->pin), data->entry.w1);
	}
}

static int ioapic_set_affinity(irq_data *irqd, const cpumask *mask, bool force)
{
	irq_data *parent = irqd->parent_data;
	int ret = parent->chip->irq_set_affinity(parent, mask, force);
	raw_spin_lock(&ioapic_lock);
	if (ret >= 0 && ret != IRQ_SET_MASK_OK_DONE)
		ioapic_configure_entry(irqd);
	raw_spin_unlock(&ioapic_lock);
	return ret;
}

static int ioapic_irq_get_chip_state(irq_data *irqd, irqchip_irq_state which, bool *state)
{
	if (which != IRQCHIP_STATE_ACTIVE)
		return -EINVAL;
	*state = false;
	auto *data = static_cast<mp_chip_data *>(irqd->chip_data);
	raw_spin_lock(&ioapic_lock);
	irq_pin_list *p;
	for_each_irq_pin(p, data->irq_2_pin) {
		IO_APIC_route_entry e;
		e.w1 = io_apic_read(p->apic, 0x10 + 2 * static_cast<u32>(p->pin));
		if (e.irr && e.trigger) {
			*state = true;
			break;
		}
	}
	raw_spin_unlock(&ioapic_lock);
	return 0;
}

irq_chip ioapic_chip = {
	.name = "IO-APIC",
	.irq_startup = startup_ioapic_irq,
	.irq_ack = irq_chip_ack_parent,
	.irq_mask = mask_ioapic_irq,
	.irq_unmask = unmask_ioapic_irq,
	.irq_eoi = ioapic_ack_level,
	.irq_set_affinity = ioapic_set_affinity,
	.irq_retrigger = irq_chip_retrigger_hierarchy,
	.irq_get_irqchip_state = ioapic_irq_get_chip_state,
	.flags = IRQCHIP_SKIP_SET_WAKE | IRQCHIP_AFFINITY_PRE_STARTUP,
};

static bool mp_is_ioapic_chip(const irq_chip *chip) { return chip == &ioapic_chip; }

// Interrupt sources and their attributes.

static int ioapic_slot_of(int apicid)
{
	for (int a = 0; a < nr_ioapics; a++)
		if (ioapics[a].mp_config.apicid == apicid)
			return a;
	return -1;
}

static bool source_is_isa(const mpc_intsrc &m) { return test_bit(m.srcbus, mp_bus_not_pci); }

static int find_irq_entry(int ioapic_idx, int pin, int type)
{
	for (int i = 0; i < mp_irq_entries; i++)
		if (mp_irqs[i].irqtype == type &&
		    (mp_irqs[i].dstapic == ioapics[ioapic_idx].mp_config.apicid || mp_irqs[i].dstapic == 0xff) &&
		    mp_irqs[i].dstirq == pin)
			return i;
	return -1;
}

static int irq_trigger(int idx)
{
	const mpc_intsrc &m = mp_irqs[idx];
	switch ((m.irqflag >> 2) & 3) {
	case 1:
		return 0;
	case 2:
		pr_warn("IOAPIC: Invalid trigger mode 2 defaulting to level\n");
		return 1;
	case 3:
		return 1;
	default:
		return source_is_isa(m) ? 0 : 1;
	}
}

static int irq_polarity(int idx)
{
	const mpc_intsrc &m = mp_irqs[idx];
	switch (m.irqflag & 3) {
	case 1:
		return 0;
	case 2:
		pr_warn("IOAPIC: Invalid polarity: 2, defaulting to low\n");
		return 1;
	case 3:
		return 1;
	default:
		return source_is_isa(m) ? 0 : 1;
	}
}

int acpi_get_override_irq(u32 gsi, int *trigger, int *polarity)
{
	if (skip_ioapic_setup)
		return -1;
	int ioapic = nr_ioapics > 0 ? mp_find_ioapic(gsi) : -1;
	if (ioapic < 0)
		return -1;
	int pin = mp_find_ioapic_pin(ioapic, gsi);
	if (pin < 0)
		return -1;
	int idx = find_irq_entry(ioapic, pin, mp_INT);
	if (idx < 0)
		return -1;
	*trigger = irq_trigger(idx);
	*polarity = irq_polarity(idx);
	return 0;
}

void ioapic_set_alloc_attr(irq_alloc_info *info, int node, int trigger, int polarity)
{
	init_irq_alloc_info(info, nullptr);
	info->type = X86_IRQ_ALLOC_TYPE_IOAPIC;
	info->ioapic_node = node;
	info->ioapic_trigger = static_cast<u32>(trigger) & 1;
	info->ioapic_polarity = static_cast<u32>(polarity) & 1;
	info->ioapic_valid = 1;
}

static void ioapic_copy_alloc_attr(irq_alloc_info *dst, const irq_alloc_info *src, u32 gsi, int ioapic_idx,
				   int pin)
{
	copy_irq_alloc_info(dst, src);
	dst->type = X86_IRQ_ALLOC_TYPE_IOAPIC;
	dst->ioapic_id = ioapics[ioapic_idx].mp_config.apicid;
	dst->ioapic_pin = pin;
	dst->ioapic_valid = 1;
	if (src && src->ioapic_valid) {
		dst->ioapic_node = src->ioapic_node;
		dst->ioapic_trigger = src->ioapic_trigger;
		dst->ioapic_polarity = src->ioapic_polarity;
	} else {
		dst->ioapic_node = NUMA_NO_NODE;
		int trigger, polarity;
		if (acpi_get_override_irq(gsi, &trigger, &polarity) >= 0) {
			dst->ioapic_trigger = static_cast<u32>(trigger);
			dst->ioapic_polarity = static_cast<u32>(polarity);
		} else {
			dst->ioapic_trigger = 1;
			dst->ioapic_polarity = 1;
		}
	}
}

static void mp_register_handler(unsigned int irq, unsigned long trigger)
{
	if (trigger) {
		irq_set_status_flags(irq, IRQ_LEVEL);
		irq_set_chip_and_handler_name(irq, irq_get_chip(irq), handle_fasteoi_irq, "fasteoi");
	} else {
		irq_clear_status_flags(irq, IRQ_LEVEL);
		irq_set_chip_and_handler_name(irq, irq_get_chip(irq), handle_edge_irq, "edge");
	}
}

// Boot set-up programmed legacy pins with ISA defaults that firmware data
// may correct: a legacy interrupt mapped once takes the new attributes.
static bool mp_check_pin_attr(unsigned int irq, const irq_alloc_info *info)
{
	auto *data = static_cast<mp_chip_data *>(irq_get_chip_data(irq));
	if (irq < static_cast<unsigned int>(nr_legacy_irqs()) && data->count == 1) {
		if (static_cast<int>(info->ioapic_trigger) != data->trigger)
			mp_register_handler(irq, info->ioapic_trigger);
		data->entry.trigger = info->ioapic_trigger;
		data->trigger = static_cast<int>(info->ioapic_trigger);
		data->entry.polarity = info->ioapic_polarity;
		data->polarity = static_cast<int>(info->ioapic_polarity);
	}
	return data->trigger == static_cast<int>(info->ioapic_trigger) &&
	       data->polarity == static_cast<int>(info->ioapic_polarity);
}

static int alloc_irq_from_domain(irq_domain *domain, int ioapic, u32 gsi, irq_alloc_info *info)
{
	bool legacy = false;
	int irq = -1;
	int type = ioapics[ioapic].irqdomain_cfg.type;
	switch (type) {
	case IOAPIC_DOMAIN_LEGACY:
		if (!ioapic_initialized || gsi >= static_cast<u32>(nr_legacy_irqs()))
			irq = static_cast<int>(gsi);
		legacy = irq >= 0 && irq < nr_legacy_irqs();
		break;
	case IOAPIC_DOMAIN_STRICT:
		irq = static_cast<int>(gsi);
		break;
	case IOAPIC_DOMAIN_DYNAMIC:
		break;
	default:
		WARN(1, "ioapic: unknown irqdomain type %d\n", type);
		return -1;
	}
	if (legacy)
		info->flags |= X86_IRQ_ALLOC_LEGACY;
	return __irq_domain_alloc_irqs(domain, irq, 1, info->ioapic_node, info, legacy, nullptr);
}

// A legacy interrupt keeps its number; a second pin joins the first.
static int alloc_isa_irq_from_domain(irq_domain *domain, int irq, int ioapic, int pin, irq_alloc_info *info)
{
	irq_data *irqd = irq_get_irq_data(static_cast<unsigned int>(irq));
	int node = info->ioapic_node;
	if (irqd && irqd->parent_data) {
		if (!mp_check_pin_attr(static_cast<unsigned int>(irq), info))
			return -EBUSY;
		if (__add_pin_to_irq_node(static_cast<mp_chip_data *>(irqd->chip_data), node, ioapic, pin))
			return -ENOMEM;
	} else {
		info->flags |= X86_IRQ_ALLOC_LEGACY;
		irq = __irq_domain_alloc_irqs(domain, irq, 1, node, info, true, nullptr);
		if (irq >= 0) {
			irqd = irq_domain_get_irq_data(domain, static_cast<unsigned int>(irq));
			static_cast<mp_chip_data *>(irqd->chip_data)->isa_irq = true;
		}
	}
	return irq;
}

static int mp_map_pin_to_irq(u32 gsi, int idx, int ioapic, int pin, unsigned int flags, irq_alloc_info *info)
{
	irq_domain *domain = ioapic_domains[ioapic];
	if (!domain)
		return -ENOSYS;
	int irq = -1;
	bool legacy = false;
	if (idx >= 0 && source_is_isa(mp_irqs[idx])) {
		irq = mp_irqs[idx].srcbusirq;
		legacy = irq < nr_legacy_irqs();
		// The cascade of the 8259 pair is never a device interrupt.
		if (legacy && irq == static_cast<int>(PIC_CASCADE_IR))
			return -EINVAL;
	}
	irq_alloc_info tmp;
	mutex_lock(&ioapic_mutex);
	if (!(flags & IOAPIC_MAP_ALLOC)) {
		if (!legacy) {
			unsigned int m = irq_find_mapping(domain, static_cast<unsigned long>(pin));
			irq = m ? static_cast<int>(m) : -ENOENT;
		}
	} else {
		ioapic_copy_alloc_attr(&tmp, info, gsi, ioapic, pin);
		if (legacy) {
			irq = alloc_isa_irq_from_domain(domain, irq, ioapic, pin, &tmp);
		} else {
			unsigned int m = irq_find_mapping(domain, static_cast<unsigned long>(pin));
			if (m)
				irq = mp_check_pin_attr(m, &tmp) ? static_cast<int>(m) : -EBUSY;
			else
				irq = alloc_irq_from_domain(domain, ioapic, gsi, &tmp);
		}
		if (irq >= 0) {
			irq_data *d = irq_get_irq_data(static_cast<unsigned int>(irq));
			static_cast<mp_chip_data *>(d->chip_data)->count++;
		}
	}
	mutex_unlock(&ioapic_mutex);
	return irq;
}

static int pin_2_irq(int idx, int ioapic, int pin, unsigned int flags)
{
	u32 gsi = ioapics[ioapic].gsi_config.gsi_base + static_cast<u32>(pin);
	if (mp_irqs[idx].dstirq != pin)
		pr_err("broken BIOS or MPTABLE parser, ayiee!!\n");
	return mp_map_pin_to_irq(gsi, idx, ioapic, pin, flags, nullptr);
}

int mp_map_gsi_to_irq(u32 gsi, unsigned int flags, irq_alloc_info *info)
{
	int ioapic = mp_find_ioapic(gsi);
	if (ioapic < 0)
		return -ENODEV;
	int pin = mp_find_ioapic_pin(ioapic, gsi);
	int idx = find_irq_entry(ioapic, pin, mp_INT);
	if ((flags & IOAPIC_MAP_CHECK) && idx < 0)
		return -ENODEV;
	return mp_map_pin_to_irq(gsi, idx, ioapic, pin, flags, info);
}

void mp_unmap_irq(int irq)
{
	irq_data *irqd = irq >= 0 ? irq_get_irq_data(static_cast<unsigned int>(irq)) : nullptr;
	if (!irqd || !irqd->domain || !irqd->chip_data || !mp_is_ioapic_chip(irqd->chip))
		return;
	auto *data = static_cast<mp_chip_data *>(irqd->chip_data);
	if (data->isa_irq)
		return;
	mutex_lock(&ioapic_mutex);
	if (--data->count == 0)
		irq_domain_free_irqs(static_cast<unsigned int>(irq), 1);
	mutex_unlock(&ioapic_mutex);
}

// The interrupt domain of one IO-APIC.
// INTERIM (docs/interim.md): no PCI lookup (`IO_APIC_get_PCI_irq_vector`).

int mp_irqdomain_ioapic_idx(irq_domain *domain)
{
	return static_cast<int>(reinterpret_cast<unsigned long>(domain->host_data));
}

static int mp_irqdomain_alloc(irq_domain *domain, unsigned int virq, unsigned int nr_irqs, void *arg)
{
	auto *info = static_cast<irq_alloc_info *>(arg);
	if (!info || nr_irqs > 1)
		return -EINVAL;
	irq_data *irqd = irq_domain_get_irq_data(domain, virq);
	if (!irqd)
		return -EINVAL;
	int ioapic = mp_irqdomain_ioapic_idx(domain);
	int pin = info->ioapic_pin;
	if (irq_find_mapping(domain, static_cast<unsigned long>(pin)))
		return -EEXIST;
	auto *data = static_cast<mp_chip_data *>(kzalloc(sizeof(mp_chip_data), GFP_KERNEL));
	if (!data)
		return -ENOMEM;
	info->ioapic_entry = &data->entry;
	int ret = irq_domain_alloc_irqs_parent(domain, virq, nr_irqs, info);
	if (ret < 0) {
		kfree(data);
		return ret;
	}
	INIT_LIST_HEAD(&data->irq_2_pin);
	irqd->hwirq = static_cast<unsigned long>(pin);
	irqd->chip = &ioapic_chip;
	irqd->chip_data = data;
	if (info->ioapic_valid) {
		data->trigger = static_cast<int>(info->ioapic_trigger);
		data->polarity = static_cast<int>(info->ioapic_polarity);
	} else if (acpi_get_override_irq(ioapics[ioapic].gsi_config.gsi_base + static_cast<u32>(pin),
					 &data->trigger, &data->polarity) < 0) {
		data->trigger = 1;
		data->polarity = 1;
	}
	add_pin_to_irq_node(data, info->ioapic_valid ? info->ioapic_node : NUMA_NO_NODE, ioapic, pin);

	unsigned long flags;
	local_irq_save(flags);
	struct irq_cfg *cfg = irqd_cfg(irqd);
	if (info->ioapic_entry) {
		IO_APIC_route_entry &e = data->entry;
		e = {};
		e.delivery_mode = apic->irq_delivery_mode & 7;
		e.dest_mode = apic->irq_dest_mode & 1;
		e.dest = cfg->dest_apicid & 0xff;
		e.vector = cfg->vector & 0xff;
		e.trigger = static_cast<u32>(data->trigger);
		e.polarity = static_cast<u32>(data->polarity);
		// Level pins stay masked until a handler is there to end them.
		e.mask = data->trigger ? 1 : 0;
	}
	mp_register_handler(virq, static_cast<unsigned long>(data->trigger));
	if (virq < static_cast<unsigned int>(nr_legacy_irqs()))
		legacy_pic->mask(virq);
	local_irq_restore(flags);
	apic_printk(APIC_VERBOSE,
		    KERN_DEBUG "IOAPIC[%d]: Set routing entry (%d-%d -> 0x%x -> IRQ %d Mode:%i Active:%i Dest:%d)\n",
		    ioapic, ioapics[ioapic].mp_config.apicid, pin, cfg->vector, virq, data->trigger, data->polarity,
		    cfg->dest_apicid);
	return 0;
}

static void mp_irqdomain_free(irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	BUG_ON(nr_irqs != 1);
	irq_data *irqd = irq_domain_get_irq_data(domain, virq);
	if (irqd && irqd->chip_data) {
		auto *data = static_cast<mp_chip_data *>(irqd->chip_data);
		__remove_pin_from_irq(data, mp_irqdomain_ioapic_idx(domain), static_cast<int>(irqd->hwirq));
		WARN_ON(!list_empty(&data->irq_2_pin));
		kfree(data);
	}
	irq_domain_free_irqs_top(domain, virq, nr_irqs);
}

static int mp_irqdomain_activate(irq_domain *, irq_data *irqd, bool)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&ioapic_lock, flags);
	ioapic_configure_entry(irqd);
	raw_spin_unlock_irqrestore(&ioapic_lock, flags);
	return 0;
}

static void mp_irqdomain_deactivate(irq_domain *domain, irq_data *irqd)
{
	ioapic_mask_entry(mp_irqdomain_ioapic_idx(domain), static_cast<int>(irqd->hwirq));
}

const irq_domain_ops mp_ioapic_irqdomain_ops = {
	.alloc = mp_irqdomain_alloc,
	.free = mp_irqdomain_free,
	.activate = mp_irqdomain_activate,
	.deactivate = mp_irqdomain_deactivate,
};

static int mp_irqdomain_create(int ioapic)
{
	ioapic_registration &r = ioapics[ioapic];
	if (r.irqdomain_cfg.type == IOAPIC_DOMAIN_INVALID)
		return 0;
	fwnode_handle *fn = __irq_domain_alloc_fwnode(IRQCHIP_FWNODE_NAMED_ID, ioapic, "IO-APIC", nullptr);
	if (!fn)
		return -ENOMEM;
	u32 size = r.gsi_config.gsi_end - r.gsi_config.gsi_base + 1;
	irq_domain *d = irq_domain_create_hierarchy(x86_vector_domain, 0, size, fn,
						    r.irqdomain_cfg.ops ? r.irqdomain_cfg.ops : &mp_ioapic_irqdomain_ops,
						    reinterpret_cast<void *>(static_cast<unsigned long>(ioapic)));
	if (!d) {
		irq_domain_free_fwnode(fn);
		return -ENOMEM;
	}
	ioapic_domains[ioapic] = d;
	if (r.irqdomain_cfg.type == IOAPIC_DOMAIN_LEGACY || r.irqdomain_cfg.type == IOAPIC_DOMAIN_STRICT)
		ioapic_dynirq_base = kstd::max(ioapic_dynirq_base, static_cast<int>(r.gsi_config.gsi_end + 1));
	return 0;
}

// Suspend and resume: each IO-APIC's redirection entries are kept in a
// save area of its own.
static int alloc_ioapic_saved_registers(int idx)
{
	if (ioapics[idx].saved_registers)
		return 0;
	size_t size = sizeof(IO_APIC_route_entry) * static_cast<size_t>(ioapics[idx].nr_registers);
	ioapics[idx].saved_registers = static_cast<IO_APIC_route_entry *>(kzalloc(size, GFP_KERNEL));
	if (!ioapics[idx].saved_registers) {
		pr_err("IOAPIC %d: suspend/resume impossible!\n", idx);
		return -ENOMEM;
	}
	return 0;
}

int arch_early_ioapic_init(void)
{
	if (!nr_legacy_irqs())
		io_apic_irqs = ~0ull;
	for (int i = 0; i < nr_ioapics; i++)
		if (ioapics[i].nr_registers)
			alloc_ioapic_saved_registers(i);
	return 0;
}

int save_ioapic_entries(void)
{
	int err = 0;
	for (int a = 0; a < nr_ioapics; a++) {
		if (!ioapics[a].nr_registers)
			continue;
		if (!ioapics[a].saved_registers) {
			err = -ENOMEM;
			continue;
		}
		for (int pin = 0; pin < ioapics[a].nr_registers; pin++)
			ioapics[a].saved_registers[pin] = ioapic_read_entry(a, pin);
	}
	return err;
}

void mask_ioapic_entries(void)
{
	for (int a = 0; a < nr_ioapics; a++) {
		if (!ioapics[a].nr_registers || !ioapics[a].saved_registers)
			continue;
		for (int pin = 0; pin < ioapics[a].nr_registers; pin++) {
			IO_APIC_route_entry e = ioapics[a].saved_registers[pin];
			if (!e.mask) {
				e.mask = 1;
				ioapic_write_entry(a, pin, e);
			}
		}
	}
}

int restore_ioapic_entries(void)
{
	for (int a = 0; a < nr_ioapics; a++) {
		if (!ioapics[a].nr_registers || !ioapics[a].saved_registers)
			continue;
		for (int pin = 0; pin < ioapics[a].nr_registers; pin++)
			ioapic_write_entry(a, pin, ioapics[a].saved_registers[pin]);
	}
	return 0;
}

// Firmware may have reset the IDs while the machine slept.
void ioapic_resume(void)
{
	for (int a = nr_ioapics - 1; a >= 0; a--) {
		if (!ioapics[a].nr_registers)
			continue;
		unsigned long flags;
		raw_spin_lock_irqsave(&ioapic_lock, flags);
		IO_APIC_reg_00 reg_00;
		reg_00.raw = io_apic_read(a, 0);
		if (reg_00.bits.ID != ioapics[a].mp_config.apicid) {
			reg_00.bits.ID = ioapics[a].mp_config.apicid;
			io_apic_write(a, 0, reg_00.raw);
		}
		raw_spin_unlock_irqrestore(&ioapic_lock, flags);
	}
	restore_ioapic_entries();
}

// An IO-APIC registered after boot set-up gets its domain and save area at
// once; during boot both wait for the set-up.
int mp_ioapic_hotplug_add(int idx)
{
	if (!ioapic_initialized)
		return 0;
	mutex_lock(&ioapic_mutex);
	int ret = mp_irqdomain_create(idx);
	mutex_unlock(&ioapic_mutex);
	if (ret)
		return -ENOMEM;
	alloc_ioapic_saved_registers(idx);
	return 0;
}

int mp_unregister_ioapic(u32 gsi_base)
{
	int ioapic = -1;
	for (int a = 0; a < nr_ioapics; a++)
		if (ioapics[a].nr_registers && ioapics[a].gsi_config.gsi_base == gsi_base) {
			ioapic = a;
			break;
		}
	if (ioapic < 0) {
		pr_warn("can't find IOAPIC for GSI %d\n", gsi_base);
		return -ENODEV;
	}
	irq_domain *domain = ioapic_domains[ioapic];
	if (domain) {
		for (int pin = 0; pin < ioapics[ioapic].nr_registers; pin++) {
			unsigned int irq = irq_find_mapping(domain, static_cast<unsigned long>(pin));
			irq_data *d = irq ? irq_get_irq_data(irq) : nullptr;
			auto *data = d ? static_cast<mp_chip_data *>(d->chip_data) : nullptr;
			if (data && data->count) {
				pr_warn("pin%d on IOAPIC%d is still in use.\n", pin, ioapic);
				return -EBUSY;
			}
		}
	}
	ioapics[ioapic].nr_registers = 0;
	if (domain) {
		fwnode_handle *fn = domain->fwnode;
		irq_domain_remove(domain);
		irq_domain_free_fwnode(fn);
		ioapic_domains[ioapic] = nullptr;
	}
	kfree(ioapics[ioapic].saved_registers);
	ioapics[ioapic].saved_registers = nullptr;
	io_apic_unmap(ioapic);
	memset(&ioapics[ioapic], 0, sizeof(ioapics[ioapic]));
	return 0;
}

irq_domain *mp_ioapic_domain(int ioapic)
{
	return ioapic >= 0 && ioapic < static_cast<int>(MAX_IO_APICS) ? ioapic_domains[ioapic] : nullptr;
}

// Dynamic numbers stay clear of the GSI-numbered ones; a caller that asks
// for numbers from a higher start still gets them from there.
unsigned int arch_dynirq_lower_bound(unsigned int from)
{
	unsigned int base = ioapic_initialized ? static_cast<unsigned int>(ioapic_dynirq_base) : gsi_top;
	return kstd::max(base, from);
}

static int find_isa_irq_source(unsigned int irq, int type)
{
	for (int i = 0; i < mp_irq_entries; i++)
		if (mp_irqs[i].srcbus == MP_ISA_BUS && mp_irqs[i].irqtype == type && mp_irqs[i].srcbusirq == irq)
			return i;
	return -1;
}

// The pin and IO-APIC slot of the first non-PCI source of an ISA
// interrupt, or -1.
int find_isa_irq_pin(int irq, int type)
{
	int i = find_isa_irq_source(static_cast<unsigned int>(irq), type);
	return i >= 0 ? mp_irqs[i].dstirq : -1;
}

int find_isa_irq_apic(int irq, int type)
{
	int i = find_isa_irq_source(static_cast<unsigned int>(irq), type);
	return i >= 0 ? ioapic_slot_of(mp_irqs[i].dstapic) : -1;
}

static struct {
	int pin, apic;
} ioapic_i8259 = {-1, -1};

void enable_IO_APIC(void)
{
	if (skip_ioapic_setup)
		nr_ioapics = 0;
	if (!nr_legacy_irqs() || !nr_ioapics)
		return;
	for (int a = 0; a < nr_ioapics && ioapic_i8259.pin < 0; a++)
		for (int pin = 0; pin < ioapics[a].nr_registers; pin++) {
			IO_APIC_route_entry e = ioapic_read_entry(a, pin);
			if (!e.mask && e.delivery_mode == dest_ExtINT) {
				ioapic_i8259.apic = a;
				ioapic_i8259.pin = pin;
				break;
			}
		}
	int i8259_pin = find_isa_irq_pin(0, mp_ExtINT);
	int i8259_apic = find_isa_irq_apic(0, mp_ExtINT);
	if (ioapic_i8259.pin == -1 && i8259_pin >= 0) {
		pr_warn("ExtINT not setup in hardware but reported by MP table\n");
		ioapic_i8259.pin = i8259_pin;
		ioapic_i8259.apic = i8259_apic;
	}
	if (ioapic_i8259.pin != -1 && i8259_pin != -1 &&
	    (ioapic_i8259.pin != i8259_pin || ioapic_i8259.apic != i8259_apic))
		pr_warn("ExtINT in hardware and MP table differ\n");
	clear_IO_APIC();
}

static void setup_IO_APIC_irqs(void)
{
	apic_printk(APIC_VERBOSE, KERN_DEBUG "init IO_APIC IRQs\n");
	for (int ioapic = 0; ioapic < nr_ioapics; ioapic++)
		for (int pin = 0; pin < ioapics[ioapic].nr_registers; pin++) {
			int idx = find_irq_entry(ioapic, pin, mp_INT);
			if (idx < 0)
				apic_printk(APIC_VERBOSE, KERN_DEBUG " apic %d pin %d not connected\n",
					    ioapics[ioapic].mp_config.apicid, pin);
			else
				pin_2_irq(idx, ioapic, pin, ioapic ? 0 : IOAPIC_MAP_ALLOC);
		}
}

// Legacy interrupts that got no pin go back to the 8259 on their fixed
// vectors.
static void ioapic_fallback_unrouted(void)
{
	for (unsigned int irq = 0; irq < static_cast<unsigned int>(nr_legacy_irqs()); irq++) {
		if (!(io_apic_irqs & (1ull << irq)))
			continue;
		irq_data *d = irq_get_irq_data(irq);
		if (d && d->parent_data && mp_is_ioapic_chip(d->chip))
			continue;
		legacy_pic->make_irq(irq);
	}
}

void setup_default_timer_irq(void);

// Routes the tests force to fail (bit n-1 for route n), so that the next
// route is taken on a machine where the first would work.
unsigned int timer_check_fail_routes;

static bool timer_irq_works(int route)
{
	if (timer_check_fail_routes & (1u << (route - 1)))
		return false;
	if (no_timer_check)
		return true;
	unsigned long t1 = jiffies;
	unsigned long flags;
	local_save_flags(flags);
	local_irq_enable();
	u64 start = rdtsc();
	while (rdtsc() - start < 160000000ull && jiffies - t1 <= 4)
		cpu_relax();
	// local_irq_restore only ever enables; put back a disabled state here.
	if (irqs_disabled_flags(flags))
		local_irq_disable();
	return jiffies - t1 > 4;
}

// The pins of one interrupt: swap one for another (or add it).
static void replace_pin_at_irq_node(mp_chip_data *data, int node, int oldapic, int oldpin, int newapic, int newpin)
{
	irq_pin_list *entry;
	for_each_irq_pin(entry, data->irq_2_pin)
		if (entry->apic == oldapic && entry->pin == oldpin) {
			entry->apic = newapic;
			entry->pin = newpin;
			return;
		}
	add_pin_to_irq_node(data, node, newapic, newpin);
}

// The virtual-wire route: the 8259's output arrives on LINT0 as a fixed
// vector, so the local APIC itself masks and ends it.
static void mask_lapic_irq(irq_data *)
{
	apic_write(APIC_LVT0, apic_read(APIC_LVT0) | APIC_LVT_MASKED);
}

static void unmask_lapic_irq(irq_data *)
{
	apic_write(APIC_LVT0, apic_read(APIC_LVT0) & ~APIC_LVT_MASKED);
}

static void ack_lapic_irq(irq_data *) { apic_eoi(); }

static irq_chip lapic_chip = {
	.name = "local-APIC",
	.irq_ack = ack_lapic_irq,
	.irq_mask = mask_lapic_irq,
	.irq_unmask = unmask_lapic_irq,
};

static void lapic_register_intr(unsigned int irq)
{
	irq_clear_status_flags(irq, IRQ_LEVEL);
	irq_set_chip_and_handler_name(irq, &lapic_chip, handle_edge_irq, "edge");
}

// Some chipsets pass ExtINT only after an interrupt went through the
// IO-APIC in that mode: send the RTC's periodic interrupt that way for a
// while.
static void unlock_ExtINT_logic(void)
{
	int pin = find_isa_irq_pin(8, mp_INT);
	int apic = find_isa_irq_apic(8, mp_INT);
	if (pin == -1 || apic == -1) {
		WARN_ON_ONCE(1);
		return;
	}
	IO_APIC_route_entry saved = ioapic_read_entry(apic, pin);
	clear_IO_APIC_pin(apic, pin);
	IO_APIC_route_entry e = {};
	e.mask = 0;
	e.dest_mode = 0;
	e.dest = read_apic_id() & 0xff;
	e.delivery_mode = dest_ExtINT;
	e.trigger = 0;
	e.polarity = saved.polarity;
	e.vector = 0;
	ioapic_write_entry(apic, pin, e);

	u8 save_control = rtc_cmos_read(0x0b);
	u8 save_freq_select = rtc_cmos_read(0x0a);
	rtc_cmos_write((save_freq_select & ~0x0f) | 0x6, 0x0a);
	rtc_cmos_write(save_control | 0x40, 0x0b);
	for (int i = 100; i > 0;) {
		mdelay(10);
		if ((rtc_cmos_read(0x0c) & 0x40) == 0x40)
			i -= 10;
		else
			i--;
	}
	rtc_cmos_write(save_control, 0x0b);
	rtc_cmos_write(save_freq_select, 0x0a);
	clear_IO_APIC_pin(apic, pin);
	ioapic_write_entry(apic, pin, saved);
}


static void timer_check_failed(void)
{
	pr_info("..... failed :(.\n");
	u64 apicbase = 0;
	if (!rdmsrl_safe(MSR_IA32_APICBASE, &apicbase) && (apicbase & X2APIC_ENABLE))
		pr_info("Perhaps problem with the pre-enabled x2apic mode\n"
			"Try booting with x2apic and interrupt-remapping disabled in the bios.\n");
}

// IRQ 0 must tick before the local APIC timer can be calibrated: four
// routes are tried, each undone before the next.
static void check_timer(void)
{
	irq_data *irqd = irq_get_irq_data(0);
	unsigned long flags;
	local_irq_save(flags);
	legacy_pic->mask(0);
	apic_write(APIC_LVT0, APIC_LVT_MASKED | APIC_DM_EXTINT);
	legacy_pic->init(1);
	int pin1 = find_isa_irq_pin(0, mp_INT);
	int apic1 = find_isa_irq_apic(0, mp_INT);
	int pin2 = ioapic_i8259.pin, apic2 = ioapic_i8259.apic;
	int src = find_isa_irq_source(0, mp_INT);
	// A parked interrupt shows the shut-down vector: report the real one.
	if (irqd && irqd->parent_data)
		irq_domain_activate_irq(irqd, false);
	struct irq_cfg *cfg = irqd_cfg(irqd);
	unsigned int vector = cfg ? cfg->vector : ISA_IRQ_VECTOR(0);
	pr_info("..TIMER: vector=0x%02X apic1=%d pin1=%d apic2=%d pin2=%d\n", vector, apic1, pin1, apic2, pin2);
	bool no_pin1 = false;
	if (pin1 == -1) {
		pin1 = pin2;
		apic1 = apic2;
		no_pin1 = true;
	} else if (pin2 == -1) {
		pin2 = pin1;
		apic2 = apic1;
	}
	if (pin1 != -1) {
		// Route 1: the timer's own IO-APIC pin.
		if (no_pin1) {
			mutex_lock(&ioapic_mutex);
			irq_alloc_info info;
			ioapic_set_alloc_attr(&info, NUMA_NO_NODE, 0, 0);
			info.ioapic_id = ioapics[apic1].mp_config.apicid;
			info.ioapic_pin = pin1;
			int ret = alloc_isa_irq_from_domain(ioapic_domains[apic1], 0, apic1, pin1, &info);
			mutex_unlock(&ioapic_mutex);
			if (ret > 0)
				pr_warn("IO-APIC: timer became irq %d\n", ret);
			irqd = irq_get_irq_data(0);
		} else if (src >= 0 && irq_trigger(src)) {
			unmask_ioapic_irq(irqd);
		}
		// Reprogram the entry with whatever vector the domain holds now.
		irq_domain_deactivate_irq(irqd);
		irq_domain_activate_irq(irqd, false);
		if (timer_irq_works(1)) {
			if (disable_timer_pin_1 > 0)
				clear_IO_APIC_pin(0, pin1);
			goto out;
		}
		local_irq_disable();
		clear_IO_APIC_pin(apic1, pin1);
		if (!no_pin1)
			pr_err("..MP-BIOS bug: 8254 timer not connected to IO-APIC\n");

		// Route 2: the 8259's output pin on the IO-APIC.
		pr_info("...trying to set up timer (IRQ0) through the 8259A ...\n");
		pr_info("..... (found apic %d pin %d) ...\n", apic2, pin2);
		replace_pin_at_irq_node(static_cast<mp_chip_data *>(irqd->chip_data), cpu_to_node(0), apic1, pin1, apic2,
					pin2);
		irq_domain_deactivate_irq(irqd);
		irq_domain_activate_irq(irqd, false);
		legacy_pic->unmask(0);
		if (timer_irq_works(2)) {
			pr_info("....... works.\n");
			goto out;
		}
		local_irq_disable();
		legacy_pic->mask(0);
		clear_IO_APIC_pin(apic2, pin2);
		pr_info("....... failed.\n");
	}

	// Route 3: the 8259 into LINT0 as a fixed vector, the one IRQ 0 holds
	// now (the routes before may have moved it).
	if (irqd && irqd->parent_data)
		vector = irqd_cfg(irqd)->vector;
	pr_info("...trying to set up timer as Virtual Wire IRQ...\n");
	lapic_register_intr(0);
	apic_write(APIC_LVT0, APIC_DM_FIXED | vector);
	legacy_pic->unmask(0);
	if (timer_irq_works(3)) {
		pr_info("..... works.\n");
		goto out;
	}
	local_irq_disable();
	legacy_pic->mask(0);
	apic_write(APIC_LVT0, APIC_LVT_MASKED | vector);
	pr_info("..... failed.\n");

	// Route 4: the 8259 into LINT0 as ExtINT, the processor asking the
	// 8259 for the vector.
	pr_info("...trying to set up timer as ExtINT IRQ...\n");
	legacy_pic->init(0);
	// The 8259 hands the processor its own vector 0x30: IRQ 0 gives back
	// the vector of the earlier routes and holds 0x30 again, which the
	// 8259 interrupt then takes over as a system vector.
	if (irqd && irqd->parent_data)
		irq_domain_deactivate_irq(irqd);
	// A legacy vector survives deactivation: when IRQ 0 still holds 0x30
	// the 8259 takes it over as it stands.
	lock_vector_lock();
	if (!irqd || !irqd->parent_data || irqd_cfg(irqd)->vector != ISA_IRQ_VECTOR(0))
		irq_matrix_assign(vector_matrix, ISA_IRQ_VECTOR(0));
	per_cpu(vector_irq, smp_processor_id())[ISA_IRQ_VECTOR(0)] = irq_to_desc(0);
	unlock_vector_lock();
	legacy_pic->make_irq(0);
	apic_write(APIC_LVT0, APIC_DM_EXTINT);
	legacy_pic->unmask(0);
	unlock_ExtINT_logic();
	if (timer_irq_works(4)) {
		pr_info("..... works.\n");
		goto out;
	}
	local_irq_disable();
	timer_check_failed();
	// clang-format off
	panic("IO-APIC + timer doesn't work!  Boot with apic=debug and send a report.  Then try booting with the 'noapic' option.\n");
	// clang-format on
out:
	local_irq_restore(flags);
}

void setup_IO_APIC(void)
{
	if (skip_ioapic_setup || !nr_ioapics)
		return;
	io_apic_irqs = nr_legacy_irqs() ? ~(1ull << PIC_CASCADE_IR) : ~0ull;
	apic_printk(APIC_VERBOSE, "ENABLING IO-APIC IRQs\n");
	for (int ioapic = 0; ioapic < nr_ioapics; ioapic++)
		BUG_ON(mp_irqdomain_create(ioapic));
	sync_Arb_IDs();
	setup_IO_APIC_irqs();
	ioapic_fallback_unrouted();
	if (nr_legacy_irqs())
		check_timer();
	ioapic_initialized = 1;
}

// The RTE of a legacy interrupt as programmed, for tests and the dump.
// A pin's routing entry as the IO-APIC holds it, by pin or by the legacy
// interrupt routed there; the tests read them.
bool ioapic_pin_entry(int apic, int pin, u32 *low, u32 *high)
{
	if (apic < 0 || apic >= nr_ioapics || pin < 0 || pin >= ioapics[apic].nr_registers)
		return false;
	IO_APIC_route_entry e = ioapic_read_entry(apic, pin);
	*low = e.w1;
	*high = e.w2;
	return true;
}

bool ioapic_legacy_entry(unsigned int irq, u32 *low, u32 *high)
{
	if (irq >= NR_IRQS_LEGACY || !(io_apic_irqs & (1ull << irq)))
		return false;
	irq_data *d = irq_get_irq_data(irq);
	if (!d || !mp_is_ioapic_chip(d->chip) || !d->chip_data)
		return false;
	auto *data = static_cast<mp_chip_data *>(d->chip_data);
	if (list_empty(&data->irq_2_pin))
		return false;
	irq_pin_list *p = list_first_entry(&data->irq_2_pin, &irq_pin_list::list);
	return ioapic_pin_entry(p->apic, p->pin, low, high);
}

// The whole IO-APIC state for "apic=debug".
static void print_IO_APIC(int ioapic_idx)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&ioapic_lock, flags);
	IO_APIC_reg_00 reg_00;
	IO_APIC_reg_01 reg_01;
	IO_APIC_reg_02 reg_02;
	IO_APIC_reg_03 reg_03;
	reg_00.raw = io_apic_read(ioapic_idx, 0);
	reg_01.raw = io_apic_read(ioapic_idx, 1);
	u32 version = reg_01.bits.version;
	reg_02.raw = version >= 0x10 ? io_apic_read(ioapic_idx, 2) : 0;
	reg_03.raw = version >= 0x20 ? io_apic_read(ioapic_idx, 3) : 0;
	raw_spin_unlock_irqrestore(&ioapic_lock, flags);
	u32 reg0 = reg_00.raw, reg1 = reg_01.raw, reg2 = reg_02.raw, reg3 = reg_03.raw;

	printk(KERN_DEBUG "IO APIC #%d......\n", ioapics[ioapic_idx].mp_config.apicid);
	printk(KERN_DEBUG ".... register #00: %08X\n", reg0);
	printk(KERN_DEBUG ".......    : physical APIC id: %02X\n", reg_00.bits.ID);
	printk(KERN_DEBUG ".......    : Delivery Type: %X\n", reg_00.bits.delivery_type);
	printk(KERN_DEBUG ".......    : LTS          : %X\n", reg_00.bits.LTS);
	printk(KERN_DEBUG ".... register #01: %08X\n", reg1);
	printk(KERN_DEBUG ".......     : max redirection entries: %02X\n", reg_01.bits.entries);
	printk(KERN_DEBUG ".......     : PRQ implemented: %X\n", reg_01.bits.PRQ);
	printk(KERN_DEBUG ".......     : IO APIC version: %02X\n", version);
	// Some chipsets answer an unimplemented register with the previous one.
	if (version >= 0x10 && reg2 != reg1) {
		printk(KERN_DEBUG ".... register #02: %08X\n", reg2);
		printk(KERN_DEBUG ".......     : arbitration: %02X\n", reg_02.bits.arbitration);
	}
	if (version >= 0x20 && reg3 != reg2 && reg3 != reg1) {
		printk(KERN_DEBUG ".... register #03: %08X\n", reg3);
		printk(KERN_DEBUG ".......     : Boot DT    : %X\n", reg_03.bits.boot_DT);
	}
	printk(KERN_DEBUG ".... IRQ redirection table:\n");
	printk(KERN_DEBUG "IOAPIC %d:\n", ioapic_idx);
	for (int pin = 0; pin <= static_cast<int>(reg_01.bits.entries); pin++) {
		IO_APIC_route_entry e = ioapic_read_entry(ioapic_idx, pin);
		printk(KERN_DEBUG " pin%02x, %s, %s, %s, V(%02X), IRR(%1d), S(%1d)", pin, e.mask ? "disabled" : "enabled ",
		       e.trigger ? "level" : "edge ", e.polarity ? "low " : "high", e.vector, e.irr, e.delivery_status);
		IR_IO_APIC_route_entry ir;
		ir.w1 = e.w1;
		ir.w2 = e.w2;
		if (ir.format)
			pr_cont("%s, remapped, I(%04X),  Z(%X)\n", ir.index2 ? "1" : "0",
				static_cast<unsigned int>(ir.index2) << 15 | ir.index, ir.zero);
		else
			pr_cont("%s, %s, D(%02X), M(%1d)\n", "", e.dest_mode ? "logical " : "physical", e.dest,
				e.delivery_mode);
	}
}

void print_IO_APICs(void)
{
	printk(KERN_DEBUG "number of MP IRQ sources: %d.\n", mp_irq_entries);
	for (int i = 0; i < nr_ioapics; i++)
		printk(KERN_DEBUG "number of IO-APIC #%d registers: %d.\n", ioapics[i].mp_config.apicid,
		       ioapics[i].nr_registers);
	pr_info("testing the IO APIC.......................\n");
	for (int i = 0; i < nr_ioapics; i++)
		print_IO_APIC(i);
	printk(KERN_DEBUG "IRQ to pin mappings:\n");
	unsigned int irq;
	for_each_active_irq(irq) {
		irq_data *d = irq_get_irq_data(irq);
		if (!d || !mp_is_ioapic_chip(d->chip) || !d->chip_data)
			continue;
		auto *data = static_cast<mp_chip_data *>(d->chip_data);
		if (list_empty(&data->irq_2_pin))
			continue;
		printk(KERN_DEBUG "IRQ%d ", irq);
		irq_pin_list *p;
		for_each_irq_pin(p, data->irq_2_pin)
			pr_cont("-> %d:%d", p->apic, p->pin);
		pr_cont("\n");
	}
	pr_info(".................................... done.\n");
}

static int __init notimercheck(char *)
{
	no_timer_check = 1;
	return 1;
}
__setup("no_timer_check", notimercheck);

static int __init parse_disable_timer_pin_1(char *)
{
	disable_timer_pin_1 = 1;
	return 0;
}
early_param("disable_timer_pin_1", parse_disable_timer_pin_1);

// The register windows in the resource tree, "IOAPIC %u", 1 KiB each.
constexpr size_t IOAPIC_RESOURCE_NAME_SIZE = 11;
static resource *ioapic_resources;

void __init io_apic_init_mappings(void)
{
	if (nr_ioapics <= 0)
		return;
	size_t n = static_cast<size_t>(nr_ioapics);
	auto *mem = static_cast<char *>(memblock_virt_alloc_try_nid(
		n * (sizeof(resource) + IOAPIC_RESOURCE_NAME_SIZE), 0, 0, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE));
	ioapic_resources = reinterpret_cast<resource *>(mem);
	char *names = mem + n * sizeof(resource);
	for (int i = 0; i < nr_ioapics; i++) {
		u32 phys = ioapics[i].mp_config.apicaddr;
		if (smp_found_config && ioapics[i].nr_registers) {
			volatile u32 *base = io_apic_base(i);
			apic_printk(APIC_VERBOSE, "mapped IOAPIC to %08lx (%08lx)\n", reinterpret_cast<unsigned long>(base),
				    static_cast<unsigned long>(phys));
		}
		resource &r = ioapic_resources[i];
		r.name = names + static_cast<size_t>(i) * IOAPIC_RESOURCE_NAME_SIZE;
		snprintf(names + static_cast<size_t>(i) * IOAPIC_RESOURCE_NAME_SIZE, IOAPIC_RESOURCE_NAME_SIZE, "IOAPIC %u",
			 static_cast<unsigned int>(i));
		r.flags = IORESOURCE_MEM | IORESOURCE_BUSY;
		r.start = phys;
		r.end = phys + 0x3ff;
		ioapics[i].iomem_res = &r;
	}
}

void __init ioapic_insert_resources(void)
{
	if (!ioapic_resources) {
		if (nr_ioapics > 0)
			pr_err("IO APIC resources couldn't be allocated.\n");
		return;
	}
	for (int i = 0; i < nr_ioapics; i++)
		if (ioapics[i].nr_registers && ioapics[i].iomem_res)
			insert_resource(&iomem_resource, ioapics[i].iomem_res);
}

// INTERIM (docs/interim.md): the PCI resource survey inserts them once PCI
// exists; until then an initcall of the same level does.
static int __init ioapic_resources_initcall(void)
{
	ioapic_insert_resources();
	return 0;
}
subsys_initcall(ioapic_resources_initcall);

// The crash path may have stopped a CPU holding the lock.
void ioapic_zap_locks(void) { raw_spin_lock_init(&ioapic_lock); }

void disable_ioapic_support(void)
{
	noioapicquirk = 1;
	noioapicreroute = -1;
	skip_ioapic_setup = true;
}

// Hands the machine back as the firmware left it: the 8259's ExtINT pin
// routed to this CPU again.
void native_restore_boot_irq_mode(void)
{
	if (ioapic_i8259.pin != -1) {
		IO_APIC_route_entry entry = {};
		entry.delivery_mode = dest_ExtINT;
		entry.dest = read_apic_id();
		ioapic_write_entry(ioapic_i8259.apic, ioapic_i8259.pin, entry);
	}
	if (boot_cpu_has(X86_FEATURE_APIC) || (smp_found_config && !disable_apic))
		disconnect_bsp_APIC(ioapic_i8259.pin != -1);
}

void restore_boot_irq_mode(void)
{
	if (!nr_legacy_irqs())
		return;
	x86_apic_ops.restore();
}
