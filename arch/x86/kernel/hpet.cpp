// The HPET: its main counter as a clocksource and channel 0, routed like
// the PIT through legacy replacement, as the global clock-event device that
// usually ends up delivering the broadcast tick. The firmware's settings are
// kept so shutdown can hand the block back as it was found.
#include <asm/cpufeature.h>
#include <asm/delay.h>
#include <asm/hpet.h>
#include <asm/io.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <korva/atomic.h>
#include <korva/clockchips.h>
#include <korva/clocksource.h>
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/irqflags.h>
#include <korva/jiffies.h>
#include <korva/preempt.h>
#include <korva/printk.h>
#include <korva/slab.h>
#include <korva/smp.h>

static u8 *hpet_virt_address;
u64 hpet_freq;
static unsigned int hpet_num_timers;
static u32 *hpet_boot_cfg;
static bool hpet_legacy_int_enabled;
bool hpet_msi_disable;

// The last counter value read and a lock, as one word: concurrent readers
// share one (slow, uncached) register access.
union hpet_lock_word {
	u64 word;
	struct {
		u32 lock;
		u32 value;
	};
};
static_assert(sizeof(hpet_lock_word) == 8);
static hpet_lock_word hpet_lock_val;

u32 hpet_readl(unsigned int offset) { return readl(hpet_virt_address + offset); }
static void hpet_writel(u32 v, unsigned int offset) { writel(v, hpet_virt_address + offset); }

int is_hpet_enabled(void) { return !boot_hpet_disable && hpet_address && hpet_legacy_int_enabled; }

static void _hpet_print_config(const char *function, int line)
{
	pr_info("hpet: %s(%d):\n", function, line);
	pr_info("hpet: ID: 0x%x, PERIOD: 0x%x\n", hpet_readl(HPET_ID), hpet_readl(HPET_PERIOD));
	pr_info("hpet: CFG: 0x%x, STATUS: 0x%x\n", hpet_readl(HPET_CFG), hpet_readl(HPET_STATUS));
	pr_info("hpet: COUNTER_l: 0x%x, COUNTER_h: 0x%x\n", hpet_readl(HPET_COUNTER), hpet_readl(HPET_COUNTER + 4));
	unsigned int timers = hpet_last_channel(hpet_readl(HPET_ID)) + 1;
	for (unsigned int i = 0; i < timers; i++) {
		pr_info("hpet: T%d: CFG_l: 0x%x, CFG_h: 0x%x\n", i, hpet_readl(HPET_Tn_CFG(i)),
			hpet_readl(HPET_Tn_CFG(i) + 4));
		pr_info("hpet: T%d: CMP_l: 0x%x, CMP_h: 0x%x\n", i, hpet_readl(HPET_Tn_CMP(i)),
			hpet_readl(HPET_Tn_CMP(i) + 4));
		pr_info("hpet: T%d ROUTE_l: 0x%x, ROUTE_h: 0x%x\n", i, hpet_readl(HPET_Tn_ROUTE(i)),
			hpet_readl(HPET_Tn_ROUTE(i) + 4));
	}
}

#define hpet_print_config()                                                                                  \
	do {                                                                                                 \
		if (hpet_verbose)                                                                            \
			_hpet_print_config(__func__, __LINE__);                                              \
	} while (0)

static void hpet_stop_counter(void)
{
	u32 cfg = hpet_readl(HPET_CFG);
	hpet_writel(cfg & ~HPET_CFG_ENABLE, HPET_CFG);
}

static void hpet_start_counter(void)
{
	u32 cfg = hpet_readl(HPET_CFG);
	hpet_writel(cfg | HPET_CFG_ENABLE, HPET_CFG);
}

static void hpet_reset_counter(void)
{
	hpet_writel(0, HPET_COUNTER);
	hpet_writel(0, HPET_COUNTER + 4);
}

static void hpet_restart_counter(void)
{
	hpet_stop_counter();
	hpet_reset_counter();
	hpet_start_counter();
}

static void hpet_enable_legacy_int(void)
{
	u32 cfg = hpet_readl(HPET_CFG);
	hpet_writel(cfg | HPET_CFG_LEGACY, HPET_CFG);
	hpet_legacy_int_enabled = true;
}

// ---------------------------------------------------------------------
// The clocksource.

