// The fall-back routes of the boot-time timer check: with the earlier
// routes forced to fail ("ktest_timer_route_fail=MASK", bit n-1 for route
// n), IRQ 0 ends on the first route left and the machine still ticks.
#include <korva/init.h>
#include <korva/irqdesc.h>
#include <korva/jiffies.h>
#include <korva/errno.h>
#include <korva/kstrtox.h>
#include <korva/ktest.h>
#include <korva/ktest_irq.h>
#include <korva/string.h>

extern unsigned int timer_check_fail_routes;
extern int ioapic_initialized;

namespace {

int __init ktest_timer_route_fail_setup(char *arg)
{
	unsigned long mask;
	if (!arg || kstrtoul(arg, 0, &mask))
		return -EINVAL;
	timer_check_fail_routes = static_cast<unsigned int>(mask);
	return 0;
}
early_param("ktest_timer_route_fail", ktest_timer_route_fail_setup);

} // namespace

KTEST(timer_route, irq0_on_first_route_left)
{
	if (!ioapic_initialized)
		KTEST_SKIP("no I/O APIC");
	// Route 4 is a last resort: the tests never force it to fail.
	static const char *const chips[] = {"IO-APIC", "IO-APIC", "local-APIC", "XT-PIC"};
	int route = 0;
	while (route < 3 && (timer_check_fail_routes & (1u << route)))
		route++;
	KEXPECT_STREQ(irq_to_desc(0)->irq_data.chip->name, chips[route]);
	unsigned long j = jiffies;
	KEXPECT_TRUE(ktest_wait_with_irqs([&] { return jiffies - j > 5; }));
}
