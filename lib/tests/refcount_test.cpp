// Saturating reference counts, error sequences and run-once sites.
#include <korva/errno.h>
#include <korva/errseq.h>
#include <korva/kref.h>
#include <korva/ktest.h>
#include <korva/mutex.h>
#include <korva/once.h>
#include <korva/refcount.h>
#include <korva/spinlock.h>

#include "log_capture.h"

namespace {
constexpr unsigned SAT = static_cast<unsigned>(REFCOUNT_SATURATED);
static_assert(SAT == 0xc0000000u);
} // namespace

KTEST(refcount, inline_saturation)
{
	static log_capture cap;
	cap.start();
	refcount_t r = REFCOUNT_INIT(INT_MAX);
	refcount_inc(&r); // reports "overflow"
	KEXPECT_EQ(refcount_read(&r), SAT);
	refcount_inc(&r); // already saturated: silent, stays pinned
	KEXPECT_EQ(refcount_read(&r), SAT);
	KEXPECT_FALSE(refcount_dec_and_test(&r));
	KEXPECT_EQ(refcount_read(&r), SAT);

	refcount_set(&r, 1);
	refcount_dec(&r); // reports "hit zero"
	KEXPECT_EQ(refcount_read(&r), SAT);
	cap.stop();
	KEXPECT_EQ(cap.count("refcount_t overflow at "), 1u);
	KEXPECT_EQ(cap.count("refcount_t hit zero at "), 1u);

	refcount_set(&r, 1);
	KEXPECT_FALSE(refcount_sub_and_test(2, &r));
	KEXPECT_EQ(refcount_read(&r), SAT);

	refcount_set(&r, 2);
	KEXPECT_FALSE(refcount_dec_and_test(&r));
	KEXPECT_TRUE(refcount_dec_and_test(&r));
	KEXPECT_EQ(refcount_read(&r), 0u);
}

KTEST(refcount, inline_not_zero)
{
	refcount_t r = REFCOUNT_INIT(0);
	KEXPECT_FALSE(refcount_inc_not_zero(&r));
	KEXPECT_EQ(refcount_read(&r), 0u);
	refcount_set(&r, 5);
	KEXPECT_TRUE(refcount_add_not_zero(3, &r));
	KEXPECT_EQ(refcount_read(&r), 8u);
	refcount_set(&r, INT_MAX);
	KEXPECT_TRUE(refcount_inc_not_zero(&r)); // "unexpected saturation"
	KEXPECT_EQ(refcount_read(&r), SAT);
	refcount_set(&r, INT_MAX - 1);
	KEXPECT_TRUE(refcount_add_not_zero(5, &r));
	KEXPECT_EQ(refcount_read(&r), SAT);
}

KTEST(refcount, dec_and_lock)
{
	DEFINE_SPINLOCK(lock);
	refcount_t r = REFCOUNT_INIT(2);
	KEXPECT_FALSE(refcount_dec_and_lock(&r, &lock));
	KEXPECT_EQ(refcount_read(&r), 1u);
	KEXPECT_TRUE(refcount_dec_and_lock(&r, &lock));
	KEXPECT_EQ(refcount_read(&r), 0u);
	spin_unlock(&lock);

	unsigned long flags = 0x55;
	refcount_set(&r, 1);
	KEXPECT_TRUE(refcount_dec_and_lock_irqsave(&r, &lock, &flags));
	KEXPECT_EQ(flags, 0ul);
	spin_unlock_irqrestore(&lock, flags);

	DEFINE_MUTEX(m);
	refcount_set(&r, 2);
	KEXPECT_FALSE(refcount_dec_and_mutex_lock(&r, &m));
	KEXPECT_FALSE(mutex_is_locked(&m));
	KEXPECT_EQ(refcount_read(&r), 1u);
	KEXPECT_TRUE(refcount_dec_and_mutex_lock(&r, &m));
	KEXPECT_TRUE(mutex_is_locked(&m));
	KEXPECT_EQ(refcount_read(&r), 0u);
	mutex_unlock(&m);

	// A saturated count is never released by its own decrements.
	refcount_set(&r, -1);
	KEXPECT_FALSE(refcount_dec_and_mutex_lock(&r, &m));
	KEXPECT_FALSE(mutex_is_locked(&m));
	KEXPECT_EQ(refcount_read(&r), 0xffffffffu);
}

