// Interrupt polling on one CPU: scheduling is idempotent, a run is bounded
// by the budget with full-weight instances taking turns, and disabling
// waits for the soft interrupt to let go.
#include <korva/interrupt.h>
#include <korva/irq_poll.h>
#include <korva/irqflags.h>
#include <korva/jiffies.h>
#include <korva/ktest.h>
#include <korva/preempt.h>

void irq_poll_softirq(softirq_action *);

namespace {
struct poller {
	irq_poll iop;
	int polls;
	int busy_rounds; // full-weight returns before completing
};

int test_poll(irq_poll *iop, int budget)
{
	poller *p = container_of(iop, poller, iop);
	p->polls++;
	if (p->busy_rounds > 0) {
		p->busy_rounds--;
		return budget;
	}
	irq_poll_complete(iop);
	return 1;
}
} // namespace

KTEST(irq_poll, budget_bounds_one_run)
{
	static poller p[3];
	for (int attempt = 0; attempt < 5; attempt++) {
		for (auto &x : p) {
			irq_poll_init(&x.iop, 64, test_poll);
			x.polls = 0;
			x.busy_rounds = 1000;
		}
		// Run the handler once by hand. Bottom-half sections are
		// preemptible here, and the soft-interrupt thread, which holds
		// every raised number too, could run the same list at the same
		// time: preemption stays off until the readings are taken.
		preempt_disable();
		local_bh_disable();
		for (auto &x : p)
			irq_poll_sched(&x.iop);
		irq_poll_sched(&p[0].iop); // already scheduled: nothing happens
		unsigned long start = jiffies;
		irq_poll_softirq(nullptr);
		bool same_tick = jiffies == start;
		bool reraised = local_softirq_pending() & (1u << IRQ_POLL_SOFTIRQ);
		int polls[3] = {p[0].polls, p[1].polls, p[2].polls};
		int total = polls[0] + polls[1] + polls[2];
		preempt_enable();
		for (auto &x : p)
			x.busy_rounds = 0;
		local_bh_enable(); // the soft interrupt drains them
		for (auto &x : p)
			KEXPECT_FALSE(test_bit(IRQ_POLL_F_SCHED, &x.iop.state));
		if (!same_tick)
			continue; // a tick cut the run short: try again
		KEXPECT_EQ(total, 4); // 256 / 64, each in turn
		KEXPECT_EQ(polls[0], 2);
		KEXPECT_EQ(polls[1], 1);
		KEXPECT_EQ(polls[2], 1);
		KEXPECT_TRUE(reraised);
		return;
	}
	KEXPECT_TRUE(false); // every attempt crossed a tick
}

KTEST(irq_poll, disable_and_enable)
{
	static poller p;
	irq_poll_init(&p.iop, 8, test_poll);
	p.polls = 0;
	p.busy_rounds = 0;
	irq_poll_disable(&p.iop); // idle: taken at once
	KEXPECT_TRUE(test_bit(IRQ_POLL_F_SCHED, &p.iop.state));
	// Raised inside a bottom-half section, the soft interrupt runs when
	// the section ends, in this task; raised outside, it would be left to
	// the soft-interrupt thread, whenever that runs.
	local_bh_disable();
	irq_poll_sched(&p.iop); // disabled: nothing happens
	local_bh_enable();
	KEXPECT_EQ(p.polls, 0);
	irq_poll_enable(&p.iop);
	KEXPECT_FALSE(test_bit(IRQ_POLL_F_SCHED, &p.iop.state));
	local_bh_disable();
	irq_poll_sched(&p.iop);
	local_bh_enable();
	KEXPECT_EQ(p.polls, 1);
	KEXPECT_FALSE(test_bit(IRQ_POLL_F_SCHED, &p.iop.state));

	// Scheduled and busy: disabling takes the instance away from the
	// soft interrupt after its next full-weight poll.
	p.polls = 0;
	p.busy_rounds = 200; // ends by itself should the poller starve us
	irq_poll_sched(&p.iop);
	irq_poll_disable(&p.iop);
	KEXPECT_GE(p.polls, 1);
	int polls = p.polls;
	local_bh_disable();
	local_bh_enable();
	KEXPECT_EQ(p.polls, polls);
	KEXPECT_FALSE(test_bit(IRQ_POLL_F_DISABLE, &p.iop.state));
	p.busy_rounds = 0;
	irq_poll_enable(&p.iop);
}
