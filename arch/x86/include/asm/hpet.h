#pragma once
// The HPET register block: one free-running main counter and up to 32
// comparator channels, all reached with 32-bit accesses.
#include <korva/clockchips.h>
#include <korva/types.h>

constexpr unsigned int HPET_MMAP_SIZE = 1024;

constexpr unsigned int HPET_ID = 0x000;
constexpr unsigned int HPET_PERIOD = 0x004;
constexpr unsigned int HPET_CFG = 0x010;
constexpr unsigned int HPET_STATUS = 0x020;
constexpr unsigned int HPET_COUNTER = 0x0f0;
constexpr unsigned int HPET_Tn_CFG(unsigned int n) { return 0x100 + 0x20 * n; }
constexpr unsigned int HPET_Tn_CMP(unsigned int n) { return 0x108 + 0x20 * n; }
constexpr unsigned int HPET_Tn_ROUTE(unsigned int n) { return 0x110 + 0x20 * n; }
static_assert(HPET_Tn_CFG(2) == 0x140 && HPET_Tn_CMP(1) == 0x128 && HPET_Tn_ROUTE(0) == 0x110);

constexpr u32 HPET_ID_NUMBER = 0x00001f00;
constexpr unsigned int HPET_ID_NUMBER_SHIFT = 8;
constexpr u32 HPET_ID_LEGSUP = 0x00008000;

constexpr u32 HPET_CFG_ENABLE = 0x001;
constexpr u32 HPET_CFG_LEGACY = 0x002;

constexpr u32 HPET_TN_LEVEL = 0x0002;
constexpr u32 HPET_TN_ENABLE = 0x0004;
constexpr u32 HPET_TN_PERIODIC = 0x0008;
constexpr u32 HPET_TN_PERIODIC_CAP = 0x0010;
constexpr u32 HPET_TN_64BIT_CAP = 0x0020;
constexpr u32 HPET_TN_SETVAL = 0x0040;
constexpr u32 HPET_TN_32BIT = 0x0100;
constexpr u32 HPET_TN_ROUTE = 0x3e00;
constexpr u32 HPET_TN_FSB = 0x4000;
constexpr u32 HPET_TN_FSB_CAP = 0x8000;
constexpr unsigned int HPET_TN_ROUTE_SHIFT = 9;

// Bits a channel's configuration may carry after the driver cleared the
// ones it owns: everything else is unknown to it.
constexpr u32 HPET_TN_UNKNOWN_BITS = 0xffff00c1;

// Accepted main-counter periods in femtoseconds: 10 GHz down to 10 MHz.
constexpr u32 HPET_MIN_PERIOD = 100000;
constexpr u32 HPET_MAX_PERIOD = 100000000;
constexpr u64 FSEC_PER_SEC = 1000000000000000ULL;

// A comparator set closer than this to the counter may already be behind.
constexpr s32 HPET_MIN_CYCLES = 128;
// Clock-event limits in counter ticks.
constexpr unsigned long HPET_MIN_PROG_DELTA = 192;
constexpr unsigned long HPET_MAX_PROG_DELTA = 0x7FFFFFFF;

// Pure arithmetic of the driver (portable, host-tested).
inline bool hpet_period_valid(u32 period) { return period >= HPET_MIN_PERIOD && period <= HPET_MAX_PERIOD; }
inline u64 hpet_freq_from_period(u32 period) { return FSEC_PER_SEC / period; }
inline unsigned int hpet_last_channel(u32 id) { return (id & HPET_ID_NUMBER) >> HPET_ID_NUMBER_SHIFT; }
// Result of setting the comparator to cnt with the counter now at now.
inline int hpet_cmp_result(u32 cnt, u32 now) { return static_cast<s32>(cnt - now) < HPET_MIN_CYCLES ? -62 : 0; }
// One tick in counter ticks for a device with this conversion.
inline u32 hpet_tick_delta(u32 mult, u32 shift, u64 tick_ns)
{
	return static_cast<u32>((tick_ns * mult) >> shift);
}

