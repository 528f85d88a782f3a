// Legacy interrupts on vectors from the matrix: moved to another processor
// they keep arriving there, and taking that processor off line moves them
// on without losing one. The RTC raises no new periodic interrupt until its
// flags register is read, so a lost interrupt stops the stream for good.
#include <asm/apic.h>
#include <asm/hpet.h>
#include <asm/io.h>
#include <asm/irq_vector_domain.h>
#include <asm/processor.h>
#include <asm/smp.h>
#include <korva/cpu.h>
#include <korva/cpumask.h>
#include <korva/interrupt.h>
#include <korva/irqdesc.h>
#include <korva/irqflags.h>
#include <korva/ktest.h>
#include <korva/ktest_irq.h>

bool ioapic_legacy_entry(unsigned int irq, u32 *low, u32 *high);
extern int ioapic_initialized;

namespace {

int rtc_calls;
irqreturn_t rtc_handler(int, void *)
{
	__atomic_add_fetch(&rtc_calls, 1, __ATOMIC_RELAXED);
	ktest_cmos_read(0x0c);
	return IRQ_HANDLED;
}

void rtc_start(u8 *a, u8 *b)
{
	*a = ktest_cmos_read(0x0a);
	*b = ktest_cmos_read(0x0b);
	ktest_cmos_write(0x0a, static_cast<u8>((*a & 0xf0) | 0x6)); // 1,024 Hz
	ktest_cmos_read(0x0c);
	ktest_cmos_write(0x0b, static_cast<u8>(*b | 0x40));
}

void rtc_stop(u8 a, u8 b)
{
	ktest_cmos_write(0x0b, b);
	ktest_cmos_write(0x0a, a);
	ktest_cmos_read(0x0c);
}

// Moves between processors take a while under the emulator.
constexpr u64 MOVE_WAIT = 8000000000ull;

// The entry's destination and vector agree with the vector domain's choice
// for the processor the interrupt is bound to.
void expect_entry_on(unsigned int irq, unsigned int cpu)
{
	irq_data *d = irq_get_irq_data(irq);
	struct irq_cfg *cfg = irqd_cfg(d);
	KEXPECT_TRUE(cpumask_test_cpu(cpu, irq_data_get_effective_affinity_mask(d)));
	u32 lo, hi;
	KASSERT_TRUE(ioapic_legacy_entry(irq, &lo, &hi));
	KEXPECT_EQ(hi >> 24, cfg->dest_apicid & 0xff);
	KEXPECT_EQ(cfg->dest_apicid, apic->calc_dest_apicid(cpu));
	KEXPECT_EQ(lo & 0xff, cfg->vector);
	KEXPECT_EQ(lo & (1u << 16), 0u);
}

const cpumask *only(unsigned int cpu)
{
	static cpumask m;
	cpumask_clear(&m);
	cpumask_set_cpu(cpu, &m);
	return &m;
}

bool arrives_on(unsigned int irq, unsigned int cpu, unsigned int n)
{
	unsigned int before = kstat_irqs_cpu(irq, static_cast<int>(cpu));
	return ktest_wait_with_irqs([&] { return kstat_irqs_cpu(irq, static_cast<int>(cpu)) >= before + n; }, MOVE_WAIT);
}

} // namespace

KTEST(ioapic_move, rtc_follows_its_affinity_to_every_cpu)
{
	if (!ioapic_initialized || num_online_cpus() < 2)
		KTEST_SKIP("needs an I/O APIC and two processors");
	// The HPET's legacy route takes IRQ 8 from the RTC.
	if (is_hpet_enabled())
		KTEST_SKIP("needs the RTC on IRQ 8 (hpet=disable)");
	rtc_calls = 0;
	KASSERT_EQ(request_irq(8, rtc_handler, 0, "rtc-move", &rtc_calls), 0);
	u8 a, b;
	rtc_start(&a, &b);
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		KASSERT_EQ(irq_set_affinity(8, only(cpu)), 0);
		// The move completes with the first interrupt on the new vector.
		KEXPECT_TRUE(arrives_on(8, cpu, 20));
		expect_entry_on(8, cpu);
	}
	KASSERT_EQ(irq_set_affinity(8, only(0)), 0);
	KEXPECT_TRUE(arrives_on(8, 0, 20));
	rtc_stop(a, b);
	KEXPECT_STREQ(static_cast<const char *>(free_irq(8, &rtc_calls)), "rtc-move");
}

KTEST(ioapic_move, rtc_survives_its_processor_going_off_line)
{
	if (!ioapic_initialized || num_online_cpus() < 3)
		KTEST_SKIP("needs an I/O APIC and three processors");
	unsigned int victim = 0, cpu;
	for_each_online_cpu(cpu)
		victim = cpu;
	rtc_calls = 0;
	KASSERT_EQ(request_irq(8, rtc_handler, 0, "rtc-move", &rtc_calls), 0);
	KASSERT_EQ(irq_set_affinity(8, only(victim)), 0);
	u8 a, b;
	rtc_start(&a, &b);

	KEXPECT_TRUE(arrives_on(8, victim, 20));
	expect_entry_on(8, victim);
	KASSERT_EQ(cpu_down(victim), 0);
	irq_data *d = irq_get_irq_data(8);
	unsigned int now = cpumask_first(irq_data_get_effective_affinity_mask(d));
	KEXPECT_NE(now, victim);
	KEXPECT_TRUE(cpu_online(now));
	int seen = __atomic_load_n(&rtc_calls, __ATOMIC_RELAXED);
	KEXPECT_TRUE(ktest_wait_with_irqs([&] { return __atomic_load_n(&rtc_calls, __ATOMIC_RELAXED) >= seen + 50; }, MOVE_WAIT));
	KEXPECT_TRUE(arrives_on(8, now, 20));
	expect_entry_on(8, now);

	rtc_stop(a, b);
	KEXPECT_STREQ(static_cast<const char *>(free_irq(8, &rtc_calls)), "rtc-move");
	KEXPECT_EQ(cpu_up(victim), 0);
}
