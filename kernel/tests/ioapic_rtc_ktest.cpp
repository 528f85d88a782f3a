// Real interrupts through the I/O APIC: the timer ticks on its pin, and the
// RTC's periodic interrupt (IRQ 8) drives a one-shot threaded handler.
#include <asm/hpet.h>
#include <asm/hw_irq.h>
#include <asm/irq_vector_domain.h>
#include <asm/io.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <korva/interrupt.h>
#include <korva/irqdesc.h>
#include <korva/irqflags.h>
#include <korva/jiffies.h>
#include <korva/ktest.h>
#include <korva/ktest_irq.h>
#include <korva/string.h>

bool ioapic_legacy_entry(unsigned int irq, u32 *low, u32 *high);
extern int ioapic_initialized;

namespace {

int hard_calls, thread_calls;
irqreturn_t rtc_primary(int, void *)
{
	hard_calls++;
	return IRQ_WAKE_THREAD;
}
irqreturn_t rtc_thread(int, void *)
{
	thread_calls++;
	ktest_cmos_read(0x0c); // reading the flags lets the RTC raise the next one
	return IRQ_HANDLED;
}

} // namespace

KTEST(ioapic, timer_ticks_on_its_pin)
{
	if (!ioapic_initialized)
		KTEST_SKIP("no I/O APIC");
	u32 lo, hi;
	// The boot tests the pin for a fixed number of cycles, which a loaded
	// host can overrun, and then takes the next route; taken untested
	// ("no_timer_check"), the pin has to work.
	bool on_pin = ioapic_legacy_entry(0, &lo, &hi);
	if (!on_pin && !strstr(boot_command_line, "no_timer_check"))
		KTEST_SKIP("the boot's timer check took another route");
	KASSERT_TRUE(on_pin);
	KEXPECT_EQ(lo & 0xff, irqd_cfg(irq_get_irq_data(0))->vector); // from the vector matrix
	KEXPECT_EQ(lo & (1u << 16), 0u);       // unmasked
	KEXPECT_EQ(lo & (1u << 15), 0u);       // edge, even if firmware said level
	unsigned long j = jiffies;
	KEXPECT_TRUE(ktest_wait_with_irqs([&] { return jiffies - j > 5; }));
	KEXPECT_GT(kstat_irqs(0), 5u);
	KEXPECT_STREQ(irq_to_desc(0)->irq_data.chip->name, "IO-APIC");
}

KTEST(ioapic, rtc_periodic_threaded_oneshot)
{
	if (!ioapic_initialized)
		KTEST_SKIP("no I/O APIC");
	// The HPET's legacy-replacement route takes IRQ 8 from the RTC
	// (ktest.ioapic.nohpet runs this case without the HPET).
	if (is_hpet_enabled())
		KTEST_SKIP("IRQ 8 belongs to the HPET");
	irq_desc *desc = irq_to_desc(8);
	KASSERT_TRUE(desc != nullptr);
	hard_calls = thread_calls = 0;
	KASSERT_EQ(request_threaded_irq(8, rtc_primary, rtc_thread, IRQRF_ONESHOT, "rtc-test", &hard_calls), 0);
	KEXPECT_TRUE(desc->core_internal_state__do_not_mess_with_it & IRQS_ONESHOT);
	u8 a = ktest_cmos_read(0x0a), b = ktest_cmos_read(0x0b);
	ktest_cmos_write(0x0a, static_cast<u8>((a & 0xf0) | 0x6)); // 1,024 Hz
	ktest_cmos_read(0x0c);
	ktest_cmos_write(0x0b, static_cast<u8>(b | 0x40));
	bool ok = ktest_wait_with_irqs([] { return thread_calls >= 5; });
	ktest_cmos_write(0x0b, b);
	ktest_cmos_write(0x0a, a);
	ktest_cmos_read(0x0c);
	KEXPECT_TRUE(ok);
	// Each event ran the primary in hard-interrupt context and then the
	// thread, after which the line was unmasked again.
	KEXPECT_GE(hard_calls, thread_calls);
	KEXPECT_FALSE(irqd_irq_masked(&desc->irq_data));
	KEXPECT_EQ(desc->threads_oneshot, 0ul);
	KEXPECT_STREQ(static_cast<const char *>(free_irq(8, &hard_calls)), "rtc-test");
}