static u64 read_hpet(clocksource *)
{
	if (in_nmi())
		return hpet_readl(HPET_COUNTER);
	hpet_lock_word old;
	old.word = READ_ONCE(hpet_lock_val.word);
	if (!old.lock) {
		unsigned long flags;
		local_irq_save(flags);
		hpet_lock_word locked = old;
		locked.lock = 1;
		if (try_cmpxchg(&hpet_lock_val.word, &old.word, locked.word)) {
			hpet_lock_word n;
			n.lock = 0;
			n.value = hpet_readl(HPET_COUNTER);
			WRITE_ONCE(hpet_lock_val.word, n.word);
			local_irq_restore(flags);
			return n.value;
		}
		local_irq_restore(flags);
	}
	// Someone else is reading the register: take the value it stores.
	hpet_lock_word n;
	do {
		cpu_relax();
		n.word = READ_ONCE(hpet_lock_val.word);
	} while (n.value == old.value && n.lock);
	return n.value;
}

static void hpet_resume_counter(clocksource *) { hpet_restart_counter(); }

static clocksource clocksource_hpet = {
	.read = read_hpet,
	.mask = CLOCKSOURCE_MASK(32),
	.name = "hpet",
	.rating = 250,
	.flags = CS_CONTINUOUS,
	.resume = hpet_resume_counter,
};

static bool hpet_clocksource_register(void)
{
	hpet_restart_counter();
	u32 start = hpet_readl(HPET_COUNTER);
	u64 t1 = rdtsc();
	// A block that does not count would stall time; 200,000 cycles are
	// far longer than one counter period on any machine.
	u32 now;
	do {
		now = hpet_readl(HPET_COUNTER);
		if (now != start)
			break;
	} while (rdtsc() - t1 < 200000);
	if (now == start) {
		pr_warn("HPET counter not counting. HPET disabled\n");
		return false;
	}
	clocksource_register_hz(&clocksource_hpet, static_cast<u32>(hpet_freq));
	return true;
}

// ---------------------------------------------------------------------
// Channel operations and the legacy clock-event device.

static int hpet_clkevt_set_state_periodic(clock_event_device *evt, unsigned int channel)
{
	hpet_stop_counter();
	u32 delta = hpet_tick_delta(evt->mult, evt->shift, NSEC_PER_SEC / HZ);
	u32 cmp = hpet_readl(HPET_COUNTER) + delta;
	u32 cfg = hpet_readl(HPET_Tn_CFG(channel));
	cfg |= HPET_TN_ENABLE | HPET_TN_PERIODIC | HPET_TN_SETVAL | HPET_TN_32BIT;
	hpet_writel(cfg, HPET_Tn_CFG(channel));
	hpet_writel(cmp, HPET_Tn_CMP(channel));
	udelay(1);
	// With the set-value bit the first write placed the comparator; this
	// one sets the period.
	hpet_writel(delta, HPET_Tn_CMP(channel));
	hpet_start_counter();
	hpet_print_config();
	return 0;
}

static int hpet_clkevt_set_state_oneshot(unsigned int channel)
{
	u32 cfg = hpet_readl(HPET_Tn_CFG(channel));
	cfg &= ~HPET_TN_PERIODIC;
	cfg |= HPET_TN_ENABLE | HPET_TN_32BIT;
	hpet_writel(cfg, HPET_Tn_CFG(channel));
	return 0;
}

static int hpet_clkevt_set_state_shutdown(unsigned int channel)
{
	u32 cfg = hpet_readl(HPET_Tn_CFG(channel));
	hpet_writel(cfg & ~HPET_TN_ENABLE, HPET_Tn_CFG(channel));
	return 0;
}

static int hpet_clkevt_set_next_event(unsigned long delta, unsigned int channel)
{
	u32 cnt = hpet_readl(HPET_COUNTER) + static_cast<u32>(delta);
	hpet_writel(cnt, HPET_Tn_CMP(channel));
	// The counter may have passed the comparator while it was written;
	// the interrupt would then come only after a full wrap.
	return hpet_cmp_result(cnt, hpet_readl(HPET_COUNTER));
}

static int hpet_legacy_set_periodic(clock_event_device *evt) { return hpet_clkevt_set_state_periodic(evt, 0); }
static int hpet_legacy_set_oneshot(clock_event_device *) { return hpet_clkevt_set_state_oneshot(0); }
static int hpet_legacy_shutdown(clock_event_device *) { return hpet_clkevt_set_state_shutdown(0); }
static int hpet_legacy_next_event(unsigned long delta, clock_event_device *)
{
	return hpet_clkevt_set_next_event(delta, 0);
}
static int hpet_legacy_resume(clock_event_device *)
{
	hpet_enable_legacy_int();
	hpet_print_config();
	return 0;
}

static clock_event_device hpet_clockevent = {
	.set_next_event = hpet_legacy_next_event,
	.features = CLOCK_EVT_CAP_PERIODIC | CLOCK_EVT_CAP_ONESHOT,
	.set_state_periodic = hpet_legacy_set_periodic,
	.set_state_oneshot = hpet_legacy_set_oneshot,
	.set_state_shutdown = hpet_legacy_shutdown,
	.tick_resume = hpet_legacy_resume,
	.name = "hpet",
	.rating = 50,
	.irq = 0,
};

