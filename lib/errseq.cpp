// Error sequences. The counter moves only when a new error follows one that
// somebody has seen, so a burst of errors nobody looked at costs one step and
// readers see the latest of them once.
#include <korva/atomic.h>
#include <korva/bug.h>
#include <korva/errseq.h>
#include <korva/kernel.h>

namespace {
constexpr u32 ERRSEQ_SHIFT = 12; // ilog2(MAX_ERRNO) + 1
constexpr errseq_t ERRNO_MASK = (1u << ERRSEQ_SHIFT) - 1;
constexpr errseq_t ERRSEQ_SEEN = 1u << ERRSEQ_SHIFT;
constexpr errseq_t ERRSEQ_CTR_INC = 1u << (ERRSEQ_SHIFT + 1);
static_assert(ERRNO_MASK == MAX_ERRNO);
} // namespace

errseq_t errseq_set(errseq_t *eseq, int err)
{
	errseq_t cur, old = READ_ONCE(*eseq);

	if (WARN(err == 0 || static_cast<unsigned int>(-err) > MAX_ERRNO, "err = %d\n", err))
		return old;

	for (;;) {
		errseq_t new_val = (old & ~(ERRNO_MASK | ERRSEQ_SEEN)) | -err;
		if (old & ERRSEQ_SEEN)
			new_val += ERRSEQ_CTR_INC;
		if (new_val == old) {
			cur = new_val;
			break;
		}
		cur = cmpxchg(eseq, old, new_val);
		// Done when the swap worked or a racing writer stored the same value.
		if (cur == old || cur == new_val) {
			cur = new_val;
			break;
		}
		old = cur;
	}
	return cur;
}

errseq_t errseq_sample(errseq_t *eseq)
{
	errseq_t old = READ_ONCE(*eseq);
	// An error nobody has seen yet is reported to this sampler too.
	return (old & ERRSEQ_SEEN) ? old : 0;
}

int errseq_check(errseq_t *eseq, errseq_t since)
{
	errseq_t cur = READ_ONCE(*eseq);
	if (likely(cur == since))
		return 0;
	return -static_cast<int>(cur & ERRNO_MASK);
}

int errseq_check_and_advance(errseq_t *eseq, errseq_t *since)
{
	int err = 0;
	errseq_t old = READ_ONCE(*eseq);
	if (old != *since) {
		errseq_t new_val = old | ERRSEQ_SEEN;
		// A lost race only changes what later callers see.
		if (new_val != old)
			cmpxchg(eseq, old, new_val);
		*since = new_val;
		err = -static_cast<int>(new_val & ERRNO_MASK);
	}
	return err;
}
