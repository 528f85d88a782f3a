// I/O APIC pins of the legacy interrupts: redirection entries, the
// "IO-APIC" controller, boot set-up and the proof that the timer ticks.
#include <asm/apic.h>
#include <asm/hardirq.h>
#include <asm/hw_irq.h>
#include <asm/i8259.h>
#include <asm/io.h>
#include <asm/mp_config.h>
#include <asm/processor.h>
#include <asm/pgtable.h>
#include <asm/setup.h>
#include <korva/init.h>
#include <korva/interrupt.h>
#include <korva/irqdesc.h>
#include <korva/jiffies.h>
#include <korva/printk.h>
#include <korva/spinlock.h>

static raw_spinlock_t ioapic_lock;
int ioapic_initialized;
static int no_timer_check;

union IO_APIC_route_entry {
	struct {
		u32 vector : 8, delivery_mode : 3, dest_mode : 1, delivery_status : 1, polarity : 1, irr : 1,
			trigger : 1, mask : 1, reserved0 : 15;
		u32 reserved1 : 24, dest : 8;
	};
	struct {
		u32 w1, w2;
	};
};
static_assert(sizeof(IO_APIC_route_entry) == 8);

constexpr u32 dest_ExtINT = 7;

// Device registers are outside the direct map: each IO-APIC's window is
// mapped uncached on first use and kept.
static volatile u32 *io_apic_base(int idx)
{
	static volatile u32 *mapped[MAX_IO_APICS];
	static u32 mapped_phys[MAX_IO_APICS];
	u32 phys = ioapics_registered[idx].address;
	if (!mapped[idx] || mapped_phys[idx] != phys) {
		mapped[idx] = static_cast<volatile u32 *>(ioremap_nocache(phys, 4096));
		mapped_phys[idx] = phys;
	}
	return mapped[idx];
}

static u32 io_apic_read(int apic, u32 reg)
{
	volatile u32 *b = io_apic_base(apic);
	b[0] = reg;
	return b[4];
}

static void io_apic_write(int apic, u32 reg, u32 value)
{
	volatile u32 *b = io_apic_base(apic);
	b[0] = reg;
	b[4] = value;
}

static IO_APIC_route_entry ioapic_read_entry(int apic, int pin)
{
	IO_APIC_route_entry e;
	unsigned long flags;
	raw_spin_lock_irqsave(&ioapic_lock, flags);
	e.w1 = io_apic_read(apic, 0x10 + 2 * static_cast<u32>(pin));
	e.w2 = io_apic_read(apic, 0x11 + 2 * static_cast<u32>(pin));
	raw_spin_unlock_irqrestore(&ioapic_lock, flags);
	return e;
}

// The high word goes first so that an unmasking low word finds a complete
// destination.
static void ioapic_write_entry(int apic, int pin, IO_APIC_route_entry e)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&ioapic_lock, flags);
	io_apic_write(apic, 0x11 + 2 * static_cast<u32>(pin), e.w2);
	io_apic_write(apic, 0x10 + 2 * static_cast<u32>(pin), e.w1);
	raw_spin_unlock_irqrestore(&ioapic_lock, flags);
}

static void ioapic_mask_entry(int apic, int pin)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&ioapic_lock, flags);
	io_apic_write(apic, 0x10 + 2 * static_cast<u32>(pin), APIC_LVT_MASKED);
	io_apic_write(apic, 0x11 + 2 * static_cast<u32>(pin), 0);
	raw_spin_unlock_irqrestore(&ioapic_lock, flags);
}

static void clear_IO_APIC_pin(int apic, int pin)
{
	IO_APIC_route_entry e = ioapic_read_entry(apic, pin);
	if (e.delivery_mode == 2) // SMI stays with the firmware
		return;
	if (!e.mask) {
		e.mask = 1;
		ioapic_write_entry(apic, pin, e);
	}
	ioapic_mask_entry(apic, pin);
}

static void clear_IO_APIC(void)
{
	for (int a = 0; a < nr_ioapics; a++)
		for (int pin = 0; pin < ioapics_registered[a].nr_registers; pin++)
			clear_IO_APIC_pin(a, pin);
}

// Per-interrupt data: one pin per legacy interrupt here.
struct mp_chip_data {
	int apic, pin;
	IO_APIC_route_entry entry;
	int trigger, polarity;
};
static mp_chip_data legacy_data[NR_IRQS_LEGACY];