static void hpet_legacy_clockevent_register(void)
{
	hpet_enable_legacy_int();
	hpet_clockevent.cpumask = tick_cpumask_of(smp_processor_id());
	clockevents_config_and_register(&hpet_clockevent, static_cast<u32>(hpet_freq), HPET_MIN_PROG_DELTA,
				       HPET_MAX_PROG_DELTA);
	global_clock_event = &hpet_clockevent;
	pr_debug("hpet clockevent registered\n");
}

// ---------------------------------------------------------------------
// Start-up and shutdown.

int hpet_enable(void)
{
	if (boot_hpet_disable || !hpet_address)
		return 0;
	hpet_virt_address = static_cast<u8 *>(ioremap_nocache(hpet_address, HPET_MMAP_SIZE));
	if (!hpet_virt_address)
		return 0;
	u32 period = hpet_readl(HPET_PERIOD);
	u32 cfg = 0xFFFFFFFF;
	// A block behind a bridge that is not yet decoding reads as all ones
	// for a while.
	for (int i = 0; i <= 1000 && cfg == 0xFFFFFFFF; i++)
		cfg = hpet_readl(HPET_CFG);
	if (cfg == 0xFFFFFFFF) {
		pr_warn("HPET config register value = 0xFFFFFFFF. Disabling HPET\n");
		goto out_nohpet;
	}
	if (!hpet_period_valid(period))
		goto out_nohpet;
	hpet_freq = hpet_freq_from_period(period);
	{
		u32 id = hpet_readl(HPET_ID);
		hpet_print_config();
		unsigned int last = hpet_last_channel(id);
		// One channel cannot serve both the tick and anything else.
		if (!last)
			goto out_nohpet;
		hpet_num_timers = last + 1;
		hpet_boot_cfg = static_cast<u32 *>(kcalloc(last + 2, sizeof(*hpet_boot_cfg), GFP_KERNEL));
		if (hpet_boot_cfg)
			*hpet_boot_cfg = cfg;
		else
			pr_warn("HPET initial state will not be saved\n");
		cfg &= ~(HPET_CFG_ENABLE | HPET_CFG_LEGACY);
		hpet_writel(cfg, HPET_CFG);
		if (cfg)
			pr_warn("Unrecognized bits %#x set in global cfg\n", cfg);
		for (unsigned int i = 0; i <= last; i++) {
			cfg = hpet_readl(HPET_Tn_CFG(i));
			if (hpet_boot_cfg)
				hpet_boot_cfg[i + 1] = cfg;
			cfg &= ~(HPET_TN_ENABLE | HPET_TN_LEVEL | HPET_TN_FSB);
			hpet_writel(cfg, HPET_Tn_CFG(i));
			cfg &= HPET_TN_UNKNOWN_BITS;
			if (cfg)
				pr_warn("Unrecognized bits %#x set in cfg#%u\n", cfg, i);
		}
		hpet_print_config();
		if (!hpet_clocksource_register())
			goto out_nohpet;
		if (id & HPET_ID_LEGSUP) {
			hpet_legacy_clockevent_register();
			return 1;
		}
		return 0;
	}
out_nohpet:
	iounmap(hpet_virt_address);
	hpet_virt_address = nullptr;
	hpet_address = 0;
	return 0;
}

int hpet_late_init(void)
{
	if (boot_hpet_disable)
		return -ENODEV;
	if (!hpet_address || !hpet_virt_address)
		return -ENODEV;
	hpet_print_config();
	// INTERIM (docs/interim.md): no per-CPU MSI channels (no HPET MSI
	// interrupt domain) and no channels reserved for a character device.
	return 0;
}
fs_initcall(hpet_late_init);

void hpet_disable(void)
{
	if (!is_hpet_enabled() || !hpet_virt_address)
		return;
	bool saved = hpet_boot_cfg != nullptr;
	u32 cfg;
	if (saved) {
		cfg = *hpet_boot_cfg;
	} else {
		cfg = hpet_readl(HPET_CFG);
		if (hpet_legacy_int_enabled) {
			cfg &= ~HPET_CFG_LEGACY;
			hpet_legacy_int_enabled = false;
		}
	}
	hpet_writel(cfg & ~HPET_CFG_ENABLE, HPET_CFG);
	if (!saved)
		return;
	for (unsigned int id = 0; id < hpet_num_timers; id++)
		hpet_writel(hpet_boot_cfg[id + 1], HPET_Tn_CFG(id));
	if (*hpet_boot_cfg & HPET_CFG_ENABLE)
		hpet_writel(*hpet_boot_cfg, HPET_CFG);
}
