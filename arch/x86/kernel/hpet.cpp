// The HPET: its main counter as a clocksource and channel 0, routed like
// the PIT through legacy replacement, as the global clock-event device that
// usually ends up delivering the broadcast tick. Where the local APIC timer
// stops in deep idle, channels that signal by message become per-CPU
// clock-event devices, one per CPU while it is online. The firmware's
// settings are kept so shutdown can hand the block back as it was found.
#include <asm/cpufeature.h>
#include <asm/delay.h>
#include <asm/hpet.h>
#include <asm/io.h>
#include <asm/msi.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <korva/atomic.h>
#include <korva/bug.h>
#include <korva/clockchips.h>
#include <korva/clocksource.h>
#include <korva/cpuhotplug.h>
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/interrupt.h>
#include <korva/irqdomain.h>
#include <korva/irqflags.h>
#include <korva/jiffies.h>
#include <korva/kernel.h>
#include <korva/percpu.h>
#include <korva/preempt.h>
#include <korva/printk.h>
#include <korva/slab.h>
#include <korva/smp.h>
#include <korva/sprintf.h>
#include <korva/string.h>
#include <korva/workqueue.h>

static u8 *hpet_virt_address;
u64 hpet_freq;
static unsigned int hpet_num_timers;
static u32 *hpet_boot_cfg;
static bool hpet_legacy_int_enabled;
bool hpet_msi_disable;
static hpet_dev *hpet_devs;
static irq_domain *hpet_domain;
static DEFINE_PER_CPU(hpet_dev *, cpu_hpet_dev);
// INTERIM (docs/interim.md): kept for the character device, which is not
// there to take it.
static hpet_data hpet_reserved;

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
// Channels that signal by message: one per-CPU clock-event device each.

static hpet_dev *hpet_dev_of(irq_data *data) { return static_cast<hpet_dev *>(data->common->handler_data); }
static hpet_dev *evt_to_hpet_dev(clock_event_device *evt) { return container_of(evt, hpet_dev, evt); }

void hpet_msi_unmask(irq_data *data)
{
	hpet_dev *hdev = hpet_dev_of(data);
	u32 cfg = hpet_readl(HPET_Tn_CFG(hdev->num));
	hpet_writel(cfg | HPET_TN_ENABLE | HPET_TN_FSB, HPET_Tn_CFG(hdev->num));
}

void hpet_msi_mask(irq_data *data)
{
	hpet_dev *hdev = hpet_dev_of(data);
	u32 cfg = hpet_readl(HPET_Tn_CFG(hdev->num));
	hpet_writel(cfg & ~(HPET_TN_ENABLE | HPET_TN_FSB), HPET_Tn_CFG(hdev->num));
}

void hpet_msi_write(hpet_dev *hdev, msi_msg *msg)
{
	hpet_writel(msg->data, HPET_Tn_ROUTE(hdev->num));
	hpet_writel(msg->address_lo, HPET_Tn_ROUTE(hdev->num) + 4);
}

void hpet_msi_read(hpet_dev *hdev, msi_msg *msg)
{
	msg->data = hpet_readl(HPET_Tn_ROUTE(hdev->num));
	msg->address_lo = hpet_readl(HPET_Tn_ROUTE(hdev->num) + 4);
	msg->address_hi = 0;
}

static int hpet_msi_shutdown(clock_event_device *evt)
{
	return hpet_clkevt_set_state_shutdown(evt_to_hpet_dev(evt)->num);
}
static int hpet_msi_set_oneshot(clock_event_device *evt)
{
	return hpet_clkevt_set_state_oneshot(evt_to_hpet_dev(evt)->num);
}
static int hpet_msi_set_periodic(clock_event_device *evt)
{
	return hpet_clkevt_set_state_periodic(evt, evt_to_hpet_dev(evt)->num);
}
static int hpet_msi_next_event(unsigned long delta, clock_event_device *evt)
{
	return hpet_clkevt_set_next_event(delta, evt_to_hpet_dev(evt)->num);
}

