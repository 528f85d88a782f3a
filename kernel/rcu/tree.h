#pragma once
// Tree RCU internals: the flavour state, the combining tree of nodes and
// the per-CPU data shared by the grace-period kthreads, the rcuc threads
// and the read side.
#include <korva/atomic.h>
#include <korva/completion.h>
#include <korva/cpumask.h>
#include <korva/irq_work.h>
#include <korva/list.h>
#include <korva/mutex.h>
#include <korva/percpu.h>
#include <korva/rcu_segcblist.h>
#include <korva/rcupdate.h>
#include <korva/rtmutex.h>
#include <korva/spinlock.h>
#include <korva/smp_call.h>
#include <korva/swait.h>
#include <korva/timer.h>
#include <korva/tracepoint.h>
#include <korva/wait.h>
#include <korva/workqueue.h>

#include "tree_geometry.h"

struct task_struct;

#define smp_store_release(p, v) __atomic_store_n((p), (v), __ATOMIC_RELEASE)
#define smp_load_acquire(p) __atomic_load_n((p), __ATOMIC_ACQUIRE)

// One CPU's extended-quiescent-state tracking, shared by the flavours.
struct rcu_dynticks {
	long dynticks_nesting;
	long dynticks_nmi_nesting;
	atomic_t dynticks;
	bool rcu_need_heavy_qs;
	unsigned long rcu_qs_ctr;
	bool rcu_urgent_qs;
};

constexpr long DYNTICK_IRQ_NONIDLE = 1l << 62;
constexpr int RCU_DYNTICK_CTRL_MASK = 0x1;
constexpr int RCU_DYNTICK_CTRL_CTR = 0x2;

struct rcu_state;

// A leaf's share of an expedited grace period's CPU selection, run on
// "rcu_par_gp" near the leaf's CPUs.
struct rcu_exp_work_node {
	smp_call_func_t rew_func;
	rcu_state *rew_rsp;
	unsigned long rew_s;
	work_struct rew_work;
};

struct rcu_node {
	raw_spinlock_t lock;
	unsigned long gp_seq;
	unsigned long gp_seq_needed;
	unsigned long completedqs;
	unsigned long qsmask;
	unsigned long rcu_gp_init_mask;
	unsigned long qsmaskinit;
	unsigned long qsmaskinitnext;
	unsigned long expmask;
	unsigned long expmaskinit;
	unsigned long expmaskinitnext;
	unsigned long ffmask;
	unsigned long grpmask;
	int grplo;
	int grphi;
	u8 grpnum;
	u8 level;
	bool wait_blkd_tasks;
	rcu_node *parent;
	list_head blkd_tasks;
	list_head *gp_tasks;
	list_head *exp_tasks;
	list_head *boost_tasks;
	rt_mutex boost_mtx;
	unsigned long boost_time;
	task_struct *boost_kthread_task;
	unsigned int boost_kthread_status;
	swait_queue_head nocb_gp_wq[2];
	raw_spinlock_t fqslock;
	raw_spinlock_t exp_lock;
	unsigned long exp_seq_rq;
	wait_queue_head exp_wq[4];
	rcu_exp_work_node rew;
	bool exp_need_flush;
};

union rcu_noqs {
	struct {
		u8 norm;
		u8 exp;
	} b;
	u16 s;
};

