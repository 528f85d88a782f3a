// The legacy 8259A pair: master at 0x20/0x21, slave at 0xa0/0xa1 on master
// input 2, legacy interrupts on vectors 0x30-0x3f.
#include <asm/delay.h>
#include <asm/hardirq.h>
#include <asm/i8259.h>
#include <asm/io.h>
#include <korva/atomic.h>
#include <korva/init.h>
#include <korva/interrupt.h>
#include <korva/irqdesc.h>
#include <korva/printk.h>
#include <korva/spinlock.h>

void lapic_assign_legacy_vector(unsigned int irq, bool replace);

static raw_spinlock_t i8259A_lock;
unsigned int cached_irq_mask = 0xffff;
static int i8259A_auto_eoi;
static int spurious_irq_mask;
static u8 irq_trigger[2];
u64 io_apic_irqs;

static u8 cached_master_mask() { return static_cast<u8>(cached_irq_mask); }
static u8 cached_slave_mask() { return static_cast<u8>(cached_irq_mask >> 8); }

static void i8259_udelay(unsigned int us) { udelay(us); }

void mask_8259A_irq(unsigned int irq)
{
	unsigned int mask = 1u << irq;
	unsigned long flags;
	raw_spin_lock_irqsave(&i8259A_lock, flags);
	cached_irq_mask |= mask;
	if (irq & 8)
		outb(cached_slave_mask(), PIC_SLAVE_IMR);
	else
		outb(cached_master_mask(), PIC_MASTER_IMR);
	raw_spin_unlock_irqrestore(&i8259A_lock, flags);
}

void unmask_8259A_irq(unsigned int irq)
{
	unsigned int mask = ~(1u << irq);
	unsigned long flags;
	raw_spin_lock_irqsave(&i8259A_lock, flags);
	cached_irq_mask &= mask;
	if (irq & 8)
		outb(cached_slave_mask(), PIC_SLAVE_IMR);
	else
		outb(cached_master_mask(), PIC_MASTER_IMR);
	raw_spin_unlock_irqrestore(&i8259A_lock, flags);
}

static void disable_8259A_irq(irq_data *data) { mask_8259A_irq(data->irq); }
static void enable_8259A_irq(irq_data *data) { unmask_8259A_irq(data->irq); }

int i8259A_irq_pending(unsigned int irq)
{
	unsigned int mask = 1u << irq;
	unsigned long flags;
	raw_spin_lock_irqsave(&i8259A_lock, flags);
	int ret = irq < 8 ? inb(PIC_MASTER_CMD) & mask : inb(PIC_SLAVE_CMD) & (mask >> 8);
	raw_spin_unlock_irqrestore(&i8259A_lock, flags);
	return ret;
}

static void make_8259A_irq(unsigned int irq)
{
	disable_irq_nosync(irq);
	io_apic_irqs &= ~(1ull << irq);
	irq_set_chip_and_handler_name(irq, &i8259A_chip, handle_level_irq, nullptr);
	enable_irq(irq);
	lapic_assign_legacy_vector(irq, true);
}

// Whether irq is in service: the in-service register is read and the
// controller put back to request-register reads.
static bool i8259A_irq_real(unsigned int irq)
{
	unsigned int irqmask = 1u << irq;
	int value;
	if (irq < 8) {
		outb(0x0b, PIC_MASTER_CMD);
		value = inb(PIC_MASTER_CMD) & irqmask;
		outb(0x0a, PIC_MASTER_CMD);
	} else {
		outb(0x0b, PIC_SLAVE_CMD);
		value = inb(PIC_SLAVE_CMD) & (irqmask >> 8);
		outb(0x0a, PIC_SLAVE_CMD);
	}
	return value != 0;
}

static void mask_and_ack_8259A(irq_data *data)
{
	unsigned int irq = data->irq;
	unsigned int irqmask = 1u << irq;
	unsigned long flags;
	raw_spin_lock_irqsave(&i8259A_lock, flags);
	if (cached_irq_mask & irqmask) {
		// Arrived while masked: spurious unless it is really in service.
		if (!i8259A_irq_real(irq)) {
			if (!(spurious_irq_mask & irqmask)) {
				printk(KERN_DEBUG "spurious 8259A interrupt: IRQ%d.\n", irq);
				spurious_irq_mask |= irqmask;
			}
			__atomic_fetch_add(&irq_err_count, 1, __ATOMIC_RELAXED);
		}
	} else {
		cached_irq_mask |= irqmask;
	}
	if (irq & 8) {
		inb(PIC_SLAVE_IMR);
		outb(cached_slave_mask(), PIC_SLAVE_IMR);
		outb(static_cast<u8>(0x60 + (irq & 7)), PIC_SLAVE_CMD);
		outb(0x60 + PIC_CASCADE_IR, PIC_MASTER_CMD);
	} else {
		inb(PIC_MASTER_IMR);
		outb(cached_master_mask(), PIC_MASTER_IMR);
		outb(static_cast<u8>(0x60 + irq), PIC_MASTER_CMD);
	}
	raw_spin_unlock_irqrestore(&i8259A_lock, flags);
}

irq_chip i8259A_chip = {
	.name = "XT-PIC",
	.irq_disable = disable_8259A_irq,
	.irq_mask = disable_8259A_irq,
	.irq_mask_ack = mask_and_ack_8259A,
	.irq_unmask = enable_8259A_irq,
};

void mask_8259A(void)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&i8259A_lock, flags);
	outb(0xff, PIC_MASTER_IMR);
	outb(0xff, PIC_SLAVE_IMR);
	raw_spin_unlock_irqrestore(&i8259A_lock, flags);
}

