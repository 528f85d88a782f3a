// Notifier chains: order, stop bit, partial calls, self-removal during a
// walk, and the errno conversions.
#include <korva/ktest.h>
#include <korva/notifier.h>

namespace {
struct probe {
	notifier_block nb;
	int id;
	int ret;
};
int order[8], norder;
raw_notifier_head *self_chain;

int record(notifier_block *nb, unsigned long, void *)
{
	probe *p = container_of(nb, probe, nb);
	order[norder++] = p->id;
	return p->ret;
}

int record_and_leave(notifier_block *nb, unsigned long v, void *d)
{
	raw_notifier_chain_unregister(self_chain, nb);
	return record(nb, v, d);
}
} // namespace

KTEST(notifier, equal_priorities_run_in_registration_order)
{
	RAW_NOTIFIER_HEAD(chain);
	probe p[4] = {{{record, nullptr, 0}, 1, NOTIFY_OK},
		      {{record, nullptr, 10}, 2, NOTIFY_OK},
		      {{record, nullptr, 10}, 3, NOTIFY_OK},
		      {{record, nullptr, -5}, 4, NOTIFY_DONE}};
	for (auto &x : p)
		KEXPECT_EQ(raw_notifier_chain_register(&chain, &x.nb), 0);
	norder = 0;
	KEXPECT_EQ(raw_notifier_call_chain(&chain, 0, nullptr), NOTIFY_DONE);
	static const int want[] = {2, 3, 1, 4};
	KASSERT_EQ(norder, 4);
	for (int i = 0; i < 4; i++)
		KEXPECT_EQ(order[i], want[i]);
	KEXPECT_EQ(raw_notifier_chain_unregister(&chain, &p[2].nb), 0);
	KEXPECT_EQ(raw_notifier_chain_unregister(&chain, &p[2].nb), -ENOENT);
}

KTEST(notifier, stop_bit_and_partial_walks)
{
	static const struct {
		int second_ret;
		int nr_to_call;
		int want_ret;
		int want_calls;
	} cases[] = {
		{NOTIFY_STOP, -1, NOTIFY_STOP, 2},
		{NOTIFY_BAD, -1, NOTIFY_BAD, 2},
		{0x0002, -1, NOTIFY_OK, 5}, // no stop bit: the walk goes on
		{NOTIFY_OK, 2, NOTIFY_OK, 2},
		{NOTIFY_OK, 0, NOTIFY_DONE, 0},
	};
	for (const auto &c : cases) {
		RAW_NOTIFIER_HEAD(chain);
		probe p[5];
		for (int i = 0; i < 5; i++) {
			p[i] = {{record, nullptr, 0}, i, i == 1 ? c.second_ret : NOTIFY_OK};
			raw_notifier_chain_register(&chain, &p[i].nb);
		}
		int calls = 0;
		norder = 0;
		KEXPECT_EQ(__raw_notifier_call_chain(&chain, 0, nullptr, c.nr_to_call, &calls),
			   c.want_ret);
		KEXPECT_EQ(calls, c.want_calls);
		KEXPECT_EQ(norder, c.want_calls);
	}
}

KTEST(notifier, flavours_agree_and_empty_chains_answer_zero)
{
	ATOMIC_NOTIFIER_HEAD(a);
	BLOCKING_NOTIFIER_HEAD(b);
	KEXPECT_EQ(atomic_notifier_call_chain(&a, 1, nullptr), 0);
	KEXPECT_EQ(blocking_notifier_call_chain(&b, 1, nullptr), 0);
	probe p = {{record, nullptr, 0}, 9, NOTIFY_STOP};
	KEXPECT_EQ(atomic_notifier_chain_register(&a, &p.nb), 0);
	KEXPECT_EQ(atomic_notifier_call_chain(&a, 1, nullptr), NOTIFY_STOP);
	KEXPECT_EQ(atomic_notifier_chain_unregister(&a, &p.nb), 0);
	KEXPECT_EQ(atomic_notifier_chain_unregister(&a, &p.nb), -ENOENT);
	KEXPECT_EQ(blocking_notifier_chain_register(&b, &p.nb), 0);
	// The conditional form refuses a link already on the chain.
	KEXPECT_EQ(blocking_notifier_chain_cond_register(&b, &p.nb), 0);
	KEXPECT_EQ(p.nb.next, nullptr);
	KEXPECT_EQ(blocking_notifier_call_chain(&b, 1, nullptr), NOTIFY_STOP);
	KEXPECT_EQ(blocking_notifier_chain_unregister(&b, &p.nb), 0);
}

KTEST(notifier, a_callback_may_leave_a_raw_chain_during_the_walk)
{
	RAW_NOTIFIER_HEAD(chain);
	self_chain = &chain;
	probe p[3] = {{{record, nullptr, 0}, 1, NOTIFY_OK},
		      {{record_and_leave, nullptr, 0}, 2, NOTIFY_OK},
		      {{record, nullptr, 0}, 3, NOTIFY_OK}};
	for (auto &x : p)
		raw_notifier_chain_register(&chain, &x.nb);
	norder = 0;
	raw_notifier_call_chain(&chain, 0, nullptr);
	KEXPECT_EQ(norder, 3);
	norder = 0;
	raw_notifier_call_chain(&chain, 0, nullptr);
	KEXPECT_EQ(norder, 2);
}

KTEST(notifier, errno_conversions)
{
	static const struct {
		int ret, err;
	} cases[] = {{0x8017, -22}, {NOTIFY_OK, 0}, {NOTIFY_DONE, 0}, {NOTIFY_BAD, -1},
		     {NOTIFY_STOP, 0}};
	for (const auto &c : cases)
		KEXPECT_EQ(notifier_to_errno(c.ret), c.err);
	KEXPECT_EQ(notifier_from_errno(-22), 0x8017);
	KEXPECT_EQ(notifier_from_errno(0), NOTIFY_OK);
	KEXPECT_EQ(notifier_to_errno(notifier_from_errno(-12)), -12);
}
