// Rate limiting. The lock is only tried: a contended state means another
// caller is deciding (and perhaps printing) right now, so this call is
// simply refused, which also makes the routine safe against an interrupted
// holder on the same processor.
#include <korva/compiler.h>
#include <korva/printk.h>
#include <korva/ratelimit.h>
#include <korva/irqflags.h>
#include <korva/spinlock.h>

int ___ratelimit(ratelimit_state *rs, const char *func)
{
	int ret;

	if (!rs->interval)
		return 1;
	unsigned long irqflags;
	local_irq_save(irqflags);
	if (!raw_spin_trylock(&rs->lock)) {
		local_irq_restore(irqflags);
		return 0;
	}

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
	raw_spin_unlock_irqrestore(&rs->lock, irqflags);
	return ret;
}
