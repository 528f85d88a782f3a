#pragma once
// Scheduling domains, groups and root domains: the per-CPU hierarchy that
// balancing, wake-up placement and push/pull walk under RCU.
#include <korva/atomic.h>
#include <korva/cpumask.h>
#include <korva/irq_work.h>
#include <korva/percpu.h>
#include <korva/rcupdate.h>
#include <korva/spinlock.h>
#include <korva/mutex.h>
#include <korva/sched/isolation.h>
#include "cpudeadline.h"
#include "cpupri.h"

struct rq;

constexpr int DOMAIN_LOAD_BALANCE = 0x0001;
constexpr int DOMAIN_BALANCE_NEWIDLE = 0x0002;
constexpr int DOMAIN_BALANCE_EXEC = 0x0004;
constexpr int DOMAIN_BALANCE_FORK = 0x0008;
constexpr int DOMAIN_BALANCE_WAKE = 0x0010;
constexpr int DOMAIN_WAKE_AFFINE = 0x0020;
constexpr int DOMAIN_ASYM_CPUCAPACITY = 0x0040;
constexpr int DOMAIN_SHARE_CPUCAPACITY = 0x0080;
constexpr int DOMAIN_SHARE_POWERDOMAIN = 0x0100;
constexpr int DOMAIN_SHARE_PKG_RESOURCES = 0x0200;
constexpr int DOMAIN_SERIALIZE = 0x0400;
constexpr int DOMAIN_ASYM_PACKING = 0x0800;
constexpr int DOMAIN_PREFER_SIBLING = 0x1000;
constexpr int DOMAIN_OVERLAP = 0x2000;
constexpr int DOMAIN_NUMA = 0x4000;
// What a topology level's flag function may return.
constexpr int TOPOLOGY_SD_FLAGS = 0x4bc0;
constexpr int SDTL_OVERLAP = 0x1;

enum cpu_idle_type { CPU_IDLE, CPU_NOT_IDLE, CPU_NEWLY_IDLE, CPU_MAX_IDLE_TYPES };

struct sched_group;

struct sched_domain_shared {
	atomic_t ref;
	atomic_t nr_busy_cpus;
	int has_idle_cores;
};

struct sched_domain {
	sched_domain *parent;
	sched_domain *child;
	sched_group *groups;
	unsigned long min_interval;
	unsigned long max_interval;
	unsigned int busy_factor;
	unsigned int imbalance_pct;
	unsigned int cache_nice_tries;
	unsigned int busy_idx;
	unsigned int idle_idx;
	unsigned int newidle_idx;
	unsigned int wake_idx;
	unsigned int forkexec_idx;
	unsigned int smt_gain;
	int nohz_idle;
	int flags;
	int level;

	unsigned long last_balance;
	unsigned int balance_interval;
	unsigned int nr_balance_failed;
	u64 max_newidle_lb_cost;
	unsigned long next_decay_max_lb_cost;
	u64 avg_scan_cost;

	unsigned int lb_count[CPU_MAX_IDLE_TYPES];
	unsigned int lb_failed[CPU_MAX_IDLE_TYPES];
	unsigned int lb_balanced[CPU_MAX_IDLE_TYPES];
	unsigned int lb_imbalance[CPU_MAX_IDLE_TYPES];
	unsigned int lb_gained[CPU_MAX_IDLE_TYPES];
	unsigned int lb_hot_gained[CPU_MAX_IDLE_TYPES];
	unsigned int lb_nobusyg[CPU_MAX_IDLE_TYPES];
	unsigned int lb_nobusyq[CPU_MAX_IDLE_TYPES];
	unsigned int alb_count, alb_failed, alb_pushed;
	unsigned int sbe_count, sbe_balanced, sbe_pushed;
	unsigned int sbf_count, sbf_balanced, sbf_pushed;
	unsigned int ttwu_wake_remote, ttwu_move_affine, ttwu_move_balance;

	const char *name;
	union {
		void *private_;
		rcu_head rcu;
	};
	sched_domain_shared *shared;
	unsigned int span_weight;
	cpumask span;
};

inline cpumask *sched_domain_span(sched_domain *sd) { return &sd->span; }

struct sched_group_capacity {
	atomic_t ref;
	unsigned long capacity;
	unsigned long min_capacity;
	unsigned long next_update;
	int imbalance;
	int id;
	cpumask cpumask_;
};

struct sched_group {
	sched_group *next;
	atomic_t ref;
	unsigned int group_weight;
	sched_group_capacity *sgc;
	int asym_prefer_cpu;
	cpumask cpumask_;
};

inline cpumask *sched_group_span(sched_group *sg) { return &sg->cpumask_; }
inline cpumask *group_balance_mask(sched_group *sg) { return &sg->sgc->cpumask_; }
inline unsigned int group_balance_cpu(sched_group *sg) { return cpumask_first(group_balance_mask(sg)); }