// Channels that signal by message serve as per-CPU clock-event devices
// when the local APIC timer stops in deep idle. With legacy replacement,
// channels 0 and 1 carry the PIT and RTC lines; the last channel is never
// taken.
inline unsigned int hpet_msi_first_channel(u32 id) { return (id & HPET_ID_LEGSUP) ? 2 : 0; }

// Offers each MSI-capable channel from first on (never the last one) to
// assign(channel), which says whether it took it, until max were taken.
// Returns the number taken.
template <typename CfgOf, typename Assign>
unsigned int hpet_msi_walk(unsigned int first, unsigned int channels, unsigned int max, CfgOf cfg_of,
			   Assign assign)
{
	unsigned int taken = 0;
	for (unsigned int i = first; i + 1 < channels && taken < max; i++) {
		if (!(cfg_of(i) & HPET_TN_FSB_CAP))
			continue;
		if (assign(i))
			taken++;
	}
	return taken;
}

// What the block offers the character device: its address, the channels
// the kernel keeps for itself (bit n for channel n) and each channel's
// interrupt.
constexpr unsigned int HPET_MAX_TIMERS = 32;
struct hpet_data {
	unsigned long hd_phys_address;
	void *hd_address;
	unsigned short hd_nirqs;
	u32 hd_state;
	unsigned int hd_irq[HPET_MAX_TIMERS];
};
// Channels 0 and 1 belong to the legacy PIT and RTC pins (IRQ 2 and 8);
// the others report their configured IO-APIC route.
template <typename CfgOf> void hpet_reserve_legacy(hpet_data *hd, unsigned int channels, CfgOf cfg_of)
{
	hd->hd_nirqs = static_cast<unsigned short>(channels);
	hd->hd_state = 0x3;
	hd->hd_irq[0] = 2;
	hd->hd_irq[1] = 8;
	for (unsigned int i = 2; i < channels && i < HPET_MAX_TIMERS; i++)
		hd->hd_irq[i] = (cfg_of(i) & HPET_TN_ROUTE) >> HPET_TN_ROUTE_SHIFT;
}

// Boot options: the flags "hpet=" sets from its comma-separated words.
struct hpet_options {
	bool disable, force, verbose;
};
void hpet_parse_options(const char *str, hpet_options *opt);

// A channel serving one CPU.
constexpr unsigned int HPET_DEV_USED = 0x4;
constexpr unsigned int HPET_DEV_VALID = 0x8;
constexpr unsigned int HPET_DEV_FSB_CAP = 0x1000;
constexpr unsigned int HPET_DEV_PERI_CAP = 0x2000;

// The driver's interface to the rest of the kernel.
extern unsigned long hpet_address;
extern u8 hpet_blockid;
extern bool boot_hpet_disable;
extern bool hpet_force_user;
extern bool hpet_verbose;
extern bool hpet_msi_disable;
extern u64 hpet_freq;
int is_hpet_enabled(void);
u32 hpet_readl(unsigned int offset);
int hpet_enable(void);
void hpet_disable(void);

struct hpet_dev {
	clock_event_device evt;
	unsigned int num;
	int cpu;
	unsigned int irq;
	unsigned int flags;
	char name[10];
};
// The channel a CPU's per-CPU device runs on, or null.
hpet_dev *hpet_cpu_channel(unsigned int cpu);

// The message-signalled interrupts of the channels (the domain calls the
// driver's hooks for mask, unmask and message writes).
struct irq_data;
struct irq_domain;
struct msi_msg;
void hpet_msi_unmask(irq_data *data);
void hpet_msi_mask(irq_data *data);
void hpet_msi_write(hpet_dev *hdev, msi_msg *msg);
void hpet_msi_read(hpet_dev *hdev, msi_msg *msg);
irq_domain *hpet_create_irq_domain(int hpet_id);
int hpet_assign_irq(irq_domain *domain, hpet_dev *dev, int dev_num);
