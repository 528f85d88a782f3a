#pragma once
// Message-signalled interrupts: the message and its composition from the
// vector and destination chosen for an interrupt.
#include <korva/types.h>

struct msi_msg {
	u32 address_lo;
	u32 address_hi;
	u32 data;
};

// The vector configuration of an interrupt: where and on which vector.
struct irq_cfg {
	unsigned int dest_apicid;
	unsigned int vector;
};

constexpr u32 MSI_ADDR_BASE_LO = 0xfee00000;
constexpr u32 MSI_ADDR_DEST_ID_SHIFT = 12;
constexpr u32 MSI_ADDR_DEST_MODE_LOGICAL = 1u << 2;
constexpr u32 MSI_ADDR_REDIRECTION_LOWPRI = 1u << 3;
constexpr u32 MSI_DATA_LEVEL_ASSERT = 1u << 14;
constexpr u32 MSI_DATA_TRIGGER_LEVEL = 1u << 15;
constexpr u32 MSI_DATA_DELIVERY_FIXED = 0;

void __irq_msi_compose_msg(const irq_cfg *cfg, msi_msg *msg);
bool x2apic_enabled(void);
