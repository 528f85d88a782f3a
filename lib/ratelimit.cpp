// Rate limiting. The lock is only tried: a contended state means another
// caller is deciding (and perhaps printing) right now, so this call is
// simply refused, which also makes the routine safe against an interrupted
// holder on the same processor.
#include <korva/compiler.h>
#include <korva/printk.h>
#include <korva/ratelimit.h>

// INTERIM (docs/interim.md): one processor with interrupts off, so a flag is
// enough; becomes raw_spin_trylock_irqsave/raw_spin_unlock_irqrestore.
static bool ratelimit_trylock(ratelimit_state *rs)
{
	if (rs->lock.locked)
		return false;
	rs->lock.locked = true;
	return true;
}

static void ratelimit_unlock(ratelimit_state *rs) { rs->lock.locked = false; }

int ___ratelimit(ratelimit_state *rs, const char *func)
{
	int ret;

	if (!rs->interval)
		return 1;
	if (!ratelimit_trylock(rs))
		return 0;

	unsigned long now = READ_ONCE(jiffies);
	if (!rs->begin)
		rs->begin = now;

	if (time_after(now, rs->begin + rs->interval)) {
		if (rs->missed) {
			if (!(rs->flags & RATELIMIT_MSG_ON_RELEASE)) {
				printk_deferred(KERN_WARNING "%s: %d callbacks suppressed\n", func,
						rs->missed);
				rs->missed = 0;
			}
		}
		rs->begin = now;
		rs->printed = 0;
	}
	if (rs->burst && rs->burst > rs->printed) {
		rs->printed++;
		ret = 1;
	} else {
		rs->missed++;
		ret = 0;
	}
	ratelimit_unlock(rs);
	return ret;
}