KTEST(refcount, checked_operations)
{
	refcount_t r = REFCOUNT_INIT(0);
	KEXPECT_FALSE(refcount_inc_not_zero_checked(&r));
	KEXPECT_EQ(refcount_read(&r), 0u);
	refcount_set(&r, -1);
	KEXPECT_TRUE(refcount_inc_not_zero_checked(&r));
	KEXPECT_EQ(refcount_read(&r), 0xffffffffu);
	KEXPECT_FALSE(refcount_dec_and_test_checked(&r));
	KEXPECT_EQ(refcount_read(&r), 0xffffffffu);

	// Each of these sites warns once per boot, and no earlier case reaches
	// them.
	static log_capture cap;
	cap.start();
	refcount_set(&r, -3);
	KEXPECT_TRUE(refcount_add_not_zero_checked(10, &r)); // wraps: saturates and warns
	KEXPECT_EQ(refcount_read(&r), 0xffffffffu);

	refcount_set(&r, 2);
	KEXPECT_FALSE(refcount_sub_and_test_checked(3, &r)); // underflow warning
	KEXPECT_EQ(refcount_read(&r), 2u);
	KEXPECT_TRUE(refcount_sub_and_test_checked(2, &r));

	refcount_set(&r, 1);
	refcount_dec_checked(&r); // "decrement hit 0"
	KEXPECT_EQ(refcount_read(&r), 0u);
	refcount_add_checked(1, &r); // "addition on 0": stays 0
	KEXPECT_EQ(refcount_read(&r), 0u);
	refcount_inc_checked(&r);
	KEXPECT_EQ(refcount_read(&r), 0u);
	cap.stop();
	const char *const warnings[] = {
		"refcount_t: saturated; leaking memory.", "refcount_t: underflow; use-after-free.",
		"refcount_t: decrement hit 0; leaking memory.", "refcount_t: addition on 0; use-after-free.",
	};
	for (const char *w : warnings) {
		if (!cap.has(w))
			KTEST_INFO("missing \"%s\"\n", w);
		KEXPECT_TRUE(cap.has(w));
	}
}

KTEST(refcount, dec_if_one_and_not_one)
{
	static const struct {
		int start;
		bool not_one;
		unsigned after_not_one;
		bool if_one;
		unsigned after_if_one;
	} cases[] = {
		{1, false, 1, true, 0},
		{2, true, 1, false, 2},
		{0, true, 0, false, 0},
		{-1, true, 0xffffffffu, false, 0xffffffffu},
	};
	for (const auto &c : cases) {
		refcount_t r = REFCOUNT_INIT(c.start);
		KEXPECT_EQ(refcount_dec_not_one(&r), c.not_one);
		KEXPECT_EQ(refcount_read(&r), c.after_not_one);
		refcount_set(&r, c.start);
		KEXPECT_EQ(refcount_dec_if_one(&r), c.if_one);
		KEXPECT_EQ(refcount_read(&r), c.after_if_one);
	}
}

namespace {
int released;
void release(kref *) { released++; }
} // namespace

KTEST(refcount, kref_release_on_last_put)
{
	kref k;
	kref_init(&k);
	kref_get(&k);
	released = 0;
	KEXPECT_EQ(kref_put(&k, release), 0);
	KEXPECT_EQ(released, 0);
	KEXPECT_EQ(kref_put(&k, release), 1);
	KEXPECT_EQ(released, 1);
}

KTEST(refcount, errseq_protocol)
{
	errseq_t e = 0;
	KEXPECT_EQ(errseq_set(&e, -EIO), 5u);
	errseq_t since = errseq_sample(&e);
	KEXPECT_EQ(since, 0u); // not seen yet: the sampler still gets it
	errseq_t other = since;
	KEXPECT_EQ(errseq_check(&e, since), -EIO);
	KEXPECT_EQ(errseq_check_and_advance(&e, &since), -EIO);
	KEXPECT_EQ(e, 0x1005u);
	KEXPECT_EQ(since, 0x1005u);
	KEXPECT_EQ(errseq_check_and_advance(&e, &since), 0);
	KEXPECT_EQ(errseq_sample(&e), 0x1005u);

	KEXPECT_EQ(errseq_set(&e, -EIO), 0x2005u);
	KEXPECT_EQ(errseq_set(&e, -EIO), 0x2005u); // nobody looked: no step
	KEXPECT_EQ(errseq_set(&e, -ENOSPC), 0x201cu);
	KEXPECT_EQ(errseq_check(&e, since), -ENOSPC);
	// A second reader that never advanced sees only the latest error, once.
	KEXPECT_EQ(errseq_check_and_advance(&e, &other), -ENOSPC);
	KEXPECT_EQ(errseq_check_and_advance(&e, &other), 0);
	KEXPECT_EQ(errseq_check_and_advance(&e, &since), -ENOSPC);
}

KTEST(refcount, errseq_rejects_bad_errors)
{
	errseq_t e = 0x2005;
	KEXPECT_EQ(errseq_set(&e, 0), 0x2005u);
	KEXPECT_EQ(errseq_set(&e, -5000), 0x2005u);
	KEXPECT_EQ(errseq_set(&e, 5), 0x2005u);
	KEXPECT_EQ(e, 0x2005u);
}

namespace {
int once_runs;
void bump(int by) { once_runs += by; }
bool visit() { return DO_ONCE(bump, 3); }
} // namespace

KTEST(refcount, run_once)
{
	once_runs = 0;
	KEXPECT_TRUE(visit());
	KEXPECT_FALSE(visit());
	KEXPECT_FALSE(visit());
	KEXPECT_EQ(once_runs, 3);
}