void unmask_8259A(void)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&i8259A_lock, flags);
	outb(cached_master_mask(), PIC_MASTER_IMR);
	outb(cached_slave_mask(), PIC_SLAVE_IMR);
	raw_spin_unlock_irqrestore(&i8259A_lock, flags);
}

int probe_8259A(void)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&i8259A_lock, flags);
	outb(0xff, PIC_SLAVE_IMR);
	outb(0xfb, PIC_MASTER_IMR);
	u8 probe_val = inb(PIC_MASTER_IMR);
	if (probe_val != 0xfb) {
		printk(KERN_INFO "Using NULL legacy PIC\n");
		legacy_pic = &null_legacy_pic;
	}
	raw_spin_unlock_irqrestore(&i8259A_lock, flags);
	return legacy_pic->nr_legacy_irqs;
}

void init_8259A(int auto_eoi)
{
	i8259A_auto_eoi = auto_eoi;
	unsigned long flags;
	raw_spin_lock_irqsave(&i8259A_lock, flags);
	outb(0xff, PIC_MASTER_IMR);
	static const struct {
		u16 port;
		u8 value;
	} icws[] = {
		{PIC_MASTER_CMD, 0x11}, {PIC_MASTER_IMR, 0x30}, {PIC_MASTER_IMR, 1u << PIC_CASCADE_IR},
		{PIC_MASTER_IMR, 0x01}, // replaced by 0x03 with automatic end-of-interrupt
		{PIC_SLAVE_CMD, 0x11},  {PIC_SLAVE_IMR, 0x38},  {PIC_SLAVE_IMR, PIC_CASCADE_IR},
		{PIC_SLAVE_IMR, 0x01},
	};
	for (unsigned int i = 0; i < sizeof(icws) / sizeof(icws[0]); i++) {
		u8 v = icws[i].value;
		if (i == 3 && auto_eoi)
			v = 0x03;
		outb(v, icws[i].port);
		i8259_udelay(2);
	}
	i8259A_chip.irq_mask_ack = auto_eoi ? disable_8259A_irq : mask_and_ack_8259A;
	i8259_udelay(100);
	outb(cached_master_mask(), PIC_MASTER_IMR);
	outb(cached_slave_mask(), PIC_SLAVE_IMR);
	raw_spin_unlock_irqrestore(&i8259A_lock, flags);
}

int i8259A_suspend(void)
{
	irq_trigger[0] = inb(0x4d0) & 0xf8;
	irq_trigger[1] = inb(0x4d1) & 0xde;
	return 0;
}

void i8259A_resume(void)
{
	init_8259A(i8259A_auto_eoi);
	outb(irq_trigger[0], 0x4d0);
	outb(irq_trigger[1], 0x4d1);
}

void i8259A_shutdown(void)
{
	outb(0xff, PIC_MASTER_IMR);
	outb(0xff, PIC_SLAVE_IMR);
}

static void legacy_pic_noop(void) {}
static void legacy_pic_uint_noop(unsigned int) {}
static void legacy_pic_int_noop(int) {}
static int legacy_pic_irq_pending_noop(unsigned int) { return 0; }
static int legacy_pic_probe(void) { return 0; }

struct legacy_pic default_legacy_pic = {
	.nr_legacy_irqs = NR_IRQS_LEGACY,
	.chip = &i8259A_chip,
	.mask = mask_8259A_irq,
	.unmask = unmask_8259A_irq,
	.mask_all = mask_8259A,
	.restore_mask = unmask_8259A,
	.init = init_8259A,
	.probe = probe_8259A,
	.irq_pending = i8259A_irq_pending,
	.make_irq = make_8259A_irq,
};

struct legacy_pic null_legacy_pic = {
	.nr_legacy_irqs = 0,
	.chip = &dummy_irq_chip,
	.mask = legacy_pic_uint_noop,
	.unmask = legacy_pic_uint_noop,
	.mask_all = legacy_pic_noop,
	.restore_mask = legacy_pic_noop,
	.init = legacy_pic_int_noop,
	.probe = legacy_pic_probe,
	.irq_pending = legacy_pic_irq_pending_noop,
	.make_irq = legacy_pic_uint_noop,
};

struct legacy_pic *legacy_pic = &default_legacy_pic;

// INTERIM (docs/interim.md): the power hooks are not registered until the
// system-core operations exist; the test says whether they would be.
bool i8259A_wants_syscore_ops(void) { return legacy_pic == &default_legacy_pic; }

// The 8259 pair's masks and request/in-service registers, slave byte high.
void print_PIC(void)
{
	if (!nr_legacy_irqs())
		return;
	printk(KERN_DEBUG "\nprinting PIC contents\n");
	unsigned long flags;
	raw_spin_lock_irqsave(&i8259A_lock, flags);
	unsigned int v = inb(0xa1) << 8 | inb(0x21);
	printk(KERN_DEBUG "... PIC  IMR: %04x\n", v);
	v = inb(0xa0) << 8 | inb(0x20);
	printk(KERN_DEBUG "... PIC  IRR: %04x\n", v);
	outb(0x0b, 0xa0);
	outb(0x0b, 0x20);
	v = inb(0xa0) << 8 | inb(0x20);
	outb(0x0a, 0xa0);
	outb(0x0a, 0x20);
	raw_spin_unlock_irqrestore(&i8259A_lock, flags);
	printk(KERN_DEBUG "... PIC  ISR: %04x\n", v);
	v = inb(0x4d1) << 8 | inb(0x4d0);
	printk(KERN_DEBUG "... PIC ELCR: %04x\n", v);
}
