#pragma once
// The legacy 8259 interrupt controller pair and the legacy-controller table.
#include <korva/irq.h>

struct legacy_pic {
	int nr_legacy_irqs;
	irq_chip *chip;
	void (*mask)(unsigned int irq);
	void (*unmask)(unsigned int irq);
	void (*mask_all)(void);
	void (*restore_mask)(void);
	void (*init)(int auto_eoi);
	int (*probe)(void);
	int (*irq_pending)(unsigned int irq);
	void (*make_irq)(unsigned int irq);
};

extern struct legacy_pic default_legacy_pic;
extern struct legacy_pic null_legacy_pic;
extern struct legacy_pic *legacy_pic;
extern irq_chip i8259A_chip;
extern unsigned int cached_irq_mask;
extern u64 io_apic_irqs;

constexpr unsigned int NR_IRQS_LEGACY = 16;
inline int nr_legacy_irqs() { return legacy_pic->nr_legacy_irqs; }

constexpr u16 PIC_MASTER_CMD = 0x20;
constexpr u16 PIC_MASTER_IMR = 0x21;
constexpr u16 PIC_SLAVE_CMD = 0xa0;
constexpr u16 PIC_SLAVE_IMR = 0xa1;
constexpr unsigned int PIC_CASCADE_IR = 2;

void mask_8259A_irq(unsigned int irq);
void unmask_8259A_irq(unsigned int irq);
void mask_8259A(void);
void unmask_8259A(void);
void init_8259A(int auto_eoi);
int probe_8259A(void);
int i8259A_irq_pending(unsigned int irq);