struct rcu_data {
	unsigned long gp_seq;
	unsigned long gp_seq_needed;
	unsigned long rcu_qs_ctr_snap;
	rcu_noqs cpu_no_qs;
	bool core_needs_qs;
	bool beenonline;
	bool gpwrap;
	rcu_node *mynode;
	unsigned long grpmask;
	unsigned long ticks_this_gp;
	rcu_segcblist cblist;
	long qlen_last_fqs_check;
	unsigned long n_force_qs_snap;
	long blimit;
	rcu_dynticks *dynticks;
	int dynticks_snap;
	unsigned long dynticks_fqs;
	unsigned long cond_resched_completed;
	rcu_head barrier_head;
	int exp_dynticks_snap;
	// Callbacks handed to this CPU's "rcuo" thread (no-callback CPUs).
	rcu_head *nocb_head;
	rcu_head **nocb_tail;
	atomic_long_t nocb_q_count;
	atomic_long_t nocb_q_count_lazy;
	rcu_head *nocb_follower_head;
	rcu_head **nocb_follower_tail;
	swait_queue_head nocb_wq;
	task_struct *nocb_kthread;
	raw_spinlock_t nocb_lock;
	int nocb_defer_wakeup;
	timer_list nocb_timer;
	rcu_head *nocb_gp_head;
	rcu_head **nocb_gp_tail;
	bool nocb_leader_sleep;
	rcu_data *nocb_next_follower;
	rcu_data *nocb_leader;
	unsigned long softirq_snap;
	irq_work rcu_iw;
	bool rcu_iw_pending;
	unsigned long rcu_iw_gp_seq;
	unsigned long rcu_ofl_gp_seq;
	short rcu_ofl_gp_flags;
	unsigned long rcu_onl_gp_seq;
	short rcu_onl_gp_flags;
	int cpu;
	rcu_state *rsp;
};

constexpr short GP_FLAG_START = 0x1;
constexpr short GP_FLAG_FQS = 0x2;

enum : short {
	RCU_GP_IDLE = 0,
	RCU_GP_WAIT_GPS = 1,
	RCU_GP_DONE_GPS = 2,
	RCU_GP_ONOFF = 3,
	RCU_GP_INIT = 4,
	RCU_GP_WAIT_FQS = 5,
	RCU_GP_DOING_FQS = 6,
	RCU_GP_CLEANUP = 7,
	RCU_GP_CLEANED = 8,
};

struct rcu_state {
	rcu_node node[RCU_MAX_NODES];
	rcu_node *level[RCU_NUM_LVLS + 1];
	rcu_data *rda; // per-CPU
	void (*call)(rcu_head *head, rcu_callback_t func);
	int ncpus;
	u8 boost;
	unsigned long gp_seq;
	task_struct *gp_kthread;
	swait_queue_head gp_wq;
	short gp_flags;
	short gp_state;
	mutex barrier_mutex;
	atomic_t barrier_cpu_count;
	completion barrier_completion;
	unsigned long barrier_sequence;
	mutex exp_mutex;
	mutex exp_wake_mutex;
	unsigned long expedited_sequence;
	atomic_t expedited_need_qs;
	swait_queue_head expedited_wq;
	int ncpus_snap;
	unsigned long jiffies_force_qs;
	unsigned long jiffies_kick_kthreads;
	unsigned long n_force_qs;
	unsigned long gp_start;
	unsigned long gp_activity;
	unsigned long gp_req_activity;
	unsigned long jiffies_stall;
	unsigned long jiffies_resched;
	unsigned long n_force_qs_gpstart;
	unsigned long gp_max;
	const char *name;
	char abbr;
	list_head flavors;
	// Spins: the idle task of a dying CPU takes it with interrupts off.
	raw_spinlock_t ofl_lock;
};

extern rcu_state rcu_sched_state;
extern rcu_state rcu_preempt_state;
extern list_head rcu_struct_flavors;
extern int rcu_num_lvls;
extern int rcu_num_nodes;
extern int num_rcu_lvl[RCU_NUM_LVLS];
extern int rcu_scheduler_active;
extern int rcu_scheduler_fully_active;
extern int kthread_prio;
extern long blimit;
extern unsigned long jiffies_till_first_fqs;
extern unsigned long jiffies_till_next_fqs;
extern unsigned long jiffies_till_sched_qs;
extern int rcu_cpu_stall_suppress;
extern int rcu_cpu_stall_timeout;
extern int rcu_task_stall_timeout;

DECLARE_PER_CPU(rcu_data, rcu_sched_data);
DECLARE_PER_CPU(rcu_data, rcu_preempt_data);
DECLARE_PER_CPU(rcu_dynticks, rcu_cpu_dynticks);

#define for_each_rcu_flavor(rsp) for (rcu_state *rsp : list_entries(&rcu_struct_flavors, &rcu_state::flavors))

