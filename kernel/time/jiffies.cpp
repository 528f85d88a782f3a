// The tick counter, its write lock, and the clocksources built on it: the
// plain jiffies clocksource and the refined one that knows the true length
// of a PIT-driven tick.
#include <korva/clocksource.h>
#include <korva/init.h>
#include <korva/jiffies.h>
#include <korva/seqlock.h>
#include <korva/spinlock.h>
#include <korva/string.h>

// One variable under two names: jiffies_64 for 64-bit readers and writers,
// jiffies for the wrap-safe comparisons.
unsigned long jiffies;
extern u64 jiffies_64 __attribute__((alias("jiffies")));
DEFINE_RAW_SPINLOCK(jiffies_lock);
seqcount_t jiffies_seq = SEQCNT_ZERO(jiffies_seq);

u64 get_jiffies_64(void) { return READ_ONCE(jiffies_64); }

static u64 jiffies_read(clocksource *) { return READ_ONCE(jiffies_64); }

// 4,000,000 ns per tick, shifted left by 8.
constexpr u32 JIFFIES_SHIFT = 8;
constexpr u32 NSEC_PER_JIFFY = static_cast<u32>(NSEC_PER_SEC / HZ);

clocksource clocksource_jiffies = {
	.read = jiffies_read,
	.mask = CLOCKSOURCE_MASK(32),
	.mult = NSEC_PER_JIFFY << JIFFIES_SHIFT,
	.shift = JIFFIES_SHIFT,
	.max_cycles = 10,
	.name = "jiffies",
	.rating = 1,
};
static_assert(NSEC_PER_JIFFY << JIFFIES_SHIFT == 1024000000u);

static clocksource refined_jiffies;

int init_jiffies_clocksource(void) { return __clocksource_register(&clocksource_jiffies); }
core_initcall(init_jiffies_clocksource);

clocksource *clocksource_default_clock(void) { return &clocksource_jiffies; }

int register_refined_jiffies(long cycles_per_second)
{
	refined_jiffies = clocksource_jiffies;
	refined_jiffies.name = "refined-jiffies";
	refined_jiffies.rating++;
	INIT_LIST_HEAD(&refined_jiffies.list);
	u64 cycles_per_tick = (static_cast<u64>(cycles_per_second) + HZ / 2) / HZ;
	u64 shift_hz = static_cast<u64>(cycles_per_second) << 8;
	shift_hz += (static_cast<u64>(cycles_per_second) + HZ / 2) / (2 * HZ);
	shift_hz /= cycles_per_tick;
	u64 nsec_per_tick = (static_cast<u64>(NSEC_PER_SEC) << 8) + static_cast<u32>(shift_hz) / 2;
	nsec_per_tick /= static_cast<u32>(shift_hz);
	refined_jiffies.mult = static_cast<u32>(nsec_per_tick << JIFFIES_SHIFT);
	__clocksource_register(&refined_jiffies);
	return 0;
}