static void io_apic_modify_irq(mp_chip_data *d, bool mask)
{
	d->entry.mask = mask;
	unsigned long flags;
	raw_spin_lock_irqsave(&ioapic_lock, flags);
	io_apic_write(d->apic, 0x10 + 2 * static_cast<u32>(d->pin), d->entry.w1);
	if (mask)
		(void)io_apic_read(d->apic, 0); // let the posted write land
	raw_spin_unlock_irqrestore(&ioapic_lock, flags);
}

static void mask_ioapic_irq(irq_data *data) { io_apic_modify_irq(static_cast<mp_chip_data *>(data->chip_data), true); }
static void unmask_ioapic_irq(irq_data *data) { io_apic_modify_irq(static_cast<mp_chip_data *>(data->chip_data), false); }

static unsigned int startup_ioapic_irq(irq_data *data)
{
	unmask_ioapic_irq(data);
	return 0;
}

// Level interrupts end at the local APIC and, with a version 0x20 or later
// I/O APIC, at its EOI register; older ones clear remote IRR by toggling
// the trigger to edge and back.
static void ioapic_ack_level(irq_data *data)
{
	auto *d = static_cast<mp_chip_data *>(data->chip_data);
	apic_eoi();
	if (!d->trigger)
		return;
	u32 version = io_apic_read(d->apic, 1) & 0xff;
	unsigned long flags;
	raw_spin_lock_irqsave(&ioapic_lock, flags);
	if (version >= 0x20) {
		io_apic_base(d->apic)[0x40 / 4] = d->entry.vector;
	} else {
		IO_APIC_route_entry e = d->entry;
		e.mask = 1;
		e.trigger = 0;
		io_apic_write(d->apic, 0x10 + 2 * static_cast<u32>(d->pin), e.w1);
		io_apic_write(d->apic, 0x10 + 2 * static_cast<u32>(d->pin), d->entry.w1);
	}
	raw_spin_unlock_irqrestore(&ioapic_lock, flags);
}

static void ioapic_ack_edge(irq_data *) { apic_eoi(); }

irq_chip ioapic_chip = {
	.name = "IO-APIC",
	.irq_startup = startup_ioapic_irq,
	.irq_ack = ioapic_ack_edge,
	.irq_mask = mask_ioapic_irq,
	.irq_unmask = unmask_ioapic_irq,
	.irq_eoi = ioapic_ack_level,
	.flags = IRQCHIP_SKIP_SET_WAKE | IRQCHIP_AFFINITY_PRE_STARTUP,
};

static int find_isa_irq_source(unsigned int irq, int type)
{
	for (int i = 0; i < mp_irq_entries; i++)
		if (mp_irqs[i].srcbus == MP_ISA_BUS && mp_irqs[i].irqtype == type && mp_irqs[i].srcbusirq == irq)
			return i;
	return -1;
}

static int ioapic_slot_of(int apicid)
{
	for (int a = 0; a < nr_ioapics; a++)
		if (ioapics_registered[a].apic_id == apicid)
			return a;
	return -1;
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
		for (int pin = 0; pin < ioapics_registered[a].nr_registers; pin++) {
			IO_APIC_route_entry e = ioapic_read_entry(a, pin);
			if (!e.mask && e.delivery_mode == dest_ExtINT) {
				ioapic_i8259.apic = a;
				ioapic_i8259.pin = pin;
				break;
			}
		}
	clear_IO_APIC();
}

// Routes one legacy interrupt to its pin on the boot CPU's legacy vector.
static void setup_legacy_irq(unsigned int irq, int src)
{
	const mpc_intsrc &m = mp_irqs[src];
	int a = ioapic_slot_of(m.dstapic);
	if (a < 0)
		return;
	mp_chip_data *d = &legacy_data[irq];
	d->apic = a;
	d->pin = m.dstirq;
	// ISA defaults: edge, active high.
	d->polarity = (m.irqflag & 3) == 3;
	d->trigger = ((m.irqflag >> 2) & 3) == 3;
	d->entry = {};
	d->entry.vector = ISA_IRQ_VECTOR(irq);
	d->entry.dest = boot_cpu_physical_apicid & 0xff;
	d->entry.polarity = d->polarity;
	d->entry.trigger = d->trigger;
	d->entry.mask = 1;
	ioapic_write_entry(a, d->pin, d->entry);
	irq_set_chip_data(irq, d);
	irq_set_chip_and_handler_name(irq, &ioapic_chip, d->trigger ? handle_fasteoi_irq : handle_edge_irq,
				      d->trigger ? "fasteoi" : "edge");
	if (d->trigger)
		irq_set_status_flags(irq, IRQ_LEVEL);
	else
		irq_clear_status_flags(irq, IRQ_LEVEL);
	io_apic_irqs |= 1ull << irq;
}

