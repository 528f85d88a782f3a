#pragma once
// The interrupt-routing records learnt from firmware: I/O APICs and the
// interrupt sources on their pins.
#include <korva/types.h>

constexpr unsigned int MAX_IO_APICS = 128;
constexpr unsigned int MAX_IRQ_SOURCES = 1024;
constexpr int MP_IOAPIC = 2;
constexpr int MP_INTSRC = 3;
constexpr int MP_ISA_BUS = 0;
constexpr int MPC_APIC_USABLE = 0x01;
constexpr unsigned int MAX_MP_BUSSES = 256;

// What an interrupt-source record delivers on its pin.
enum mp_irq_source_types : int {
	mp_INT = 0,
	mp_NMI = 1,
	mp_SMI = 2,
	mp_ExtINT = 3,
};

enum ioapic_domain_type : int {
	IOAPIC_DOMAIN_INVALID = 0,
	IOAPIC_DOMAIN_LEGACY = 1,
	IOAPIC_DOMAIN_STRICT = 2,
	IOAPIC_DOMAIN_DYNAMIC = 3,
};

struct mpc_intsrc {
	unsigned char type;
	unsigned char irqtype;
	unsigned short irqflag;
	unsigned char srcbus;
	unsigned char srcbusirq;
	unsigned char dstapic;
	unsigned char dstirq;
};

static_assert(sizeof(mpc_intsrc) == 8);

// The firmware's description of one IO-APIC, in the MP-table record form.
struct mpc_ioapic {
	unsigned char type;
	unsigned char apicid;
	unsigned char apicver;
	unsigned char flags;
	unsigned int apicaddr;
};
static_assert(sizeof(mpc_ioapic) == 8);
static_assert(__builtin_offsetof(mpc_ioapic, apicaddr) == 4);

struct mp_ioapic_gsi {
	u32 gsi_base;
	u32 gsi_end;
};

struct irq_domain_ops;
struct fwnode_handle;
// How the IRQ domain of an IO-APIC numbers its pins.
struct ioapic_domain_cfg {
	ioapic_domain_type type;
	const irq_domain_ops *ops;
	fwnode_handle *dev;
};

union IO_APIC_route_entry;
struct resource;
struct ioapic_registration {
	int nr_registers; // 0: free slot
	IO_APIC_route_entry *saved_registers;
	mpc_ioapic mp_config;
	mp_ioapic_gsi gsi_config;
	ioapic_domain_cfg irqdomain_cfg;
	resource *iomem_res;
};

extern mpc_intsrc mp_irqs[MAX_IRQ_SOURCES];
extern int mp_irq_entries;
extern ioapic_registration ioapics[MAX_IO_APICS];
// Set for bus numbers whose interrupt sources are not PCI (ISA and the like).
extern unsigned long mp_bus_not_pci[MAX_MP_BUSSES / (8 * sizeof(unsigned long))];
extern const irq_domain_ops mp_ioapic_irqdomain_ops;
extern int nr_ioapics;
extern u32 gsi_top;
extern bool smp_found_config;
extern bool skip_ioapic_setup;

// The firmware's I/O APIC: id, register window and first global interrupt.
int mp_register_ioapic(int id, u32 address, u32 gsi_base, const ioapic_domain_cfg *cfg);
int mp_unregister_ioapic(u32 gsi_base);
int mp_ioapic_hotplug_add(int idx);
// Suspend and resume of the redirection entries.
int save_ioapic_entries(void);
void mask_ioapic_entries(void);
int restore_ioapic_entries(void);
void ioapic_resume(void);
int mp_find_ioapic(u32 gsi);
bool mp_ioapic_registered(u32 gsi_base);
int mpc_ioapic_id(int idx);
unsigned int mpc_ioapic_addr(int idx);

// IO-APIC register reads and the return to the firmware's interrupt mode.
struct x86_apic_ops_t {
	unsigned int (*io_apic_read)(unsigned int apic, unsigned int reg);
	void (*restore)(void);
};
extern x86_apic_ops_t x86_apic_ops;
void restore_boot_irq_mode(void);
void ioapic_zap_locks(void);
void disable_ioapic_support(void);
extern int noioapicquirk, noioapicreroute;
// Set: the IO-APIC set-up trusts the timer pin without testing that it ticks.
extern int no_timer_check;
int mp_find_ioapic_pin(int ioapic, u32 gsi);
int find_isa_irq_pin(int irq, int type);
int find_isa_irq_apic(int irq, int type);
void mp_save_irq(const mpc_intsrc *m);
void mp_reset_registry(void);

struct irq_domain;
struct irq_alloc_info;
// Mapping a GSI to an interrupt number through the IO-APIC domains.
int mp_map_gsi_to_irq(u32 gsi, unsigned int flags, irq_alloc_info *info);
void mp_unmap_irq(int irq);
void ioapic_set_alloc_attr(irq_alloc_info *info, int node, int trigger, int polarity);
int acpi_get_override_irq(u32 gsi, int *trigger, int *polarity);
int mp_irqdomain_ioapic_idx(irq_domain *domain);
irq_domain *mp_ioapic_domain(int ioapic);
// The number of redirection entries of an I/O APIC; the hardware layer
// reads it from the version register, tests set it.
extern int (*io_apic_nr_registers_hook)(u32 address);
// Register access of an IO-APIC being registered (its ID in register 0).
extern u32 (*io_apic_reg_read_hook)(u32 address, u32 reg);
extern void (*io_apic_reg_write_hook)(u32 address, u32 reg, u32 value);

// The IO-APIC's identification registers, as read through the index/data window.
union IO_APIC_reg_00 {
	u32 raw;
	struct {
		u32 __reserved_2 : 14, LTS : 1, delivery_type : 1, __reserved_1 : 8, ID : 8;
	} bits;
};
union IO_APIC_reg_01 {
	u32 raw;
	struct {
		u32 version : 8, __reserved_2 : 7, PRQ : 1, entries : 8, __reserved_1 : 8;
	} bits;
};
union IO_APIC_reg_02 {
	u32 raw;
	struct {
		u32 __reserved_2 : 24, arbitration : 4, __reserved_1 : 4;
	} bits;
};
union IO_APIC_reg_03 {
	u32 raw;
	struct {
		u32 boot_DT : 1, __reserved_1 : 31;
	} bits;
};
static_assert(sizeof(IO_APIC_reg_00) == 4 && sizeof(IO_APIC_reg_01) == 4);
static_assert(sizeof(IO_APIC_reg_02) == 4 && sizeof(IO_APIC_reg_03) == 4);
