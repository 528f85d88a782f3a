// HPET channels that signal by message as per-CPU clock-event devices:
// taken only where the local APIC timer stops in idle, one per CPU while
// channels last, each interrupt aimed at its CPU and driving that CPU's
// tick, and handed back when the CPU goes away. Run under QEMU's
// "-cpu qemu64 -global hpet.msi=on"; with ARAT (the default CPU) or without
// MSI in the block, no channel may be taken.
#include <asm/cpufeature.h>
#include <asm/hpet.h>
#include <asm/msi.h>
#include <korva/clockchips.h>
#include <korva/cpu.h>
#include <korva/cpumask.h>
#include <korva/interrupt.h>
#include <korva/irqdesc.h>
#include <korva/ktest.h>
#include <korva/smp.h>
#include <korva/string.h>
#include <korva/timekeeping.h>
#include <korva/timer.h>
#include <korva/workqueue.h>

namespace {

// How many CPUs the driver's rules give a channel: none with ARAT, else one
// per MSI-capable channel from the first free one (never the last), up to
// the number of possible CPUs.
unsigned int expected_channels(void)
{
	if (boot_cpu_has(X86_FEATURE_ARAT) || !is_hpet_enabled())
		return 0;
	u32 id = hpet_readl(HPET_ID);
	unsigned int channels = hpet_last_channel(id) + 1;
	return hpet_msi_walk(
		hpet_msi_first_channel(id), channels, cpumask_weight(cpu_possible_mask),
		[](unsigned int i) { return hpet_readl(HPET_Tn_CFG(i)); }, [](unsigned int) { return true; });
}

unsigned int cpus_with_channel(void)
{
	unsigned int n = 0;
	unsigned int cpu;
	for_each_online_cpu(cpu) if (hpet_cpu_channel(cpu)) n++;
	return n;
}

// Everything that makes a channel this CPU's device: its tick device, its
// interrupt requested and aimed at the CPU, the message in the route
// register the one composed for that target.
void check_channel_serves(unsigned int cpu, hpet_dev *hdev)
{
	KEXPECT_EQ(hdev->cpu, static_cast<int>(cpu));
	KEXPECT_TRUE(hdev->flags & HPET_DEV_USED);
	KEXPECT_TRUE(hdev->flags & HPET_DEV_VALID);
	KEXPECT_EQ(hdev->evt.rating, 110);
	KEXPECT_TRUE(cpumask_equal(hdev->evt.cpumask, cpumask_of(cpu)));
	KEXPECT_EQ(tick_get_device(static_cast<int>(cpu))->evtdev, &hdev->evt);
	KEXPECT_STREQ(hdev->evt.name, hdev->name);
	irq_desc *desc = irq_to_desc(hdev->irq);
	KASSERT_TRUE(desc != nullptr);
	KEXPECT_TRUE(desc->action != nullptr);
	irq_data *d = irq_get_irq_data(hdev->irq);
	KEXPECT_STREQ(d->chip->name, "HPET-MSI");
	KEXPECT_EQ(d->hwirq, static_cast<unsigned long>(hdev->num));
	KEXPECT_TRUE(cpumask_equal(irq_data_get_effective_affinity_mask(d), cpumask_of(cpu)));
	msi_msg want = {}, have = {};
	KEXPECT_EQ(irq_chip_compose_msi_msg(d, &want), 0);
	hpet_msi_read(hdev, &have);
	KEXPECT_EQ(have.address_lo, want.address_lo);
	KEXPECT_EQ(have.data, want.data);
	u32 cfg = hpet_readl(HPET_Tn_CFG(hdev->num));
	KEXPECT_TRUE(cfg & HPET_TN_FSB);
	KTEST_INFO("cpu %u: %s irq %u cfg %#x msg %#x/%#x", cpu, hdev->name, hdev->irq, cfg, have.address_lo,
		   have.data);
}

// Sleeps on one CPU: only its channel can wake it, so the sleeps must end
// on time and the channel's interrupts be counted there and nowhere else.
struct sleep_work {
	work_struct work;
	unsigned int irq;
	unsigned int cpu;
	s64 slept_ns;
	unsigned int here, elsewhere;
};

unsigned int irq_count_elsewhere(unsigned int irq, unsigned int cpu)
{
	unsigned int n = 0, c;
	for_each_possible_cpu(c) if (c != cpu) n += kstat_irqs_cpu(irq, static_cast<int>(c));
	return n;
}

void sleep_on_cpu(work_struct *w)
{
	sleep_work *s = container_of(w, sleep_work, work);
	// An interrupt raised before the channel was aimed here (QEMU fires a
	// channel whose stale comparator lies behind the counter as soon as it
	// is enabled) may still be on its way to the old target: let it land.
	msleep(20);
	unsigned int here = kstat_irqs_cpu(s->irq, static_cast<int>(s->cpu));
	unsigned int elsewhere = irq_count_elsewhere(s->irq, s->cpu);
	ktime_t t0 = ktime_get();
	for (int i = 0; i < 5; i++)
		msleep(10);
	s->slept_ns = ktime_get() - t0;
	s->here = kstat_irqs_cpu(s->irq, static_cast<int>(s->cpu)) - here;
	s->elsewhere = irq_count_elsewhere(s->irq, s->cpu) - elsewhere;
}

void check_channel_fires(unsigned int cpu, hpet_dev *hdev)
{
	sleep_work s = {};
	INIT_WORK_ONSTACK(&s.work, sleep_on_cpu);
	s.irq = hdev->irq;
	s.cpu = cpu;
	schedule_work_on(static_cast<int>(cpu), &s.work);
	flush_work(&s.work);
	KTEST_INFO("cpu %u: 5 x 10 ms slept in %lld ns, %u interrupts there, %u elsewhere", cpu,
		   static_cast<long long>(s.slept_ns), s.here, s.elsewhere);
	// No sleep may end early; how late depends on the host's load (a
	// channel that never fires leaves the work hanging).
	KEXPECT_GE(s.slept_ns, 50000000);
	KEXPECT_GE(s.here, 5u);
	KEXPECT_EQ(s.elsewhere, 0u);
}

} // namespace