static int hpet_msi_resume(clock_event_device *evt)
{
	hpet_dev *hdev = evt_to_hpet_dev(evt);
	msi_msg msg = {};
	// The message was lost with the block's state: write it again.
	irq_chip_compose_msi_msg(irq_get_irq_data(hdev->irq), &msg);
	hpet_msi_write(hdev, &msg);
	u32 cfg = hpet_readl(HPET_Tn_CFG(hdev->num));
	hpet_writel(cfg | HPET_TN_ENABLE | HPET_TN_FSB, HPET_Tn_CFG(hdev->num));
	return 0;
}

static irqreturn_t hpet_interrupt_handler(int, void *data)
{
	hpet_dev *hdev = static_cast<hpet_dev *>(data);
	clock_event_device *evt = &hdev->evt;
	if (!evt->event_handler) {
		pr_info("Spurious HPET timer interrupt on HPET timer %d\n", hdev->num);
		return IRQ_HANDLED;
	}
	evt->event_handler(evt);
	return IRQ_HANDLED;
}

static int hpet_setup_irq(hpet_dev *hdev)
{
	if (request_irq(hdev->irq, hpet_interrupt_handler, IRQRF_TIMER_COMBINATION | IRQRF_NOBALANCING, hdev->name,
			hdev))
		return -1;
	disable_irq(hdev->irq);
	irq_set_affinity(hdev->irq, cpumask_of(static_cast<unsigned int>(hdev->cpu)));
	enable_irq(hdev->irq);
	pr_debug("hpet: %s irq %d for MSI\n", hdev->name, hdev->irq);
	return 0;
}

static void init_one_hpet_msi_clockevent(hpet_dev *hdev, int cpu)
{
	clock_event_device *evt = &hdev->evt;
	hdev->cpu = cpu;
	per_cpu(cpu_hpet_dev, static_cast<unsigned int>(cpu)) = hdev;
	evt->name = hdev->name;
	// A device whose interrupt never arrives would stop this CPU's tick:
	// without the interrupt the channel goes back to the pool unused.
	if (hpet_setup_irq(hdev)) {
		per_cpu(cpu_hpet_dev, static_cast<unsigned int>(cpu)) = nullptr;
		__atomic_fetch_and(&hdev->flags, ~HPET_DEV_USED, __ATOMIC_SEQ_CST);
		return;
	}
	evt->irq = static_cast<int>(hdev->irq);
	evt->rating = 110;
	evt->features = CLOCK_EVT_CAP_ONESHOT;
	if (hdev->flags & HPET_DEV_PERI_CAP) {
		evt->features |= CLOCK_EVT_CAP_PERIODIC;
		evt->set_state_periodic = hpet_msi_set_periodic;
	}
	evt->set_state_shutdown = hpet_msi_shutdown;
	evt->set_state_oneshot = hpet_msi_set_oneshot;
	evt->tick_resume = hpet_msi_resume;
	evt->set_next_event = hpet_msi_next_event;
	evt->cpumask = tick_cpumask_of(cpu);
	clockevents_config_and_register(evt, static_cast<u32>(hpet_freq), HPET_MIN_PROG_DELTA, HPET_MAX_PROG_DELTA);
}

static hpet_dev *hpet_get_unused_timer(void)
{
	if (!hpet_devs)
		return nullptr;
	for (unsigned int i = 0; i < hpet_num_timers; i++) {
		hpet_dev *hdev = &hpet_devs[i];
		if (!(hdev->flags & HPET_DEV_VALID))
			continue;
		if (__atomic_fetch_or(&hdev->flags, HPET_DEV_USED, __ATOMIC_SEQ_CST) & HPET_DEV_USED)
			continue;
		return hdev;
	}
	return nullptr;
}

hpet_dev *hpet_cpu_channel(unsigned int cpu) { return per_cpu(cpu_hpet_dev, cpu); }

namespace {
struct hpet_work_struct {
	work_struct work;
	unsigned int cpu;
};
} // namespace

static void hpet_work(work_struct *w)
{
	hpet_work_struct *hw = container_of(w, hpet_work_struct, work);
	hpet_dev *hdev = hpet_get_unused_timer();
	if (!hdev)
		return;
	int cpu = smp_processor_id();
	WARN_ON(static_cast<unsigned int>(cpu) != hw->cpu);
	init_one_hpet_msi_clockevent(hdev, cpu);
}