inline rcu_node *rcu_get_root(rcu_state *rsp) { return &rsp->node[0]; }
inline bool rcu_is_leaf_node(rcu_node *rnp) { return rnp->level == rcu_num_lvls - 1; }
inline rcu_node *rcu_first_leaf_node(rcu_state *rsp) { return rsp->level[rcu_num_lvls - 1]; }
inline bool rcu_is_last_leaf_node(rcu_state *rsp, rcu_node *rnp) { return rnp == &rsp->node[rcu_num_nodes - 1]; }
#define rcu_for_each_node_breadth_first(rsp, rnp)                                                 \
	for ((rnp) = &(rsp)->node[0]; (rnp) < &(rsp)->node[rcu_num_nodes]; (rnp)++)
#define rcu_for_each_leaf_node(rsp, rnp)                                                          \
	for ((rnp) = rcu_first_leaf_node(rsp); (rnp) < &(rsp)->node[rcu_num_nodes]; (rnp)++)
#define for_each_leaf_node_possible_cpu(rnp, cpu)                                                 \
	for ((cpu) = (rnp)->grplo; (cpu) <= (rnp)->grphi; (cpu)++)                                \
		if (cpumask_test_cpu(static_cast<unsigned int>(cpu), cpu_possible_mask))
inline unsigned long leaf_node_cpu_bit(rcu_node *rnp, int cpu) { return 1ul << (cpu - rnp->grplo); }

inline unsigned long rcu_seq_current(unsigned long *sp) { return READ_ONCE(*sp); }
inline int rcu_gp_in_progress(rcu_state *rsp) { return rcu_seq_state(READ_ONCE(rsp->gp_seq)); }
inline bool rcu_preempt_blocked_readers_cgp(rcu_node *rnp) { return READ_ONCE(rnp->gp_tasks) != nullptr; }
inline bool rcu_preempt_has_tasks(rcu_node *rnp) { return !list_empty(&rnp->blkd_tasks); }

// Node locks, always with interrupts off; the full barrier after taking
// one orders the grace-period state seen under it with earlier accesses.
#define raw_spin_lock_rcu_node(p)                                                                 \
	do {                                                                                      \
		raw_spin_lock(&(p)->lock);                                                        \
		smp_mb();                                                                         \
	} while (0)
#define raw_spin_unlock_rcu_node(p) raw_spin_unlock(&(p)->lock)
#define raw_spin_lock_irq_rcu_node(p)                                                             \
	do {                                                                                      \
		raw_spin_lock_irq(&(p)->lock);                                                    \
		smp_mb();                                                                         \
	} while (0)
#define raw_spin_unlock_irq_rcu_node(p) raw_spin_unlock_irq(&(p)->lock)
#define raw_spin_lock_irqsave_rcu_node(p, flags)                                                  \
	do {                                                                                      \
		raw_spin_lock_irqsave(&(p)->lock, flags);                                         \
		smp_mb();                                                                         \
	} while (0)
#define raw_spin_unlock_irqrestore_rcu_node(p, flags) raw_spin_unlock_irqrestore(&(p)->lock, flags)
#define raw_spin_trylock_rcu_node(p) (raw_spin_trylock(&(p)->lock) ? (smp_mb(), true) : false)

unsigned long rcu_rnp_online_cpus(rcu_node *rnp);
long rcu_qhimark(void);
long rcu_qlowmark(void);

// Grace-period machinery (tree.cpp).
bool rcu_start_this_gp(rcu_node *rnp, rcu_data *rdp, unsigned long c);
bool rcu_accelerate_cbs(rcu_state *rsp, rcu_node *rnp, rcu_data *rdp);
void rcu_accelerate_cbs_unlocked(rcu_state *rsp, rcu_node *rnp, rcu_data *rdp);
bool rcu_advance_cbs(rcu_state *rsp, rcu_node *rnp, rcu_data *rdp);
bool __note_gp_changes(rcu_state *rsp, rcu_node *rnp, rcu_data *rdp);
void note_gp_changes(rcu_state *rsp, rcu_data *rdp);
void rcu_report_qs_rnp(unsigned long mask, rcu_state *rsp, rcu_node *rnp, unsigned long gps, unsigned long flags);
void rcu_report_qs_rsp(rcu_state *rsp, unsigned long flags);
void rcu_report_unblock_qs_rnp(rcu_state *rsp, rcu_node *rnp, unsigned long flags);
void force_quiescent_state(rcu_state *rsp);
void rcu_gp_kthread_wake(rcu_state *rsp);
int rcu_gp_kthread(void *arg);
void rcu_gpnum_ovf(rcu_node *rnp, rcu_data *rdp);
void rcu_cleanup_dead_rnp(rcu_node *rnp_leaf);