KTEST(hpet_msi, each_cpu_gets_a_channel_by_the_rules)
{
	unsigned int want = expected_channels();
	KTEST_INFO("ARAT %d, %u channels, %u possible CPUs: %u per-CPU channels expected",
		   boot_cpu_has(X86_FEATURE_ARAT), is_hpet_enabled() ? hpet_last_channel(hpet_readl(HPET_ID)) + 1 : 0,
		   cpumask_weight(cpu_possible_mask), want);
	// CPUs come up in order and take channels while they last.
	unsigned int online = cpumask_weight(cpu_online_mask);
	KEXPECT_EQ(cpus_with_channel(), want < online ? want : online);
	u32 seen = 0;
	unsigned int cpu;
	for_each_online_cpu(cpu)
	{
		hpet_dev *hdev = hpet_cpu_channel(cpu);
		clock_event_device *tick = tick_get_device(static_cast<int>(cpu))->evtdev;
		if (!hdev) {
			// Without a channel the CPU keeps its own timer.
			KEXPECT_TRUE(tick && strncmp(tick->name, "hpet", 4) != 0);
			continue;
		}
		// Never a legacy channel, never the last one, never twice.
		KEXPECT_GE(hdev->num, hpet_msi_first_channel(hpet_readl(HPET_ID)));
		KEXPECT_LT(hdev->num, hpet_last_channel(hpet_readl(HPET_ID)));
		KEXPECT_FALSE(seen & (1u << hdev->num));
		seen |= 1u << hdev->num;
		check_channel_serves(cpu, hdev);
	}
}

KTEST(hpet_msi, channel_interrupts_wake_their_cpu)
{
	if (!cpus_with_channel())
		KTEST_SKIP("no per-CPU HPET channel");
	unsigned int cpu;
	for_each_online_cpu(cpu)
	{
		hpet_dev *hdev = hpet_cpu_channel(cpu);
		if (hdev)
			check_channel_fires(cpu, hdev);
	}
}

KTEST(hpet_msi, unplug_frees_the_channel_and_replug_takes_one)
{
	unsigned int cpu = nr_cpu_ids;
	unsigned int c;
	for_each_online_cpu(c) if (c && hpet_cpu_channel(c)) cpu = c;
	if (cpu == nr_cpu_ids)
		KTEST_SKIP("no secondary CPU with an HPET channel");
	hpet_dev *hdev = hpet_cpu_channel(cpu);
	unsigned int irq = hdev->irq;
	KASSERT_EQ(cpu_down(cpu), 0);
	KEXPECT_TRUE(hpet_cpu_channel(cpu) == nullptr);
	KEXPECT_FALSE(hdev->flags & HPET_DEV_USED);
	KEXPECT_TRUE(hdev->flags & HPET_DEV_VALID);
	KEXPECT_TRUE(irq_to_desc(irq)->action == nullptr);
	// The dead CPU's device is shut down: its channel raises nothing.
	KEXPECT_FALSE(hpet_readl(HPET_Tn_CFG(hdev->num)) & HPET_TN_ENABLE);
	KASSERT_EQ(cpu_up(cpu), 0);
	// The freed channel is free again: the CPU gets one even when the
	// block had no spare.
	hpet_dev *again = hpet_cpu_channel(cpu);
	KASSERT_TRUE(again != nullptr);
	KTEST_INFO("cpu %u: %s before, %s after", cpu, hdev->name, again->name);
	// Interrupts first: the one a freshly enabled channel may raise before
	// it is aimed here can still be in flight, and while it is handled
	// elsewhere the edge flow keeps the channel masked.
	check_channel_fires(cpu, again);
	check_channel_serves(cpu, again);
}