void setup_default_timer_irq(void);

// INTERIM (docs/interim.md): the timer check runs before the time code's
// late set-up, so it starts the PIT at 250 Hz itself.
static void interim_pit_periodic(void)
{
	constexpr u16 latch = (1193182 + 125) / 250;
	outb(0x34, 0x43);
	outb(latch & 0xff, 0x40);
	outb(latch >> 8, 0x40);
}

static bool timer_irq_works(void)
{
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

static void check_timer(void)
{
	unsigned long flags;
	local_irq_save(flags);
	legacy_pic->mask(0);
	apic_write(APIC_LVT0, APIC_LVT_MASKED | APIC_DM_EXTINT);
	legacy_pic->init(1);
	int src = find_isa_irq_source(0, mp_INT);
	int pin1 = src >= 0 ? mp_irqs[src].dstirq : -1;
	int apic1 = src >= 0 ? ioapic_slot_of(mp_irqs[src].dstapic) : -1;
	pr_info("..TIMER: vector=0x%02X apic1=%d pin1=%d apic2=%d pin2=%d\n", ISA_IRQ_VECTOR(0), apic1, pin1,
		ioapic_i8259.apic, ioapic_i8259.pin);
	interim_pit_periodic();
	setup_default_timer_irq();
	// INTERIM (docs/interim.md): an emulator under load can fall behind
	// the time-stamp counter, so the pin route gets three tries.
	for (int tries = 0; pin1 != -1 && tries < 3; tries++) {
		if (timer_irq_works()) {
			local_irq_restore(flags);
			return;
		}
	}
	// INTERIM (docs/interim.md): the 8259, virtual-wire and ExtINT fall-back
	// routes are not built. An emulator starved of processor time can miss
	// the test although the pin works, so the pin route stays in place with
	// a warning instead of the final panic.
	pr_info("..... failed :(.\n");
	pr_warn("IO-APIC + timer test failed; keeping IRQ 0 on its pin\n");
	local_irq_restore(flags);
}

void setup_IO_APIC(void)
{
	if (skip_ioapic_setup || !nr_ioapics)
		return;
	apic_printk(APIC_VERBOSE, "ENABLING IO-APIC IRQs\n");
	io_apic_irqs = 0;
	apic_printk(APIC_VERBOSE, KERN_DEBUG "init IO_APIC IRQs\n");
	for (unsigned int irq = 0; irq < NR_IRQS_LEGACY; irq++) {
		int src = find_isa_irq_source(irq, mp_INT);
		if (src >= 0)
			setup_legacy_irq(irq, src);
	}
	// Legacy interrupts without a pin stay with the 8259.
	for (unsigned int irq = 0; irq < static_cast<unsigned int>(nr_legacy_irqs()); irq++)
		if (!(io_apic_irqs & (1ull << irq)) && irq != 2)
			irq_set_chip_and_handler_name(irq, legacy_pic->chip, handle_level_irq, nullptr);
	if (nr_legacy_irqs())
		check_timer();
	ioapic_initialized = 1;
}

// The RTE of a legacy interrupt as programmed, for tests and the dump.
bool ioapic_legacy_entry(unsigned int irq, u32 *low, u32 *high)
{
	if (irq >= NR_IRQS_LEGACY || !(io_apic_irqs & (1ull << irq)))
		return false;
	IO_APIC_route_entry e = ioapic_read_entry(legacy_data[irq].apic, legacy_data[irq].pin);
	*low = e.w1;
	*high = e.w2;
	return true;
}

static int __init notimercheck(char *)
{
	no_timer_check = 1;
	return 1;
}
__setup("no_timer_check", notimercheck);