struct sd_data {
	sched_domain **sd;         // indexed by CPU
	sched_domain_shared **sds;
	sched_group **sg;
	sched_group_capacity **sgc;
};

using sched_domain_mask_f = const cpumask *(*)(int cpu);
using sched_domain_flags_f = int (*)(void);

struct sched_domain_topology_level {
	sched_domain_mask_f mask;
	sched_domain_flags_f sd_flags;
	int flags;
	int numa_level;
	sd_data data;
	const char *name;
};

struct sched_domain_attr {
	int relax_domain_level;
};

// Deadline bandwidth of a root domain: bw per CPU (20-bit fraction, all
// ones for no limit) and the sum admitted.
struct dl_bw {
	raw_spinlock_t lock;
	u64 bw;
	u64 total_bw;
};

struct root_domain {
	atomic_t refcount;
	atomic_t rto_count;
	rcu_head rcu;
	cpumask span;
	cpumask online;
	bool overload;
	cpumask dlo_mask;
	atomic_t dlo_count;
	dl_bw dl_bw_;
	cpudl cpudl_;
	cpumask rto_mask;
	// The real-time push chain: one work item travels over rto_mask.
	irq_work rto_push_work;
	raw_spinlock_t rto_lock;
	int rto_loop;
	int rto_cpu;
	atomic_t rto_loop_next;
	atomic_t rto_loop_start;
	cpupri cpupri_;
	unsigned long max_cpu_capacity;
};

void init_dl_bw(dl_bw *dl_b);
void rto_push_irq_work_func(irq_work *work);
void dl_bw_move_rq(rq *rq, root_domain *from, root_domain *to);

extern root_domain def_root_domain;
extern mutex sched_domains_mutex;
extern int sched_domain_level_max;
extern int default_relax_domain_level;
extern bool sched_debug_enabled;
extern int sched_smp_initialized;

DECLARE_PER_CPU(sched_domain *, sd_llc);
DECLARE_PER_CPU(int, sd_llc_size);
DECLARE_PER_CPU(int, sd_llc_id);
DECLARE_PER_CPU(sched_domain_shared *, sd_llc_shared);
DECLARE_PER_CPU(sched_domain *, sd_numa);
DECLARE_PER_CPU(sched_domain *, sd_asym);

void init_defrootdomain(void);
int init_rootdomain(root_domain *rd);
void rq_attach_root(rq *rq, root_domain *rd);
void sched_get_rd(root_domain *rd);
void sched_put_rd(root_domain *rd);
void set_rq_online(rq *rq);
void set_rq_offline(rq *rq);
int sched_init_domains(const cpumask *cpu_map);
void partition_sched_domains(int ndoms_new, cpumask *doms_new, sched_domain_attr *dattr_new);
cpumask *alloc_sched_domains(unsigned int ndoms);
void free_sched_domains(cpumask *doms, unsigned int ndoms);
void set_sched_topology(sched_domain_topology_level *tl);
extern sched_domain_topology_level *sched_domain_topology;
const cpumask *cpu_cpu_mask(int cpu);
int cpu_smt_flags(void);
int cpu_core_flags(void);
int cpu_numa_flags(void);
void update_group_capacity(sched_domain *sd, int cpu);
int arch_asym_cpu_priority(int cpu);
int arch_update_cpu_topology(void);
void arch_sched_topology_init(void);

// NUMA levels: the distinct node distances (ascending, the local one
// first) and, per level and node, the CPUs of every node within that
// distance.
enum numa_topology_type { NUMA_DIRECT, NUMA_GLUELESS_MESH, NUMA_BACKPLANE };
extern int sched_domains_numa_levels;
extern int *sched_domains_numa_distance;
extern cpumask ***sched_domains_numa_masks;
extern int sched_max_numa_distance;
extern numa_topology_type sched_numa_topology_type;
extern int sched_domains_curr_level;
void sched_init_numa(void);
void sched_domains_numa_masks_set(unsigned int cpu);
void sched_domains_numa_masks_clear(unsigned int cpu);
const cpumask *sd_numa_mask(int cpu);

// Walks a CPU's domains from the base up; the caller holds the RCU read lock.
int nearest_cpu_in_mask(int cpu, int this_cpu, const cpumask *mask);

#define for_each_domain(cpu, __sd)                                                               \
	for (__sd = rcu_dereference(cpu_rq(cpu)->sd); __sd; __sd = __sd->parent)

// The highest domain of the CPU carrying flag: the walk stops at the first
// level without it.
sched_domain *highest_flag_domain(int cpu, int flag);
sched_domain *lowest_flag_domain(int cpu, int flag);
