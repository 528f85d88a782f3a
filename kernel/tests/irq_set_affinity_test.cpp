// Setting an interrupt's affinity against a fake controller: moved at once,
// parked as a pending move, refused, or only remembered until activation;
// and the caller's choice surviving the interrupt's start-up.
#include "../irq/internals.h"
#include <korva/errno.h>
#include <korva/ktest.h>
#include <korva/string.h>

namespace {

struct {
	int calls;
	int ret;
	cpumask last;
} aff_chip_log;

int aff_set_affinity(irq_data *d, const cpumask *mask, bool)
{
	aff_chip_log.calls++;
	cpumask_copy(&aff_chip_log.last, mask);
	if (aff_chip_log.ret >= 0)
		cpumask_copy(&d->common->effective_affinity, mask);
	return aff_chip_log.ret;
}
void aff_noop(irq_data *) {}

irq_chip aff_chip = {
	.name = "fake-affinity",
	.irq_mask = aff_noop,
	.irq_unmask = aff_noop,
	.irq_set_affinity = aff_set_affinity,
};

unsigned int aff_new_irq(void)
{
	memset(&aff_chip_log, 0, sizeof(aff_chip_log));
	int irq = irq_alloc_descs(-1, 0x4100, 1, 0);
	if (irq < 0)
		return 0;
	irq_set_chip_and_handler_name(static_cast<unsigned int>(irq), &aff_chip, handle_simple_irq, "fake");
	return static_cast<unsigned int>(irq);
}

cpumask cpus(unsigned int a, unsigned int b = ~0u)
{
	cpumask m;
	cpumask_clear(&m);
	cpumask_set_cpu(a, &m);
	if (b != ~0u)
		cpumask_set_cpu(b, &m);
	return m;
}

} // namespace

KTEST(irq_affinity_set, set_move_and_pending)
{
	enum state : unsigned int { PCNTXT = 1, PENDING = 2, ON_ACTIVATE = 4 };
	static const struct {
		const char *what;
		unsigned int state;
		int chip_ret;
		bool force;
		int ret;
		bool chip_called, pending_after, affinity_copied;
	} cases[] = {
		{"movable: programmed now", PCNTXT, IRQ_SET_MASK_OK, false, 0, true, false, true},
		{"movable, chip busy: parked", PCNTXT, -EBUSY, false, 0, true, true, false},
		{"movable, chip busy, forced: refused", PCNTXT, -EBUSY, true, -EBUSY, true, false, false},
		{"movable, chip refuses", PCNTXT, -EINVAL, false, -EINVAL, true, false, false},
		{"movable, move already pending: queued behind", PCNTXT | PENDING, IRQ_SET_MASK_OK, false, 0, false,
		 true, false},
		{"not movable: parked", 0, IRQ_SET_MASK_OK, false, 0, false, true, false},
		{"not movable, forced: still parked", 0, IRQ_SET_MASK_OK, true, 0, false, true, false},
		{"not activated yet: remembered", ON_ACTIVATE, IRQ_SET_MASK_OK, false, 0, false, false, true},
	};
	for (const auto &c : cases) {
		unsigned int irq = aff_new_irq();
		KASSERT_GT(irq, 0u);
		irq_desc *desc = irq_to_desc(irq);
		irq_data *d = &desc->irq_data;
		if (c.state & PCNTXT)
			irqd_set(d, IRQD_MOVE_PCNTXT);
		if (c.state & PENDING) {
			irqd_set(d, IRQD_SETAFFINITY_PENDING);
			cpumask old = cpus(0);
			cpumask_copy(&desc->pending_mask, &old);
		}
		if (c.state & ON_ACTIVATE)
			irqd_set(d, IRQD_AFFINITY_ON_ACTIVATE);
		else
			irqd_set(d, IRQD_ACTIVATED);
		cpumask first = cpus(0);
		cpumask_copy(&desc->irq_common_data.affinity, &first);
		aff_chip_log.ret = c.chip_ret;
		cpumask want = cpus(0, 1);

		int ret = __irq_set_affinity(irq, &want, c.force);

		bool ok = ret == c.ret && (aff_chip_log.calls != 0) == c.chip_called &&
			  irqd_test(d, IRQD_SETAFFINITY_PENDING) == c.pending_after &&
			  cpumask_equal(&desc->irq_common_data.affinity, &want) == c.affinity_copied &&
			  irqd_test(d, IRQD_AFFINITY_SET);
		if (!ok)
			KTEST_INFO("case: %s\n", c.what);
		KEXPECT_EQ(ret, c.ret);
		KEXPECT_EQ(aff_chip_log.calls != 0, c.chip_called);
		KEXPECT_EQ(irqd_test(d, IRQD_SETAFFINITY_PENDING), c.pending_after);
		KEXPECT_EQ(cpumask_equal(&desc->irq_common_data.affinity, &want), c.affinity_copied);
		// Every call marks the choice as the caller's, whatever the chip said.
		KEXPECT_TRUE(irqd_test(d, IRQD_AFFINITY_SET));
		if (c.pending_after)
			KEXPECT_TRUE(cpumask_equal(&desc->pending_mask, &want));
		if (c.state & ON_ACTIVATE)
			KEXPECT_TRUE(cpumask_equal(&desc->irq_common_data.effective_affinity, &want));
		irq_free_desc(irq);
	}
}

// Start-up keeps an affinity the caller set while one of its CPUs is on
// line; with all of them off line the default comes back and the mark goes.
KTEST(irq_affinity_set, startup_keeps_the_callers_choice)
{
	unsigned int irq = aff_new_irq();
	KASSERT_GT(irq, 0u);
	irq_desc *desc = irq_to_desc(irq);
	irq_data *d = &desc->irq_data;
	irqd_set(d, IRQD_MOVE_PCNTXT | IRQD_ACTIVATED);
	unsigned int boot = cpumask_first(cpu_online_mask);
	cpumask mine = cpus(boot);
	KASSERT_EQ(irq_set_affinity(irq, &mine), 0);
	irq_setup_affinity(desc);
	KEXPECT_TRUE(cpumask_equal(&aff_chip_log.last, &mine));
	KEXPECT_TRUE(irqd_test(d, IRQD_AFFINITY_SET));

	unsigned int offline = 0;
	while (offline < NR_CPUS && cpumask_test_cpu(offline, cpu_online_mask))
		offline++;
	if (offline < NR_CPUS) {
		cpumask gone = cpus(offline);
		cpumask_copy(&desc->irq_common_data.affinity, &gone);
		irq_setup_affinity(desc);
		KEXPECT_FALSE(irqd_test(d, IRQD_AFFINITY_SET));
		cpumask expect;
		cpumask_and(&expect, cpu_online_mask, &irq_default_affinity);
		if (cpumask_empty(&expect))
			cpumask_copy(&expect, cpu_online_mask);
		KEXPECT_FALSE(cpumask_test_cpu(offline, &aff_chip_log.last));
		unsigned int cpu;
		for_each_cpu(cpu, &aff_chip_log.last)
			KEXPECT_TRUE(cpumask_test_cpu(cpu, &expect));
	}
	irq_free_desc(irq);
}
