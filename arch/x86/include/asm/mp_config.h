#pragma once
// The interrupt-routing records learnt from firmware: I/O APICs and the
// interrupt sources on their pins.
#include <korva/types.h>

constexpr unsigned int MAX_IO_APICS = 128;
constexpr unsigned int MAX_IRQ_SOURCES = 1024;
constexpr int MP_INTSRC = 3;
constexpr int mp_INT = 0;
constexpr int mp_ExtINT = 3;
constexpr int MP_ISA_BUS = 0;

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

struct mp_ioapic_gsi {
	u32 gsi_base;
	u32 gsi_end;
};

struct ioapic_registration {
	int apic_id;
	u32 address;
	mp_ioapic_gsi gsi_config;
	int nr_registers;
	int type; // interrupt-domain configuration: 1 legacy, 3 dynamic
};

extern mpc_intsrc mp_irqs[MAX_IRQ_SOURCES];
extern int mp_irq_entries;
extern ioapic_registration ioapics_registered[MAX_IO_APICS];
extern int nr_ioapics;
extern u32 gsi_top;
extern bool smp_found_config;
extern bool skip_ioapic_setup;

// The firmware's I/O APIC: id, register window and first global interrupt.
int mp_register_ioapic(int id, u32 address, u32 gsi_base, int type);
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
