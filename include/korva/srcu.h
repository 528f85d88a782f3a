#pragma once
// Sleepable RCU: independent domains whose readers may block. A reader
// counts itself on one of two per-CPU indexes; a grace period flips the
// index and waits until the old index's lock and unlock counts balance.
#include <korva/completion.h>
#include <korva/mutex.h>
#include <korva/percpu.h>
#include <korva/rcu_segcblist.h>
#include <korva/spinlock.h>
#include <korva/workqueue.h>

// Combining tree: leaves of 16 CPUs, inner nodes of 64 children, enough
// levels for 8,192 CPUs (512 + 8 + 1 nodes).
constexpr int SRCU_FANOUT_LEAF = 16;
constexpr int SRCU_FANOUT = 64;
constexpr int SRCU_MAX_LEVELS = 4;
constexpr int SRCU_NUM_NODES = 521;

// Grace-period states in the low bits of srcu_gp_seq.
constexpr int SRCU_STATE_IDLE = 0;
constexpr int SRCU_STATE_SCAN1 = 1;
constexpr int SRCU_STATE_SCAN2 = 2;

struct srcu_struct;
struct srcu_node;

struct srcu_data {
	unsigned long srcu_lock_count[2];
	unsigned long srcu_unlock_count[2];
	spinlock_t lock;
	rcu_segcblist srcu_cblist;
	unsigned long srcu_gp_seq_needed;
	unsigned long srcu_gp_seq_needed_exp;
	bool srcu_cblist_invoking;
	delayed_work work;
	rcu_head srcu_barrier_head;
	srcu_node *mynode;
	unsigned long grpmask;
	int cpu;
	srcu_struct *sp;
};

struct srcu_node {
	spinlock_t lock;
	unsigned long srcu_have_cbs[4];
	unsigned long srcu_data_have_cbs[4];
	unsigned long srcu_gp_seq_needed_exp;
	srcu_node *srcu_parent;
	int grplo;
	int grphi;
};

struct srcu_struct {
	srcu_node node[SRCU_NUM_NODES];
	srcu_node *level[SRCU_MAX_LEVELS];
	struct mutex srcu_cb_mutex;
	spinlock_t lock;
	struct mutex srcu_gp_mutex;
	unsigned int srcu_idx;
	unsigned long srcu_gp_seq;
	unsigned long srcu_gp_seq_needed;
	unsigned long srcu_gp_seq_needed_exp;
	unsigned long srcu_last_gp_end;
	srcu_data *sda; // per-CPU
	unsigned long srcu_barrier_seq;
	struct mutex srcu_barrier_mutex;
	completion srcu_barrier_completion;
	atomic_t srcu_barrier_cpu_cnt;
	delayed_work work;
	// Levels actually used and the node count for this machine.
	int num_levels;
	int num_nodes;
};

int init_srcu_struct(srcu_struct *sp);
// A statically defined domain: per-CPU data of its own, fields set up on
// first use (srcu_gp_seq_needed all ones until then).
void init_srcu_struct_static(srcu_struct *sp, srcu_data *percpu_sda);
#define DEFINE_SRCU(name)                                                                        \
	static DEFINE_PER_CPU(srcu_data, name##_srcu_data);                                      \
	srcu_struct name = {.srcu_gp_seq_needed = ~0ul, .sda = &name##_srcu_data}
#define DEFINE_STATIC_SRCU(name)                                                                 \
	static DEFINE_PER_CPU(srcu_data, name##_srcu_data);                                      \
	static srcu_struct name = {.srcu_gp_seq_needed = ~0ul, .sda = &name##_srcu_data}

void _cleanup_srcu_struct(srcu_struct *sp, bool quiesced);
inline void cleanup_srcu_struct(srcu_struct *sp) { _cleanup_srcu_struct(sp, false); }
inline void cleanup_srcu_struct_quiesced(srcu_struct *sp) { _cleanup_srcu_struct(sp, true); }

int __srcu_read_lock(srcu_struct *sp);
void __srcu_read_unlock(srcu_struct *sp, int idx);
inline int srcu_read_lock(srcu_struct *sp) { return __srcu_read_lock(sp); }
inline void srcu_read_unlock(srcu_struct *sp, int idx) { __srcu_read_unlock(sp, idx); }
#define srcu_dereference(p, sp) rcu_dereference_raw(p)

void call_srcu(srcu_struct *sp, rcu_head *head, void (*func)(rcu_head *head));
void synchronize_srcu(srcu_struct *sp);
void synchronize_srcu_expedited(srcu_struct *sp);
void srcu_barrier(srcu_struct *sp);
unsigned long srcu_batches_completed(srcu_struct *sp);
void srcutorture_get_gp_data(int test_type, srcu_struct *sp, int *flags, unsigned long *gp_seq);
void srcu_torture_stats_print(srcu_struct *sp, const char *tt, const char *tf);