// Quiescent states and dynticks (tree_qs.cpp).
void rcu_sched_qs(void);
void rcu_preempt_qs(void);
int dyntick_save_progress_counter(rcu_data *rdp);
int rcu_implicit_dynticks_qs(rcu_data *rdp);
bool rcu_is_cpu_rrupt_from_idle(void);
int rcu_dynticks_snap(rcu_dynticks *rdtp);
bool rcu_dynticks_in_eqs(int snap);
void rcu_dynticks_eqs_online(void);

// Stall reports (tree_stall.cpp).
extern bool rcu_kick_kthreads;
extern int sysctl_panic_on_rcu_stall;

// Read side (tree_plugin.cpp).
void rcu_preempt_note_context_switch(bool preempt);
void rcu_preempt_check_callbacks(void);
void dump_blkd_tasks(rcu_state *rsp, rcu_node *rnp, int ncheck);
bool rcu_preempt_need_deferred_qs(task_struct *t);

// Callbacks (tree_cb.cpp).
void invoke_rcu_core(void);
void __call_rcu(rcu_head *head, rcu_callback_t func, rcu_state *rsp, int cpu, bool lazy);
int rcu_pending(void);

// No-callback CPUs (tree_nocb.cpp).
constexpr int RCU_NOGP_WAKE_NOT = 0;
constexpr int RCU_NOGP_WAKE = 1;
constexpr int RCU_NOGP_WAKE_FORCE = 2;
extern cpumask rcu_nocb_mask;
extern bool rcu_nocb_poll;
bool rcu_is_nocb_cpu(int cpu);
void rcu_boot_init_nocb_percpu_data(rcu_data *rdp);
bool __call_rcu_nocb(rcu_data *rdp, rcu_head *rhp, bool lazy, unsigned long flags);
bool rcu_nocb_adopt_orphan_cbs(rcu_data *my_rdp, rcu_data *rdp, unsigned long flags);
int rcu_nocb_need_deferred_wakeup(rcu_data *rdp);
void do_nocb_deferred_wakeup(rcu_data *rdp);
void rcu_spawn_all_nocb_kthreads(int cpu);
void rcu_spawn_nocb_kthreads(void);
void rcu_nocb_prepare_cblist(rcu_data *rdp);
long rcu_nocb_q_count(rcu_data *rdp);

// Expedited grace periods (tree_exp.cpp).
void rcu_report_exp_rdp(rcu_state *rsp, rcu_data *rdp, bool wake);
void rcu_report_exp_rnp(rcu_state *rsp, rcu_node *rnp, bool wake);
bool sync_rcu_preempt_exp_done(rcu_node *rnp);
void sync_sched_exp_handler(void *data);
void rcu_expedited_sched(void);
void rcu_expedited_preempt(void);
extern workqueue_struct *rcu_gp_wq;
extern workqueue_struct *rcu_par_gp_wq;

// Stall warnings (tree_stall.cpp).
void record_gp_stall_check_time(rcu_state *rsp);
void check_cpu_stall(rcu_state *rsp, rcu_data *rdp);
int rcu_jiffies_till_stall_check(void);

// Boosting (tree_boost.cpp).
void rcu_initiate_boost(rcu_node *rnp, unsigned long flags);
void rcu_spawn_one_boost_kthread(rcu_state *rsp, rcu_node *rnp);
void rcu_boost_kthread_setaffinity(rcu_node *rnp, int outgoingcpu);
void rcu_spawn_boost_kthreads(void);
void rcu_preempt_boost_start_gp(rcu_node *rnp);

// Update-side phase helpers (update.cpp).
void rcupdate_announce_bootup_oddness(void);
// The rcu_utilization event: probes get the text of the point passed.
extern tracepoint __tracepoint_rcu_utilization;
inline void trace_rcu_utilization(const char *s) { trace_call_probes(__tracepoint_rcu_utilization, s); }
