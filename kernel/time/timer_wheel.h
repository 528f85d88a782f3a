#pragma once
// The wheel's inner workings, shared with its tests.
#include <korva/spinlock.h>
#include <korva/timer.h>

constexpr unsigned int LVL_CLK_SHIFT = 3;
constexpr unsigned int LVL_CLK_DIV = 1u << LVL_CLK_SHIFT;
constexpr unsigned int LVL_CLK_MASK = LVL_CLK_DIV - 1;
constexpr unsigned int LVL_BITS = 6;
constexpr unsigned int LVL_SIZE = 1u << LVL_BITS;
constexpr unsigned int LVL_MASK = LVL_SIZE - 1;
constexpr unsigned int LVL_DEPTH = 9;
constexpr unsigned int WHEEL_SIZE = LVL_SIZE * LVL_DEPTH;

constexpr unsigned int LVL_SHIFT(unsigned int n) { return n * LVL_CLK_SHIFT; }
constexpr unsigned long LVL_GRAN(unsigned int n) { return 1UL << LVL_SHIFT(n); }
// First distance filed in level n: the previous level's 63 usable buckets.
constexpr unsigned long LVL_START(unsigned int n) { return (LVL_SIZE - 1) << ((n - 1) * LVL_CLK_SHIFT); }
constexpr unsigned long WHEEL_TIMEOUT_CUTOFF = LVL_START(LVL_DEPTH);
constexpr unsigned long WHEEL_TIMEOUT_MAX = WHEEL_TIMEOUT_CUTOFF - LVL_GRAN(LVL_DEPTH - 1);
constexpr unsigned long NEXT_TIMER_MAX_DELTA = (1UL << 30) - 1;
static_assert(WHEEL_TIMEOUT_CUTOFF == 0x3F000000);
static_assert(WHEEL_TIMEOUT_MAX == 0x3E000000);
static_assert(WHEEL_SIZE <= (TIMER_ARRAYMASK >> TIMER_ARRAYSHIFT) + 1);

enum { BASE_STD = 0, BASE_DEF = 1, NR_BASES = 2 };

struct timer_base {
	raw_spinlock_t lock;
	timer_list *running_timer;
	spinlock_t expiry_lock;
	unsigned long clk;
	unsigned long next_expiry;
	unsigned int cpu;
	bool is_idle;
	unsigned long pending_map[WHEEL_SIZE / 64];
	hlist_head vectors[WHEEL_SIZE];
};

unsigned int calc_wheel_index(unsigned long expires, unsigned long clk, unsigned long *bucket_expiry);
void timer_base_init(timer_base *base, unsigned int cpu);
void enqueue_timer(timer_base *base, timer_list *timer, unsigned int idx, unsigned long bucket_expiry);
void internal_add_timer(timer_base *base, timer_list *timer);
void forward_timer_base(timer_base *base);
int detach_if_pending(timer_list *timer, timer_base *base, bool clear_pending);
unsigned long __next_timer_interrupt(timer_base *base);
void __run_timers(timer_base *base);

extern static_key_false timers_nohz_active;
