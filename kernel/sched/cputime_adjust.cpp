// Scaling of sampled user and system time to the exact run time the
// scheduler measured, so that what a task is told never goes backwards.
#include <korva/irqflags.h>
#include <korva/kernel_stat.h>
#include <korva/spinlock.h>

void prev_cputime_init(prev_cputime *prev)
{
	prev->utime = prev->stime = 0;
	raw_spin_lock_init(&prev->lock);
}

// The exact quotient by bitwise long division, saturated to 64 bits.
static u64 mul_div_exact(u64 a, u64 b, u64 d)
{
	unsigned __int128 n = static_cast<unsigned __int128>(a) * b, q = 0, r = 0;
	for (int i = 127; i >= 0; i--) {
		r = (r << 1) | ((n >> i) & 1);
		if (r >= d) {
			r -= d;
			q |= static_cast<unsigned __int128>(1) << i;
		}
	}
	return q >> 64 ? ~0ull : static_cast<u64>(q);
}

// stime * rtime / total with a 32x32 multiply and a 64/32 divide: the
// operands lose low bits until they fit. A small total with huge factors
// would lose all of its bits (and divide by zero): that rare case takes
// the exact quotient instead.
u64 scale_stime(u64 stime, u64 rtime, u64 total)
{
	const u64 s0 = stime, r0 = rtime, t0 = total;
	if (!total)
		return 0;
	for (;;) {
		if (stime > rtime) {
			u64 t = stime;
			stime = rtime;
			rtime = t;
		}
		if (total >> 32) {
			rtime >>= 1;
			total >>= 1;
			continue;
		}
		if (!(rtime >> 32))
			break;
		if (stime >> 31) {
			if (total == 1)
				return mul_div_exact(s0, r0, t0);
			rtime >>= 1;
			total >>= 1;
			continue;
		}
		// The product keeps its value.
		stime <<= 1;
		rtime >>= 1;
	}
	return static_cast<u64>(static_cast<u32>(stime)) * static_cast<u32>(rtime) / static_cast<u32>(total);
}

void cputime_adjust(struct task_cputime *curr, prev_cputime *prev, u64 *ut, u64 *st)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&prev->lock, flags);
	u64 rtime = curr->sum_exec_runtime;
	// Nothing new since the last answer: it stands.
	if (prev->stime + prev->utime < rtime) {
		u64 stime = curr->stime, utime = curr->utime;
		// No system samples: all of it is user time (stime stays 0).
		if (stime != 0)
			stime = utime == 0 ? rtime : scale_stime(stime, rtime, stime + utime);
		if (stime < prev->stime)
			stime = prev->stime;
		utime = rtime - stime;
		if (utime < prev->utime) {
			utime = prev->utime;
			stime = rtime - utime;
		}
		prev->stime = stime;
		prev->utime = utime;
	}
	*ut = prev->utime;
	*st = prev->stime;
	raw_spin_unlock_irqrestore(&prev->lock, flags);
}