// The device must be registered from the CPU it serves: a worker bound to
// that CPU does it.
static int hpet_cpuhp_online(unsigned int cpu)
{
	hpet_work_struct work;
	INIT_WORK_ONSTACK(&work.work, hpet_work);
	work.cpu = cpu;
	schedule_work_on(static_cast<int>(cpu), &work.work);
	flush_work(&work.work);
	return 0;
}

static int hpet_cpuhp_dead(unsigned int cpu)
{
	hpet_dev *hdev = per_cpu(cpu_hpet_dev, cpu);
	if (!hdev)
		return 0;
	free_irq(hdev->irq, hdev);
	__atomic_fetch_and(&hdev->flags, ~HPET_DEV_USED, __ATOMIC_SEQ_CST);
	per_cpu(cpu_hpet_dev, cpu) = nullptr;
	return 0;
}

static void hpet_msi_capability_lookup(unsigned int start)
{
	if (hpet_msi_disable || boot_cpu_has(X86_FEATURE_ARAT))
		return;
	u32 id = hpet_readl(HPET_ID);
	hpet_print_config();
	unsigned int channels = hpet_last_channel(id) + 1;
	hpet_domain = hpet_create_irq_domain(hpet_blockid);
	if (!hpet_domain)
		return;
	hpet_devs = static_cast<hpet_dev *>(kcalloc(channels, sizeof(hpet_dev), GFP_KERNEL));
	if (!hpet_devs)
		return;
	hpet_num_timers = channels;
	unsigned int slot = 0;
	auto assign = [&slot](unsigned int i) {
		hpet_dev *hdev = &hpet_devs[slot];
		hdev->flags = (hpet_readl(HPET_Tn_CFG(i)) & HPET_TN_PERIODIC_CAP) ? HPET_DEV_PERI_CAP : 0;
		snprintf(hdev->name, sizeof(hdev->name), "hpet%d", i);
		hdev->num = i;
		int irq = hpet_assign_irq(hpet_domain, hdev, static_cast<int>(i));
		if (irq <= 0)
			return false;
		hdev->irq = static_cast<unsigned int>(irq);
		hdev->flags |= HPET_DEV_FSB_CAP | HPET_DEV_VALID;
		slot++;
		return true;
	};
	unsigned int used = hpet_msi_walk(start, channels, cpumask_weight(cpu_possible_mask),
					  [](unsigned int i) { return hpet_readl(HPET_Tn_CFG(i)); }, assign);
	pr_info("HPET: %d timers in total, %d timers will be used for per-cpu timer\n", channels, used);
}

static void hpet_reserve_platform_timers(void)
{
	unsigned int channels = hpet_last_channel(hpet_readl(HPET_ID)) + 1;
	memset(&hpet_reserved, 0, sizeof(hpet_reserved));
	hpet_reserved.hd_phys_address = hpet_address;
	hpet_reserved.hd_address = hpet_virt_address;
	hpet_reserve_legacy(&hpet_reserved, channels, [](unsigned int i) { return hpet_readl(HPET_Tn_CFG(i)); });
	for (unsigned int i = 0; hpet_devs && i < hpet_num_timers; i++) {
		hpet_dev *hdev = &hpet_devs[i];
		if (!(hdev->flags & HPET_DEV_VALID) || hdev->num >= HPET_MAX_TIMERS)
			continue;
		hpet_reserved.hd_state |= 1u << hdev->num;
		hpet_reserved.hd_irq[hdev->num] = hdev->irq;
	}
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
	hpet_msi_capability_lookup(hpet_msi_first_channel(hpet_readl(HPET_ID)));
	hpet_reserve_platform_timers();
	hpet_print_config();
	if (hpet_msi_disable || boot_cpu_has(X86_FEATURE_ARAT))
		return 0;
	int ret = cpuhp_setup_state(CPUHP_AP_X86_HPET_ONLINE, "x86/hpet:online", hpet_cpuhp_online, nullptr);
	if (ret)
		return ret;
	ret = cpuhp_setup_state(CPUHP_X86_HPET_DEAD, "x86/hpet:dead", nullptr, hpet_cpuhp_dead);
	if (ret)
		cpuhp_remove_state(CPUHP_AP_X86_HPET_ONLINE);
	return ret;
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
