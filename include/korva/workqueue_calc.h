#pragma once
// Workqueue constants and the pure arithmetic behind them: data-word
// layout, flush colours, max_active limits and the pool predicates. Kept
// free of kernel state so the host tests check the same code.
#include <korva/types.h>

// Data word of a work item.
constexpr unsigned long WORK_STRUCT_PENDING = 0x1;
constexpr unsigned long WORK_STRUCT_DELAYED = 0x2;
constexpr unsigned long WORK_STRUCT_PWQ = 0x4;
constexpr unsigned long WORK_STRUCT_LINKED = 0x8;
constexpr int WORK_STRUCT_COLOR_SHIFT = 4;
constexpr int WORK_STRUCT_COLOR_BITS = 4;
constexpr int WORK_STRUCT_FLAG_BITS = 8;
constexpr unsigned long WORK_STRUCT_FLAG_MASK = (1ul << WORK_STRUCT_FLAG_BITS) - 1;
constexpr unsigned long WORK_STRUCT_WQ_DATA_MASK = ~WORK_STRUCT_FLAG_MASK;
constexpr int WORK_NR_COLORS = (1 << WORK_STRUCT_COLOR_BITS) - 1;
constexpr int WORK_NO_COLOR = WORK_NR_COLORS;

constexpr unsigned long WORK_OFFQ_CANCELING = 0x10;
constexpr int WORK_OFFQ_POOL_SHIFT = 5;
constexpr int WORK_OFFQ_POOL_BITS = 31;
constexpr unsigned long WORK_OFFQ_POOL_NONE = (1ul << WORK_OFFQ_POOL_BITS) - 1;
constexpr unsigned long WORK_STRUCT_NO_POOL = WORK_OFFQ_POOL_NONE << WORK_OFFQ_POOL_SHIFT;
static_assert(WORK_STRUCT_NO_POOL == 0xFFFFFFFE0ul);

constexpr unsigned int WORK_BUSY_PENDING = 1;
constexpr unsigned int WORK_BUSY_RUNNING = 2;
constexpr int WORK_CPU_UNBOUND = 8192;

// Workqueue flags.
constexpr unsigned int WQ_UNBOUND = 0x2;
constexpr unsigned int WQ_FREEZABLE = 0x4;
constexpr unsigned int WQ_MEM_RECLAIM = 0x8;
constexpr unsigned int WQ_HIGHPRI = 0x10;
constexpr unsigned int WQ_CPU_INTENSIVE = 0x20;
constexpr unsigned int WQ_SYSFS = 0x40;
constexpr unsigned int WQ_POWER_EFFICIENT = 0x80;
constexpr unsigned int __WQ_DRAINING = 0x10000;
constexpr unsigned int __WQ_ORDERED = 0x20000;
constexpr unsigned int __WQ_LEGACY = 0x40000;
constexpr unsigned int __WQ_ORDERED_EXPLICIT = 0x80000;

constexpr int WQ_MAX_ACTIVE = 512;
constexpr int WQ_DFL_ACTIVE = WQ_MAX_ACTIVE / 2;
constexpr int WQ_MAX_UNBOUND_PER_CPU = 4;
constexpr int WQ_NAME_LEN = 24;
constexpr int WORKER_DESC_LEN = 24;

// Worker flags.
constexpr unsigned int WORKER_DIE = 0x2;
constexpr unsigned int WORKER_IDLE = 0x4;
constexpr unsigned int WORKER_PREP = 0x8;
constexpr unsigned int WORKER_CPU_INTENSIVE = 0x40;
constexpr unsigned int WORKER_UNBOUND = 0x80;
constexpr unsigned int WORKER_REBOUND = 0x100;
constexpr unsigned int WORKER_NOT_RUNNING = WORKER_PREP | WORKER_CPU_INTENSIVE | WORKER_UNBOUND | WORKER_REBOUND;
static_assert(WORKER_NOT_RUNNING == 0x1C8);

// Pool flags and timings (jiffies at 250 Hz).
constexpr unsigned int POOL_MANAGER_ACTIVE = 0x1;
constexpr unsigned int POOL_DISASSOCIATED = 0x4;
constexpr int NR_STD_WORKER_POOLS = 2;
constexpr unsigned long IDLE_WORKER_TIMEOUT = 75000;
constexpr int MAX_IDLE_WORKERS_RATIO = 4;
constexpr unsigned long MAYDAY_INITIAL_TIMEOUT = 2;
constexpr unsigned long MAYDAY_INTERVAL = 25;
constexpr unsigned long CREATE_COOLDOWN = 250;
constexpr int HIGHPRI_NICE_LEVEL = -20;
constexpr int RESCUER_NICE_LEVEL = -20;
constexpr int BUSY_WORKER_HASH_ORDER = 6;
constexpr int UNBOUND_POOL_HASH_ORDER = 6;

constexpr int work_color_to_flags(int color) { return color << WORK_STRUCT_COLOR_SHIFT; }
constexpr int get_work_color_of(unsigned long data)
{
	return static_cast<int>((data >> WORK_STRUCT_COLOR_SHIFT) & ((1ul << WORK_STRUCT_COLOR_BITS) - 1));
}
constexpr int work_next_color(int color) { return (color + 1) % WORK_NR_COLORS; }

// The upper bound of max_active: bound workqueues 512, unbound ones scale
// with the number of possible CPUs.
constexpr int wq_max_active_limit(bool unbound, int possible_cpus)
{
	int per_cpu = WQ_MAX_UNBOUND_PER_CPU * possible_cpus;
	return unbound ? (per_cpu > WQ_MAX_ACTIVE ? per_cpu : WQ_MAX_ACTIVE) : WQ_MAX_ACTIVE;
}
// max_active after 0 became the default and the value was clamped; *clamped
// says whether the clamping message is due.
constexpr int wq_clamp_max_active_value(int max_active, bool unbound, int possible_cpus, bool *clamped)
{
	int lim = wq_max_active_limit(unbound, possible_cpus);
	*clamped = max_active < 1 || max_active > lim;
	return max_active < 1 ? 1 : (max_active > lim ? lim : max_active);
}

// Surplus idle workers: keep two, then one idle per four busy.
constexpr bool wq_too_many_workers(int nr_idle, int nr_workers, bool managing)
{
	int idle = nr_idle + (managing ? 1 : 0);
	int busy = nr_workers - idle;
	return idle > 2 && (idle - 2) * MAX_IDLE_WORKERS_RATIO >= busy;
}

// Bucket of a pointer in a 2^bits hash: the golden-ratio product's top bits.
constexpr unsigned int wq_hash_long(unsigned long val, int bits)
{
	return static_cast<unsigned int>((val * 0x61C8864680B583EBul) >> (64 - bits));
}
constexpr unsigned int wq_hash_32(u32 val, int bits) { return static_cast<u32>(val * 0x61C88647u) >> (32 - bits); }
