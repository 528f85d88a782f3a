// The fair class: weighted shares of the processor by virtual runtime.
// A task group nests a queue per CPU under one group entity in its
// parent's queue, so picks and queue changes walk the entity hierarchy.
#include <korva/jiffies.h>
#include <korva/rculist.h>
#include <korva/string.h>
#include "sched.h"

unsigned int sysctl_sched_latency = 6000000;
unsigned int sysctl_sched_min_granularity = 750000;
unsigned int sysctl_sched_wakeup_granularity = 1000000;
unsigned int sched_nr_latency = 8;
unsigned int sysctl_sched_child_runs_first;
unsigned int normalized_sysctl_sched_latency = 6000000;
unsigned int normalized_sysctl_sched_min_granularity = 750000;
unsigned int normalized_sysctl_sched_wakeup_granularity = 1000000;
unsigned int sysctl_sched_tunable_scaling = 1;

constexpr int LOAD_UPDATE_GROUP = 0x1, LOAD_SKIP_AGEING = 0x2, LOAD_ATTACH = 0x4;

static inline task_struct *task_of(sched_entity *se) { return container_of(se, task_struct, se); }
static inline rq *rq_of(cfs_rq *cfs_rq) { return cfs_rq->rq; }
static inline cfs_rq *cfs_rq_of(sched_entity *se) { return se->cfs_rq; }
static inline cfs_rq *task_cfs_rq(task_struct *p) { return p->se.cfs_rq; }
static inline bool entity_before(const sched_entity *a, const sched_entity *b)
{
	return static_cast<s64>(a->vruntime - b->vruntime) < 0;
}
static inline u64 max_vruntime(u64 max, u64 v) { return static_cast<s64>(v - max) > 0 ? v : max; }
static inline u64 min_vruntime(u64 min, u64 v) { return static_cast<s64>(v - min) < 0 ? v : min; }

static unsigned get_update_sysctl_factor(void)
{
	unsigned cpus = num_online_cpus() < 8 ? num_online_cpus() : 8;
	switch (sysctl_sched_tunable_scaling) {
	case 0:
		return 1;
	case 2:
		return cpus;
	default:
		return 1 + static_cast<unsigned>(__fls(cpus));
	}
}

static void update_sysctl(void)
{
	unsigned factor = get_update_sysctl_factor();
	sysctl_sched_latency = factor * normalized_sysctl_sched_latency;
	sysctl_sched_min_granularity = factor * normalized_sysctl_sched_min_granularity;
	sysctl_sched_wakeup_granularity = factor * normalized_sysctl_sched_wakeup_granularity;
}

void init_cfs_rq(cfs_rq *cfs_rq)
{
	cfs_rq->tasks_timeline = rb_root_cached RB_ROOT_CACHED;
	cfs_rq->min_vruntime = static_cast<u64>(-(1ll << 20));
	raw_spin_lock_init(&cfs_rq->removed.lock);
	INIT_LIST_HEAD(&cfs_rq->throttled_list);
	INIT_LIST_HEAD(&cfs_rq->leaf_cfs_rq_list);
}

static inline u64 calc_delta_fair(u64 delta, sched_entity *se)
{
	if (unlikely(se->load.weight != NICE_0_LOAD))
		delta = __calc_delta(delta, NICE_0_LOAD, &se->load);
	return delta;
}

static u64 __sched_period(unsigned long nr_running)
{
	if (unlikely(nr_running > sched_nr_latency))
		return nr_running * sysctl_sched_min_granularity;
	return sysctl_sched_latency;
}

static u64 sched_slice(cfs_rq *cfs_rq, sched_entity *se)
{
	u64 slice = __sched_period(cfs_rq->nr_running + !se->on_rq);
	for_each_sched_entity(se) {
		cfs_rq = cfs_rq_of(se);
		load_weight *load = &cfs_rq->load;
		load_weight lw;
		if (unlikely(!se->on_rq)) {
			lw = cfs_rq->load;
			lw.weight += se->load.weight;
			lw.inv_weight = 0;
			load = &lw;
		}
		slice = __calc_delta(slice, se->load.weight, load);
	}
	return slice;
}

static u64 sched_vslice(cfs_rq *cfs_rq, sched_entity *se)
{
	return calc_delta_fair(sched_slice(cfs_rq, se), se);
}

// ---------------------------------------------------------------------
// Timeline.

static __always_inline void update_min_vruntime(cfs_rq *cfs_rq)
{
	sched_entity *curr = cfs_rq->curr;
	rb_node *leftmost = rb_first_cached(&cfs_rq->tasks_timeline);
	u64 vruntime = cfs_rq->min_vruntime;
	if (curr) {
		if (curr->on_rq)
			vruntime = curr->vruntime;
		else
			curr = nullptr;
	}
	if (leftmost) {
		sched_entity *se = container_of(leftmost, sched_entity, run_node);
		vruntime = curr ? min_vruntime(vruntime, se->vruntime) : se->vruntime;
	}
	cfs_rq->min_vruntime = max_vruntime(cfs_rq->min_vruntime, vruntime);
}

static __always_inline void __enqueue_entity(cfs_rq *cfs_rq, sched_entity *se)
{
	rb_node **link = &cfs_rq->tasks_timeline.rb_root.rb_node, *parent = nullptr;
	bool leftmost = true;
	while (*link) {
		parent = *link;
		sched_entity *entry = container_of(parent, sched_entity, run_node);
		if (entity_before(se, entry)) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right;
			leftmost = false;
		}
	}
	rb_link_node(&se->run_node, parent, link);
	rb_insert_color_cached(&se->run_node, &cfs_rq->tasks_timeline, leftmost);
}

static void __dequeue_entity(cfs_rq *cfs_rq, sched_entity *se)
{
	rb_erase_cached(&se->run_node, &cfs_rq->tasks_timeline);
}

static sched_entity *__pick_first_entity(cfs_rq *cfs_rq)
{
	rb_node *left = rb_first_cached(&cfs_rq->tasks_timeline);
	return left ? container_of(left, sched_entity, run_node) : nullptr;
}

static sched_entity *__pick_next_entity(sched_entity *se)
{
	rb_node *next = rb_next(&se->run_node);
	return next ? container_of(next, sched_entity, run_node) : nullptr;
}

// ---------------------------------------------------------------------
// Accounting.

static __always_inline void update_curr(cfs_rq *cfs_rq)
{
	sched_entity *curr = cfs_rq->curr;
	if (unlikely(!curr))
		return;
	u64 now = rq_clock_task(rq_of(cfs_rq));
	s64 delta_exec = static_cast<s64>(now - curr->exec_start);
	if (unlikely(delta_exec <= 0))
		return;
	curr->exec_start = now;
	curr->sum_exec_runtime += delta_exec;
	curr->vruntime += calc_delta_fair(static_cast<u64>(delta_exec), curr);
	update_min_vruntime(cfs_rq);
	account_cfs_rq_runtime(cfs_rq, static_cast<u64>(delta_exec));
}

static void update_curr_fair(rq *rq) { update_curr(cfs_rq_of(&rq->curr->se)); }

static __always_inline void account_entity_enqueue(cfs_rq *cfs_rq, sched_entity *se)
{
	cfs_rq->load.weight += se->load.weight;
	cfs_rq->load.inv_weight = 0;
	if (!se->parent) {
		rq_of(cfs_rq)->load.weight += se->load.weight;
		rq_of(cfs_rq)->load.inv_weight = 0;
	}
	if (entity_is_task(se))
		list_add(&se->group_node, &rq_of(cfs_rq)->cfs_tasks);
	cfs_rq->nr_running++;
}

static __always_inline void account_entity_dequeue(cfs_rq *cfs_rq, sched_entity *se)
{
	cfs_rq->load.weight -= se->load.weight;
	cfs_rq->load.inv_weight = 0;
	if (!se->parent) {
		rq_of(cfs_rq)->load.weight -= se->load.weight;
		rq_of(cfs_rq)->load.inv_weight = 0;
	}
	if (entity_is_task(se))
		list_del_init(&se->group_node);
	cfs_rq->nr_running--;
}

// ---------------------------------------------------------------------
// Load tracking glue.

static inline void sub_positive(unsigned long *p, unsigned long v) { *p = *p > v ? *p - v : 0; }
static inline void sub_positive64(u64 *p, u64 v) { *p = *p > v ? *p - v : 0; }
static inline void sub_positive32(u32 *p, u64 v) { *p = *p > v ? static_cast<u32>(*p - v) : 0; }

template <bool TASK> static __always_inline int __update_load_avg_se(u64 now, cfs_rq *cfs_rq, sched_entity *se)
{
	if (TASK)
		se->runnable_weight = se->load.weight;
	if (pelt_same_unit(now, &se->avg))
		return 0;
	if (___update_load_sum(now, &se->avg, !!se->on_rq, !!se->on_rq, cfs_rq->curr == se)) {
		___update_load_avg(&se->avg, scale_load_down(se->load.weight),
				   scale_load_down(se->runnable_weight));
		if (sched_feat(UTIL_EST))
			se->avg.util_est.enqueued &= ~1u;
		return 1;
	}
	return 0;
}

static int __update_load_avg_blocked_se(u64 now, sched_entity *se)
{
	if (___update_load_sum(now, &se->avg, 0, 0, 0)) {
		___update_load_avg(&se->avg, scale_load_down(se->load.weight),
				   scale_load_down(se->runnable_weight));
		return 1;
	}
	return 0;
}

static __always_inline int __update_load_avg_cfs_rq(u64 now, cfs_rq *cfs_rq)
{
	if (pelt_same_unit(now, &cfs_rq->avg))
		return 0;
	if (___update_load_sum(now, &cfs_rq->avg, scale_load_down(cfs_rq->load.weight),
			       scale_load_down(cfs_rq->runnable_weight), cfs_rq->curr != nullptr)) {
		___update_load_avg(&cfs_rq->avg, 1, 1);
		return 1;
	}
	return 0;
}

// The change of load below a queue travels up one level per update of
// the group entity above it.
static inline void add_tg_cfs_propagate(cfs_rq *cfs_rq, long runnable_sum)
{
	cfs_rq->propagate = 1;
	cfs_rq->prop_runnable_sum += runnable_sum;
}

static inline void add_positive(unsigned long *p, long delta)
{
	long v = static_cast<long>(*p) + delta;
	*p = v > 0 ? static_cast<unsigned long>(v) : 0;
}

static inline void add_positive64(u64 *p, s64 delta)
{
	s64 v = static_cast<s64>(*p) + delta;
	*p = v > 0 ? static_cast<u64>(v) : 0;
}

// The group entity's utilisation is its queue's.
static void update_tg_cfs_util(struct cfs_rq *cfs_rq, sched_entity *se, struct cfs_rq *gcfs_rq)
{
	long delta = static_cast<long>(gcfs_rq->avg.util_avg - se->avg.util_avg);
	if (!delta)
		return;
	se->avg.util_avg = gcfs_rq->avg.util_avg;
	se->avg.util_sum = static_cast<u32>(se->avg.util_avg * LOAD_AVG_MAX);
	add_positive(&cfs_rq->avg.util_avg, delta);
	cfs_rq->avg.util_sum = static_cast<u32>(cfs_rq->avg.util_avg * LOAD_AVG_MAX);
}

// Load that arrived below raises the entity's runnable sum at once (at
// most to always-runnable); load that left lowers it to what the queue
// still holds per unit of weight.
static void update_tg_cfs_runnable(struct cfs_rq *cfs_rq, sched_entity *se, struct cfs_rq *gcfs_rq)
{
	long runnable_sum = gcfs_rq->prop_runnable_sum;
	if (!runnable_sum)
		return;
	gcfs_rq->prop_runnable_sum = 0;
	s64 sum;
	if (runnable_sum >= 0) {
		sum = static_cast<s64>(se->avg.load_sum) + runnable_sum;
		if (sum > LOAD_AVG_MAX)
			sum = LOAD_AVG_MAX;
	} else {
		unsigned long gw = scale_load_down(gcfs_rq->load.weight);
		s64 left = gw ? static_cast<s64>(gcfs_rq->avg.load_sum / gw) : 0;
		sum = static_cast<s64>(se->avg.load_sum) < left ? static_cast<s64>(se->avg.load_sum) : left;
	}
	s64 running_sum = se->avg.util_sum >> 10;
	if (sum < running_sum)
		sum = running_sum;

	s64 w = static_cast<s64>(scale_load_down(se->load.weight));
	s64 load_avg = w * sum / LOAD_AVG_MAX;
	s64 delta_sum = w * sum - w * static_cast<s64>(se->avg.load_sum);
	s64 delta_avg = load_avg - static_cast<s64>(se->avg.load_avg);
	se->avg.load_sum = static_cast<u64>(sum);
	se->avg.load_avg = static_cast<unsigned long>(load_avg);
	add_positive(&cfs_rq->avg.load_avg, static_cast<long>(delta_avg));
	add_positive64(&cfs_rq->avg.load_sum, delta_sum);

	s64 rw = static_cast<s64>(scale_load_down(se->runnable_weight));
	s64 runnable_avg = rw * sum / LOAD_AVG_MAX;
	delta_sum = rw * sum - rw * static_cast<s64>(se->avg.runnable_load_sum);
	delta_avg = runnable_avg - static_cast<s64>(se->avg.runnable_load_avg);
	se->avg.runnable_load_sum = static_cast<u64>(sum);
	se->avg.runnable_load_avg = static_cast<unsigned long>(runnable_avg);
	if (se->on_rq) {
		add_positive(&cfs_rq->avg.runnable_load_avg, static_cast<long>(delta_avg));
		add_positive64(&cfs_rq->avg.runnable_load_sum, delta_sum);
	}
}

int __propagate_entity_load_avg(sched_entity *se)
{
	cfs_rq *gcfs_rq = group_cfs_rq(se);
	gcfs_rq->propagate = 0;
	cfs_rq *cfs_rq = cfs_rq_of(se);
	add_tg_cfs_propagate(cfs_rq, gcfs_rq->prop_runnable_sum);
	update_tg_cfs_util(cfs_rq, se, gcfs_rq);
	update_tg_cfs_runnable(cfs_rq, se, gcfs_rq);
	return 1;
}

// A task's entity has no queue below it: one test, and the group path
// stays out of line.
static __always_inline int propagate_entity_load_avg(sched_entity *se)
{
	if (!group_cfs_rq(se)->propagate)
		return 0;
	return __propagate_entity_load_avg(se);
}

// Load of entities that left without this queue's lock (migrations,
// exits), taken off at the next update.
static noinline void cfs_rq_take_removed(cfs_rq *cfs_rq)
{
	sched_avg *sa = &cfs_rq->avg;
	u32 divider = pelt_divider(sa);
	unsigned long r_load, r_util, r_runnable;
	{
		raw_spin_guard g(&cfs_rq->removed.lock);
		r_util = cfs_rq->removed.util_avg;
		r_load = cfs_rq->removed.load_avg;
		r_runnable = cfs_rq->removed.runnable_sum;
		cfs_rq->removed.util_avg = cfs_rq->removed.load_avg = 0;
		cfs_rq->removed.runnable_sum = 0;
		cfs_rq->removed.nr = 0;
	}
	sub_positive(&sa->load_avg, r_load);
	sub_positive64(&sa->load_sum, static_cast<u64>(r_load) * divider);
	sub_positive(&sa->util_avg, r_util);
	sub_positive32(&sa->util_sum, static_cast<u64>(r_util) * divider);
	add_tg_cfs_propagate(cfs_rq, -static_cast<long>(r_runnable));
}

static __always_inline int update_cfs_rq_load_avg(u64 now, cfs_rq *cfs_rq)
{
	int decayed = 0;
	if (unlikely(cfs_rq->removed.nr)) {
		cfs_rq_take_removed(cfs_rq);
		decayed = 1;
	}
	decayed |= __update_load_avg_cfs_rq(now, cfs_rq);
	return decayed;
}

static void attach_entity_load_avg(cfs_rq *cfs_rq, sched_entity *se)
{
	u32 divider = pelt_divider(&cfs_rq->avg);
	se->avg.last_update_time = cfs_rq->avg.last_update_time;
	se->avg.period_contrib = cfs_rq->avg.period_contrib;
	se->avg.util_sum = static_cast<u32>(se->avg.util_avg * divider);
	se->avg.load_sum = divider;
	unsigned long w = scale_load_down(se->load.weight);
	if (w)
		se->avg.load_sum = se->avg.load_avg * divider / w;
	se->avg.runnable_load_sum = se->avg.load_sum;
	cfs_rq->avg.load_avg += se->avg.load_avg;
	cfs_rq->avg.load_sum += w * se->avg.load_sum;
	cfs_rq->avg.util_avg += se->avg.util_avg;
	cfs_rq->avg.util_sum += se->avg.util_sum;
	add_tg_cfs_propagate(cfs_rq, static_cast<long>(se->avg.load_sum));
}

static void detach_entity_load_avg(cfs_rq *cfs_rq, sched_entity *se)
{
	sub_positive(&cfs_rq->avg.load_avg, se->avg.load_avg);
	sub_positive64(&cfs_rq->avg.load_sum, scale_load_down(se->load.weight) * se->avg.load_sum);
	sub_positive(&cfs_rq->avg.util_avg, se->avg.util_avg);
	sub_positive32(&cfs_rq->avg.util_sum, se->avg.util_sum);
	add_tg_cfs_propagate(cfs_rq, -static_cast<long>(se->avg.load_sum));
}

// Adds this queue's change of load to its group's total, but only when it
// moved by more than 1/64 of what was last added (or when forced).
static void update_tg_load_avg(cfs_rq *cfs_rq, int force)
{
	if (cfs_rq->tg == &root_task_group)
		return;
	long delta = static_cast<long>(cfs_rq->avg.load_avg - cfs_rq->tg_load_avg_contrib);
	long abs = delta < 0 ? -delta : delta;
	if (force || abs > static_cast<long>(cfs_rq->tg_load_avg_contrib / 64)) {
		atomic_long_add(delta, &cfs_rq->tg->load_avg);
		cfs_rq->tg_load_avg_contrib = cfs_rq->avg.load_avg;
	}
}

// A task's entity has nothing below it to propagate: the one test of the
// kind of entity, which the ageing needs anyway, chooses the path.
template <bool TASK> static __always_inline void __update_load_avg(cfs_rq *cfs_rq, sched_entity *se, int flags)
{
	u64 now = rq_clock_task(rq_of(cfs_rq));
	if (se->avg.last_update_time && !(flags & LOAD_SKIP_AGEING))
		__update_load_avg_se<TASK>(now, cfs_rq, se);
	int decayed = update_cfs_rq_load_avg(now, cfs_rq);
	if (!TASK)
		decayed |= propagate_entity_load_avg(se);
	if (unlikely(!se->avg.last_update_time && (flags & LOAD_ATTACH))) {
		attach_entity_load_avg(cfs_rq, se);
		update_tg_load_avg(cfs_rq, 0);
	} else if (decayed && (flags & LOAD_UPDATE_GROUP)) {
		update_tg_load_avg(cfs_rq, 0);
	}
}

static __always_inline void update_load_avg(cfs_rq *cfs_rq, sched_entity *se, int flags)
{
	if (likely(entity_is_task(se)))
		__update_load_avg<true>(cfs_rq, se, flags);
	else
		__update_load_avg<false>(cfs_rq, se, flags);
}

void update_load_avg_group(cfs_rq *cfs_rq, sched_entity *se) { update_load_avg(cfs_rq, se, LOAD_UPDATE_GROUP); }

// A queue's hierarchical load: its share of the CPU's load, the product of
// each level's share on the way down from the root. Walks up only to the
// first level already brought up to date this jiffy.
void update_cfs_rq_h_load(cfs_rq *cfs_rq)
{
	rq *rq = rq_of(cfs_rq);
	sched_entity *se = cfs_rq->tg->se[cpu_of(rq)];
	unsigned long now = jiffies;
	if (cfs_rq->last_h_load_update == now)
		return;
	WRITE_ONCE(cfs_rq->h_load_next, nullptr);
	for_each_sched_entity(se) {
		cfs_rq = cfs_rq_of(se);
		WRITE_ONCE(cfs_rq->h_load_next, se);
		if (cfs_rq->last_h_load_update == now)
			break;
	}
	if (!se) {
		cfs_rq->h_load = cfs_rq->avg.load_avg;
		cfs_rq->last_h_load_update = now;
	}
	while ((se = READ_ONCE(cfs_rq->h_load_next)) != nullptr) {
		unsigned long load = cfs_rq->h_load;
		load = static_cast<unsigned long>(static_cast<u64>(load) * se->avg.load_avg / (cfs_rq->avg.load_avg + 1));
		cfs_rq = group_cfs_rq(se);
		cfs_rq->h_load = load;
		cfs_rq->last_h_load_update = now;
	}
}

unsigned long task_h_load(task_struct *p)
{
	cfs_rq *cfs_rq = task_cfs_rq(p);
	update_cfs_rq_h_load(cfs_rq);
	return static_cast<unsigned long>(static_cast<u64>(p->se.avg.load_avg) * cfs_rq->h_load /
					  (cfs_rq->avg.load_avg + 1));
}

static __always_inline void enqueue_runnable_load_avg(cfs_rq *cfs_rq, sched_entity *se)
{
	cfs_rq->runnable_weight += se->runnable_weight;
	cfs_rq->avg.runnable_load_avg += se->avg.runnable_load_avg;
	cfs_rq->avg.runnable_load_sum += scale_load_down(se->runnable_weight) * se->avg.runnable_load_sum;
}

static __always_inline void dequeue_runnable_load_avg(cfs_rq *cfs_rq, sched_entity *se)
{
	sub_positive(&cfs_rq->runnable_weight, se->runnable_weight);
	sub_positive(&cfs_rq->avg.runnable_load_avg, se->avg.runnable_load_avg);
	sub_positive64(&cfs_rq->avg.runnable_load_sum,
		       scale_load_down(se->runnable_weight) * se->avg.runnable_load_sum);
}

int update_rt_rq_load_avg(u64 now, rq *rq, int running)
{
	if (___update_load_sum(now, &rq->avg_rt, running, running, running)) {
		___update_load_avg(&rq->avg_rt, 1, 1);
		return 1;
	}
	return 0;
}

int update_dl_rq_load_avg(u64 now, rq *rq, int running)
{
	if (___update_load_sum(now, &rq->avg_dl, running, running, running)) {
		___update_load_avg(&rq->avg_dl, 1, 1);
		return 1;
	}
	return 0;
}

// Time outside tasks: decay up to where it began, then count it as
// running. INTERIM (docs/interim.md): fed by nothing until a hypervisor
// steal clock exists (interrupt time is not taken out of the task clock).
int update_irq_load_avg(rq *rq, u64 running)
{
	int ret = ___update_load_sum(rq->clock - running, &rq->avg_irq, 0, 0, 0);
	ret += ___update_load_sum(rq->clock, &rq->avg_irq, 1, 1, 1);
	if (ret)
		___update_load_avg(&rq->avg_irq, 1, 1);
	return ret;
}

void init_entity_runnable_average(sched_entity *se)
{
	memset(&se->avg, 0, sizeof(se->avg));
	se->runnable_weight = se->load.weight;
	se->avg.load_avg = scale_load_down(se->load.weight);
	se->avg.runnable_load_avg = se->avg.load_avg;
}

// Brings the averages of the queues above se up to date after its load
// arrived or left, so that the group entities' weights follow.
static void propagate_entity_cfs_rq(sched_entity *se)
{
	for (se = se->parent; se; se = se->parent) {
		cfs_rq *cfs_rq = cfs_rq_of(se);
		if (cfs_rq_throttled(cfs_rq))
			break;
		update_load_avg(cfs_rq, se, LOAD_UPDATE_GROUP);
	}
}

void attach_entity_cfs_rq(sched_entity *se)
{
	cfs_rq *cfs_rq = cfs_rq_of(se);
	se->depth = se->parent ? se->parent->depth + 1 : 0;
	update_load_avg(cfs_rq, se, sched_feat(ATTACH_AGE_LOAD) ? 0 : LOAD_SKIP_AGEING);
	attach_entity_load_avg(cfs_rq, se);
	update_tg_load_avg(cfs_rq, 1);
	propagate_entity_cfs_rq(se);
}

static void detach_entity_cfs_rq(sched_entity *se)
{
	cfs_rq *cfs_rq = cfs_rq_of(se);
	update_load_avg(cfs_rq, se, 0);
	detach_entity_load_avg(cfs_rq, se);
	update_tg_load_avg(cfs_rq, 0);
	propagate_entity_cfs_rq(se);
}

void post_init_entity_util_avg(sched_entity *se)
{
	cfs_rq *cfs_rq = cfs_rq_of(se);
	sched_avg *sa = &se->avg;
	long cap = static_cast<long>(SCHED_CAPACITY_SCALE - cfs_rq->avg.util_avg) / 2;
	if (cap > 0) {
		if (cfs_rq->avg.util_avg != 0) {
			sa->util_avg = cfs_rq->avg.util_avg * scale_load_down(se->load.weight);
			sa->util_avg /= (cfs_rq->avg.load_avg + 1);
			if (sa->util_avg > static_cast<unsigned long>(cap))
				sa->util_avg = static_cast<unsigned long>(cap);
		} else {
			sa->util_avg = static_cast<unsigned long>(cap);
		}
	}
	task_struct *p = task_of(se);
	if (p->sched_class != &fair_sched_class) {
		se->avg.last_update_time = rq_clock_task(rq_of(cfs_rq));
		return;
	}
	attach_entity_cfs_rq(se);
}

void remove_entity_load_avg(sched_entity *se)
{
	cfs_rq *cfs_rq = cfs_rq_of(se);
	__update_load_avg_blocked_se(cfs_rq->avg.last_update_time, se);
	unsigned long flags;
	raw_spin_lock_irqsave(&cfs_rq->removed.lock, flags);
	cfs_rq->removed.nr++;
	cfs_rq->removed.util_avg += se->avg.util_avg;
	cfs_rq->removed.load_avg += se->avg.load_avg;
	cfs_rq->removed.runnable_sum += se->avg.load_sum;
	raw_spin_unlock_irqrestore(&cfs_rq->removed.lock, flags);
}

// Utilisation estimate.
static inline unsigned long _task_util_est(task_struct *p)
{
	util_est ue = p->se.avg.util_est;
	return (ue.ewma > ue.enqueued ? ue.ewma : ue.enqueued) | 1u;
}

static __always_inline void util_est_enqueue(cfs_rq *cfs_rq, task_struct *p)
{
	if (!sched_feat(UTIL_EST))
		return;
	cfs_rq->avg.util_est.enqueued += static_cast<unsigned>(_task_util_est(p));
}

static __always_inline void util_est_dequeue(cfs_rq *cfs_rq, task_struct *p, bool task_sleep)
{
	if (!sched_feat(UTIL_EST))
		return;
	unsigned ue_enq = cfs_rq->avg.util_est.enqueued;
	unsigned est = static_cast<unsigned>(_task_util_est(p));
	cfs_rq->avg.util_est.enqueued = ue_enq - (est < ue_enq ? est : ue_enq);
	if (!task_sleep)
		return;
	util_est ue = p->se.avg.util_est;
	if (ue.enqueued & 1)
		return;
	ue.enqueued = static_cast<unsigned>(p->se.avg.util_avg) | 1u;
	int diff = static_cast<int>(ue.enqueued) - static_cast<int>(ue.ewma);
	if (diff >= -9 && diff <= 9)
		return;
	ue.ewma = static_cast<unsigned>((4 * static_cast<int>(ue.ewma) + diff) / 4);
	p->se.avg.util_est = ue;
}

// ---------------------------------------------------------------------
// Placement, enqueue and dequeue.

static __always_inline void place_entity(cfs_rq *cfs_rq, sched_entity *se, int initial)
{
	u64 vruntime = cfs_rq->min_vruntime;
	if (initial && sched_feat(START_DEBIT))
		vruntime += sched_vslice(cfs_rq, se);
	if (!initial) {
		unsigned long thresh = sysctl_sched_latency;
		if (sched_feat(GENTLE_FAIR_SLEEPERS))
			thresh >>= 1;
		vruntime -= thresh;
	}
	se->vruntime = max_vruntime(se->vruntime, vruntime);
}

// A buddy mark names the entity on every level up to where another
// entity is marked; clearing follows the same path.
static void __clear_buddies(sched_entity *se, sched_entity *cfs_rq::*which)
{
	for_each_sched_entity(se) {
		cfs_rq *q = cfs_rq_of(se);
		if (q->*which != se)
			break;
		q->*which = nullptr;
	}
}

static __always_inline void clear_buddies(cfs_rq *cfs_rq, sched_entity *se)
{
	if (cfs_rq->last == se)
		__clear_buddies(se, &cfs_rq::last);
	if (cfs_rq->next == se)
		__clear_buddies(se, &cfs_rq::next);
	if (cfs_rq->skip == se)
		__clear_buddies(se, &cfs_rq::skip);
}

// ---------------------------------------------------------------------
// Group entity weight.

static void enqueue_load_avg(cfs_rq *cfs_rq, sched_entity *se)
{
	cfs_rq->avg.load_avg += se->avg.load_avg;
	cfs_rq->avg.load_sum += scale_load_down(se->load.weight) * se->avg.load_sum;
}

static void dequeue_load_avg(cfs_rq *cfs_rq, sched_entity *se)
{
	sub_positive(&cfs_rq->avg.load_avg, se->avg.load_avg);
	sub_positive64(&cfs_rq->avg.load_sum, scale_load_down(se->load.weight) * se->avg.load_sum);
}

static void reweight_entity(cfs_rq *cfs_rq, sched_entity *se, unsigned long weight, unsigned long runnable)
{
	if (se->on_rq) {
		if (cfs_rq->curr == se)
			update_curr(cfs_rq);
		account_entity_dequeue(cfs_rq, se);
		dequeue_runnable_load_avg(cfs_rq, se);
	}
	dequeue_load_avg(cfs_rq, se);
	se->runnable_weight = runnable;
	se->load.weight = weight;
	se->load.inv_weight = 0;
	u32 divider = pelt_divider(&se->avg);
	se->avg.load_avg = scale_load_down(se->load.weight) * se->avg.load_sum / divider;
	se->avg.runnable_load_avg = scale_load_down(se->runnable_weight) * se->avg.runnable_load_sum / divider;
	enqueue_load_avg(cfs_rq, se);
	if (se->on_rq) {
		account_entity_enqueue(cfs_rq, se);
		enqueue_runnable_load_avg(cfs_rq, se);
	}
}

static inline unsigned long scaled_down_weight(unsigned long w)
{
	if (!w)
		return 0;
	w = scale_load_down(w);
	return w > 2 ? w : 2;
}

// The group's shares split by where its load is: this CPU's part of the
// group total, with this CPU's current load in place of its last
// contribution.
void __update_cfs_group(sched_entity *se)
{
	cfs_rq *gcfs_rq = group_cfs_rq(se);
	if (throttled_hierarchy(gcfs_rq))
		return;
	task_group *tg = gcfs_rq->tg;
	unsigned long tg_shares = READ_ONCE(tg->shares);
	unsigned long load = scaled_down_weight(gcfs_rq->load.weight);
	if (gcfs_rq->avg.load_avg > load)
		load = gcfs_rq->avg.load_avg;
	long tg_weight = atomic_long_read(&tg->load_avg) - static_cast<long>(gcfs_rq->tg_load_avg_contrib) +
			 static_cast<long>(load);
	unsigned long shares = tg_shares * load;
	if (tg_weight > 0)
		shares /= static_cast<unsigned long>(tg_weight);
	shares = shares < MIN_SHARES ? MIN_SHARES : shares > tg_shares ? tg_shares : shares;

	unsigned long runnable = scaled_down_weight(gcfs_rq->runnable_weight);
	if (gcfs_rq->avg.runnable_load_avg > runnable)
		runnable = gcfs_rq->avg.runnable_load_avg;
	unsigned long load_base = scaled_down_weight(gcfs_rq->load.weight);
	if (gcfs_rq->avg.load_avg > load_base)
		load_base = gcfs_rq->avg.load_avg;
	runnable *= shares;
	if (load_base)
		runnable /= load_base;
	runnable = runnable < MIN_SHARES ? MIN_SHARES : runnable > shares ? shares : runnable;
	reweight_entity(cfs_rq_of(se), se, shares, runnable);
}

// ---------------------------------------------------------------------
// The leaf list: queues that may still carry load, children before their
// parents, so that decaying them bottom-up reaches a parent after its
// children.

bool list_add_leaf_cfs_rq(cfs_rq *cfs_rq)
{
	rq *rq = rq_of(cfs_rq);
	int cpu = cpu_of(rq);
	if (cfs_rq->on_list)
		return rq->tmp_alone_branch == &rq->leaf_cfs_rq_list;
	cfs_rq->on_list = 1;
	task_group *parent = cfs_rq->tg->parent;
	if (parent && parent->cfs_rq[cpu]->on_list) {
		__list_add_rcu(&cfs_rq->leaf_cfs_rq_list, parent->cfs_rq[cpu]->leaf_cfs_rq_list.prev,
			       &parent->cfs_rq[cpu]->leaf_cfs_rq_list);
		rq->tmp_alone_branch = &rq->leaf_cfs_rq_list;
		return true;
	}
	if (!parent) {
		list_add_tail_rcu(&cfs_rq->leaf_cfs_rq_list, &rq->leaf_cfs_rq_list);
		rq->tmp_alone_branch = &rq->leaf_cfs_rq_list;
		return true;
	}
	list_add_rcu(&cfs_rq->leaf_cfs_rq_list, rq->tmp_alone_branch);
	rq->tmp_alone_branch = &cfs_rq->leaf_cfs_rq_list;
	return false;
}

void list_del_leaf_cfs_rq(cfs_rq *cfs_rq)
{
	if (!cfs_rq->on_list)
		return;
	rq *rq = rq_of(cfs_rq);
	if (rq->tmp_alone_branch == &cfs_rq->leaf_cfs_rq_list)
		rq->tmp_alone_branch = cfs_rq->leaf_cfs_rq_list.prev;
	list_del_rcu(&cfs_rq->leaf_cfs_rq_list);
	cfs_rq->on_list = 0;
}

static void assert_list_leaf_cfs_rq(rq *rq)
{
	WARN_ONCE(rq->tmp_alone_branch != &rq->leaf_cfs_rq_list, "rq->tmp_alone_branch != &rq->leaf_cfs_rq_list");
}

// ---------------------------------------------------------------------

static __always_inline void __enqueue_entity_inl(cfs_rq *cfs_rq, sched_entity *se, int flags)
{
	bool renorm = !(flags & ENQUEUE_WAKEUP) || (flags & ENQUEUE_MIGRATED);
	bool curr = cfs_rq->curr == se;
	if (renorm && curr)
		se->vruntime += cfs_rq->min_vruntime;
	update_curr(cfs_rq);
	if (renorm && !curr)
		se->vruntime += cfs_rq->min_vruntime;
	update_load_avg(cfs_rq, se, LOAD_UPDATE_GROUP | LOAD_ATTACH);
	update_cfs_group(se);
	enqueue_runnable_load_avg(cfs_rq, se);
	account_entity_enqueue(cfs_rq, se);
	if (flags & ENQUEUE_WAKEUP)
		place_entity(cfs_rq, se, 0);
	if (!curr)
		__enqueue_entity(cfs_rq, se);
	se->on_rq = 1;
	if (cfs_rq->nr_running == 1) {
		list_add_leaf_cfs_rq(cfs_rq);
		check_enqueue_throttle(cfs_rq);
	}
}

void enqueue_entity(cfs_rq *cfs_rq, sched_entity *se, int flags) { __enqueue_entity_inl(cfs_rq, se, flags); }

static __always_inline void __dequeue_entity_inl(cfs_rq *cfs_rq, sched_entity *se, int flags)
{
	update_curr(cfs_rq);
	update_load_avg(cfs_rq, se, LOAD_UPDATE_GROUP);
	dequeue_runnable_load_avg(cfs_rq, se);
	clear_buddies(cfs_rq, se);
	if (se != cfs_rq->curr)
		__dequeue_entity(cfs_rq, se);
	se->on_rq = 0;
	account_entity_dequeue(cfs_rq, se);
	if (!(flags & DEQUEUE_SLEEP))
		se->vruntime -= cfs_rq->min_vruntime;
	if (!cfs_rq->nr_running)
		return_cfs_rq_runtime(cfs_rq);
	update_cfs_group(se);
	if ((flags & (DEQUEUE_SAVE | DEQUEUE_MOVE)) != DEQUEUE_SAVE)
		update_min_vruntime(cfs_rq);
}

void dequeue_entity(cfs_rq *cfs_rq, sched_entity *se, int flags) { __dequeue_entity_inl(cfs_rq, se, flags); }

static void hrtick_start_fair(rq *rq, task_struct *p)
{
	sched_entity *se = &p->se;
	cfs_rq *cfs_rq = cfs_rq_of(se);
	if (rq->cfs.h_nr_running > 1) {
		u64 slice = sched_slice(cfs_rq, se);
		u64 ran = se->sum_exec_runtime - se->prev_sum_exec_runtime;
		s64 delta = static_cast<s64>(slice - ran);
		if (delta < 0) {
			if (rq->curr == p)
				resched_curr_lazy(rq);
			return;
		}
		hrtick_start(rq, static_cast<u64>(delta));
	}
}

static __always_inline void hrtick_update(rq *rq)
{
	task_struct *curr = rq->curr;
	if (!hrtick_enabled(rq) || curr->sched_class != &fair_sched_class)
		return;
	if (cfs_rq_of(&curr->se)->nr_running < sched_nr_latency)
		hrtick_start_fair(rq, curr);
}

static __always_inline void set_next_buddy(sched_entity *se);

static void enqueue_task_fair(rq *rq, task_struct *p, int flags)
{
	sched_entity *se = &p->se;
	cfs_rq *cfs_rq;
	util_est_enqueue(&rq->cfs, p);
	// Queue each level that is not queued yet; a throttled level stops
	// the walk (its count is raised below).
	for_each_sched_entity(se) {
		if (se->on_rq)
			break;
		cfs_rq = cfs_rq_of(se);
		__enqueue_entity_inl(cfs_rq, se, flags);
		if (cfs_rq_throttled(cfs_rq))
			break;
		cfs_rq->h_nr_running++;
		flags = ENQUEUE_WAKEUP;
	}
	for_each_sched_entity(se) {
		cfs_rq = cfs_rq_of(se);
		cfs_rq->h_nr_running++;
		if (cfs_rq_throttled(cfs_rq))
			break;
		update_load_avg(cfs_rq, se, LOAD_UPDATE_GROUP);
		update_cfs_group(se);
	}
	if (!se)
		add_nr_running(rq, 1);
	// A walk cut short by a throttled level may leave a branch of the
	// leaf list unfinished: complete it up to a queue already listed.
	if (cfs_bandwidth_used()) {
		for_each_sched_entity(se) {
			if (list_add_leaf_cfs_rq(cfs_rq_of(se)))
				break;
		}
	}
	assert_list_leaf_cfs_rq(rq);
	hrtick_update(rq);
}

static void dequeue_task_fair(rq *rq, task_struct *p, int flags)
{
	sched_entity *se = &p->se;
	cfs_rq *cfs_rq;
	bool task_sleep = flags & DEQUEUE_SLEEP;
	for_each_sched_entity(se) {
		cfs_rq = cfs_rq_of(se);
		__dequeue_entity_inl(cfs_rq, se, flags);
		if (cfs_rq_throttled(cfs_rq))
			break;
		cfs_rq->h_nr_running--;
		// A level that still has weight keeps its parents queued; the
		// sleeper's group stays the one to run next there.
		if (cfs_rq->load.weight) {
			se = se->parent;
			if (task_sleep && se && !throttled_hierarchy(cfs_rq))
				set_next_buddy(se);
			break;
		}
		flags |= DEQUEUE_SLEEP;
	}
	for_each_sched_entity(se) {
		cfs_rq = cfs_rq_of(se);
		cfs_rq->h_nr_running--;
		if (cfs_rq_throttled(cfs_rq))
			break;
		update_load_avg(cfs_rq, se, LOAD_UPDATE_GROUP);
		update_cfs_group(se);
	}
	if (!se)
		sub_nr_running(rq, 1);
	util_est_dequeue(&rq->cfs, p, task_sleep);
	hrtick_update(rq);
}

// ---------------------------------------------------------------------
// Picking and preemption.

static int wakeup_preempt_entity(sched_entity *curr, sched_entity *se)
{
	s64 vdiff = static_cast<s64>(curr->vruntime - se->vruntime);
	if (vdiff <= 0)
		return -1;
	s64 gran = static_cast<s64>(calc_delta_fair(sysctl_sched_wakeup_granularity, se));
	if (vdiff > gran)
		return 1;
	return 0;
}

static __always_inline sched_entity *pick_next_entity(cfs_rq *cfs_rq, sched_entity *curr)
{
	sched_entity *left = __pick_first_entity(cfs_rq);
	if (!left || (curr && entity_before(curr, left)))
		left = curr;
	sched_entity *se = left;
	if (cfs_rq->skip == se) {
		sched_entity *second;
		if (se == curr) {
			second = __pick_first_entity(cfs_rq);
		} else {
			second = __pick_next_entity(se);
			if (!second || (curr && entity_before(curr, second)))
				second = curr;
		}
		if (second && wakeup_preempt_entity(second, left) < 1)
			se = second;
	}
	if (cfs_rq->last && wakeup_preempt_entity(cfs_rq->last, left) < 1)
		se = cfs_rq->last;
	if (cfs_rq->next && wakeup_preempt_entity(cfs_rq->next, left) < 1)
		se = cfs_rq->next;
	clear_buddies(cfs_rq, se);
	return se;
}

static __always_inline void set_next_entity(cfs_rq *cfs_rq, sched_entity *se)
{
	if (se->on_rq) {
		__dequeue_entity(cfs_rq, se);
		update_load_avg(cfs_rq, se, LOAD_UPDATE_GROUP);
	}
	se->exec_start = rq_clock_task(rq_of(cfs_rq));
	cfs_rq->curr = se;
	se->prev_sum_exec_runtime = se->sum_exec_runtime;
}

static __always_inline void put_prev_entity(cfs_rq *cfs_rq, sched_entity *prev)
{
	if (prev->on_rq)
		update_curr(cfs_rq);
	// A queue that ran out of runtime is throttled on its way out.
	check_cfs_rq_runtime(cfs_rq);
	if (prev->on_rq) {
		__enqueue_entity(cfs_rq, prev);
		update_load_avg(cfs_rq, prev, 0);
	}
	cfs_rq->curr = nullptr;
}

static void put_prev_task_fair(rq *, task_struct *prev)
{
	sched_entity *se = &prev->se;
	for_each_sched_entity(se)
		put_prev_entity(cfs_rq_of(se), se);
}

static void set_curr_task_fair(rq *rq)
{
	sched_entity *se = &rq->curr->se;
	for_each_sched_entity(se) {
		cfs_rq *cfs_rq = cfs_rq_of(se);
		set_next_entity(cfs_rq, se);
		account_cfs_rq_runtime(cfs_rq, 0);
	}
}

// The queue shared by se and pse, once both have been walked up to the
// same depth.
static cfs_rq *is_same_group(sched_entity *se, sched_entity *pse)
{
	return se->cfs_rq == pse->cfs_rq ? se->cfs_rq : nullptr;
}

static task_struct *pick_next_task_fair(rq *rq, task_struct *prev, rq_flags *rf)
{
	cfs_rq *cfs_rq;
	sched_entity *se;
	task_struct *p;
again:
	cfs_rq = &rq->cfs;
	if (!cfs_rq->nr_running)
		goto idle;
	if (prev->sched_class != &fair_sched_class)
		goto simple;
	// Only the levels where prev and the next task differ change: walk
	// down picking, then switch the differing part of the two paths.
	do {
		sched_entity *curr = cfs_rq->curr;
		if (curr) {
			if (curr->on_rq)
				update_curr(cfs_rq);
			else
				curr = nullptr;
			if (unlikely(check_cfs_rq_runtime(cfs_rq))) {
				cfs_rq = &rq->cfs;
				if (!cfs_rq->nr_running)
					goto idle;
				goto simple;
			}
		}
		se = pick_next_entity(cfs_rq, curr);
		cfs_rq = group_cfs_rq(se);
	} while (cfs_rq);
	p = task_of(se);
	if (prev != p) {
		sched_entity *pse = &prev->se;
		while (!(cfs_rq = is_same_group(se, pse))) {
			int se_depth = se->depth, pse_depth = pse->depth;
			if (se_depth <= pse_depth) {
				put_prev_entity(cfs_rq_of(pse), pse);
				pse = pse->parent;
			}
			if (se_depth >= pse_depth) {
				set_next_entity(cfs_rq_of(se), se);
				se = se->parent;
			}
		}
		put_prev_entity(cfs_rq, pse);
		set_next_entity(cfs_rq, se);
	}
	goto done;
simple:
	put_prev_task(rq, prev);
	do {
		se = pick_next_entity(cfs_rq, nullptr);
		set_next_entity(cfs_rq, se);
		cfs_rq = group_cfs_rq(se);
	} while (cfs_rq);
	p = task_of(se);
done:
	list_move(&p->se.group_node, &rq->cfs_tasks);
	if (hrtick_enabled(rq))
		hrtick_start_fair(rq, p);
	return p;
idle:
	int new_tasks = idle_balance(rq, rf);
	if (new_tasks < 0)
		return RETRY_TASK;
	if (new_tasks > 0)
		goto again;
	return nullptr;
}

static void check_preempt_tick(cfs_rq *cfs_rq, sched_entity *curr)
{
	u64 ideal_runtime = sched_slice(cfs_rq, curr);
	u64 delta_exec = curr->sum_exec_runtime - curr->prev_sum_exec_runtime;
	if (delta_exec > ideal_runtime) {
		resched_curr_lazy(rq_of(cfs_rq));
		clear_buddies(cfs_rq, curr);
		return;
	}
	if (delta_exec < sysctl_sched_min_granularity)
		return;
	sched_entity *se = __pick_first_entity(cfs_rq);
	if (!se)
		return;
	s64 delta = static_cast<s64>(curr->vruntime - se->vruntime);
	if (delta < 0)
		return;
	if (static_cast<u64>(delta) > ideal_runtime)
		resched_curr_lazy(rq_of(cfs_rq));
}

static void entity_tick(cfs_rq *cfs_rq, sched_entity *curr, int queued)
{
	update_curr(cfs_rq);
	update_load_avg(cfs_rq, curr, LOAD_UPDATE_GROUP);
	update_cfs_group(curr);
	if (queued) {
		resched_curr_lazy(rq_of(cfs_rq));
		return;
	}
	if (cfs_rq->nr_running > 1)
		check_preempt_tick(cfs_rq, curr);
}

static void task_tick_fair(rq *, task_struct *curr, int queued)
{
	sched_entity *se = &curr->se;
	for_each_sched_entity(se)
		entity_tick(cfs_rq_of(se), se, queued);
}

static bool buddy_allowed(sched_entity *se)
{
	return !(entity_is_task(se) && task_has_idle_policy(task_of(se)));
}

static __always_inline void set_next_buddy(sched_entity *se)
{
	if (!buddy_allowed(se))
		return;
	for_each_sched_entity(se) {
		if (WARN_ONCE(!se->on_rq, "!se->on_rq"))
			return;
		cfs_rq_of(se)->next = se;
	}
}

static void set_last_buddy(sched_entity *se)
{
	if (!buddy_allowed(se))
		return;
	for_each_sched_entity(se) {
		if (WARN_ONCE(!se->on_rq, "!se->on_rq"))
			return;
		cfs_rq_of(se)->last = se;
	}
}

static void set_skip_buddy(sched_entity *se)
{
	for_each_sched_entity(se)
		cfs_rq_of(se)->skip = se;
}

// Walks se and pse up until both are in the same queue.
static void find_matching_se(sched_entity **se, sched_entity **pse)
{
	int se_depth = (*se)->depth, pse_depth = (*pse)->depth;
	while (se_depth > pse_depth) {
		se_depth--;
		*se = (*se)->parent;
	}
	while (pse_depth > se_depth) {
		pse_depth--;
		*pse = (*pse)->parent;
	}
	while (!is_same_group(*se, *pse)) {
		*se = (*se)->parent;
		*pse = (*pse)->parent;
	}
}

static void check_preempt_wakeup(rq *rq, task_struct *p, int wake_flags)
{
	task_struct *curr = rq->curr;
	sched_entity *se = &curr->se, *pse = &p->se;
	cfs_rq *cfs_rq = task_cfs_rq(curr);
	int scale = cfs_rq->nr_running >= sched_nr_latency;
	int next_buddy_marked = 0;

	if (unlikely(se == pse))
		return;
	// An enqueue into a throttled hierarchy runs nothing: no buddy either.
	if (unlikely(throttled_hierarchy(cfs_rq_of(pse))))
		return;
	if (sched_feat(NEXT_BUDDY) && scale && !(wake_flags & WF_FORK)) {
		set_next_buddy(pse);
		next_buddy_marked = 1;
	}
	if (test_tsk_need_resched(curr))
		return;
	if (unlikely(task_has_idle_policy(curr)) && likely(!task_has_idle_policy(p)))
		goto preempt;
	if (unlikely(p->policy != SCHED_NORMAL) || !sched_feat(WAKEUP_PREEMPTION))
		return;
	if (unlikely(se->cfs_rq != pse->cfs_rq))
		find_matching_se(&se, &pse);
	update_curr(cfs_rq_of(se));
	if (wakeup_preempt_entity(se, pse) == 1) {
		if (!next_buddy_marked)
			set_next_buddy(pse);
		goto preempt;
	}
	return;
preempt:
	resched_curr_lazy(rq);
	if (unlikely(!se->on_rq || curr == rq->idle))
		return;
	if (sched_feat(LAST_BUDDY) && scale && entity_is_task(se))
		set_last_buddy(se);
}

static void task_fork_fair(task_struct *p)
{
	rq *rq = this_rq();
	unsigned long flags;
	raw_spin_lock_irqsave(&rq->lock, flags);
	update_rq_clock(rq);
	cfs_rq *cfs_rq = task_cfs_rq(current);
	sched_entity *curr = cfs_rq->curr, *se = &p->se;
	if (curr) {
		update_curr(cfs_rq);
		se->vruntime = curr->vruntime;
	}
	place_entity(cfs_rq, se, 1);
	if (sysctl_sched_child_runs_first && curr && entity_before(curr, se)) {
		u64 v = curr->vruntime;
		curr->vruntime = se->vruntime;
		se->vruntime = v;
		resched_curr_lazy(rq);
	}
	se->vruntime -= cfs_rq->min_vruntime;
	raw_spin_unlock_irqrestore(&rq->lock, flags);
}

static void yield_task_fair(rq *rq)
{
	task_struct *curr = rq->curr;
	cfs_rq *cfs_rq = task_cfs_rq(curr);
	sched_entity *se = &curr->se;
	if (unlikely(rq->nr_running == 1))
		return;
	clear_buddies(cfs_rq, se);
	if (curr->policy != SCHED_BATCH) {
		update_rq_clock(rq);
		update_curr(cfs_rq);
		rq_clock_skip_update(rq);
	}
	set_skip_buddy(se);
}

static bool yield_to_task_fair(rq *rq, task_struct *p, bool)
{
	sched_entity *se = &p->se;
	if (!se->on_rq || throttled_hierarchy(cfs_rq_of(se)))
		return false;
	set_next_buddy(se);
	yield_task_fair(rq);
	return true;
}

static bool vruntime_normalized(task_struct *p)
{
	sched_entity *se = &p->se;
	if (p->on_rq)
		return true;
	if (!se->sum_exec_runtime || (p->state == TASK_WAKING && p->sched_remote_wakeup))
		return true;
	return false;
}

static void detach_task_cfs_rq(task_struct *p)
{
	sched_entity *se = &p->se;
	cfs_rq *cfs_rq = cfs_rq_of(se);
	if (!vruntime_normalized(p)) {
		place_entity(cfs_rq, se, 0);
		se->vruntime -= cfs_rq->min_vruntime;
	}
	detach_entity_cfs_rq(se);
}

static void attach_task_cfs_rq(task_struct *p)
{
	sched_entity *se = &p->se;
	cfs_rq *cfs_rq = cfs_rq_of(se);
	attach_entity_cfs_rq(se);
	if (!vruntime_normalized(p))
		se->vruntime += cfs_rq->min_vruntime;
}

static void switched_from_fair(rq *, task_struct *p) { detach_task_cfs_rq(p); }

// Carries an attached entity's load average over to the queue it moves
// to: decayed as blocked up to the old queue's last update, then dated
// with the new queue's.
void set_task_rq_fair(sched_entity *se, cfs_rq *prev, cfs_rq *next)
{
	if (!sched_feat(ATTACH_AGE_LOAD) || !se->avg.last_update_time || !prev || prev == next)
		return;
	__update_load_avg_blocked_se(prev->avg.last_update_time, se);
	se->avg.last_update_time = next->avg.last_update_time;
}

static void task_change_group_fair(task_struct *p, int type)
{
	if (type == TASK_SET_GROUP) {
		set_task_rq(p, static_cast<unsigned>(task_cpu(p)));
		p->se.depth = p->se.parent ? p->se.parent->depth + 1 : 0;
		return;
	}
	detach_task_cfs_rq(p);
	set_task_rq(p, static_cast<unsigned>(task_cpu(p)));
	// Attached anew, as a task that migrated.
	p->se.avg.last_update_time = 0;
	attach_task_cfs_rq(p);
}

static void switched_to_fair(rq *rq, task_struct *p)
{
	attach_task_cfs_rq(p);
	if (task_on_rq_queued(p)) {
		if (rq->curr == p)
			resched_curr(rq);
		else
			check_preempt_curr(rq, p, 0);
	}
}

static void prio_changed_fair(rq *rq, task_struct *p, int oldprio)
{
	if (!task_on_rq_queued(p))
		return;
	if (rq->curr == p) {
		if (p->prio > oldprio)
			resched_curr_lazy(rq);
	} else {
		check_preempt_curr(rq, p, 0);
	}
}

static unsigned int get_rr_interval_fair(rq *rq, task_struct *p)
{
	if (!rq->cfs.load.weight)
		return 0;
	return static_cast<unsigned>(sched_slice(cfs_rq_of(&p->se), &p->se) / 4000000);
}

static void migrate_task_rq_fair(task_struct *p, int)
{
	// A waking task's vruntime becomes relative to its old queue; the
	// wake-up enqueue on the new CPU adds the new queue's minimum.
	if (p->state == TASK_WAKING)
		p->se.vruntime -= cfs_rq_of(&p->se)->min_vruntime;
	if (p->on_rq == 2)
		detach_entity_cfs_rq(&p->se); // the old run queue's lock is held
	else
		remove_entity_load_avg(&p->se);
	p->se.avg.last_update_time = 0;
	p->se.exec_start = 0;
}

void sync_entity_load_avg(sched_entity *se)
{
	cfs_rq *cfs_rq = cfs_rq_of(se);
	__update_load_avg_blocked_se(READ_ONCE(cfs_rq->avg.last_update_time), se);
}

static bool cfs_rq_is_decayed(const cfs_rq *cfs_rq)
{
	return !cfs_rq->load.weight && !cfs_rq->avg.load_sum && !cfs_rq->avg.util_sum &&
	       !cfs_rq->avg.runnable_load_sum;
}

void update_blocked_averages(int cpu)
{
	rq *rq = cpu_rq(cpu);
	unsigned long flags;
	raw_spin_lock_irqsave(&rq->lock, flags);
	update_rq_clock(rq);
	u64 now = rq_clock_task(rq);
	// Group queues first, children before parents, each group entity's
	// average then decayed in its parent's queue.
	cfs_rq *q, *n;
	list_for_each_entry_safe(q, n, &rq->leaf_cfs_rq_list, &cfs_rq::leaf_cfs_rq_list) {
		if (throttled_hierarchy(q))
			continue;
		if (update_cfs_rq_load_avg(now, q))
			update_tg_load_avg(q, 0);
		sched_entity *se = q->tg->se[cpu];
		if (se && (se->avg.load_avg || se->avg.util_avg || q->propagate))
			update_load_avg(cfs_rq_of(se), se, 0);
		if (q != &rq->cfs && cfs_rq_is_decayed(q))
			list_del_leaf_cfs_rq(q);
	}
	update_cfs_rq_load_avg(now, &rq->cfs);
	const sched_class *curr_class = rq->curr->sched_class;
	update_rt_rq_load_avg(now, rq, curr_class == &rt_sched_class);
	update_dl_rq_load_avg(now, rq, curr_class == &dl_sched_class);
	update_irq_load_avg(rq, 0);
	rq->last_blocked_load_update_tick = jiffies;
	rq->has_blocked_load = rq->cfs.avg.load_avg || rq->cfs.avg.util_avg || rq->avg_rt.util_avg ||
			       rq->avg_dl.util_avg || rq->avg_irq.util_avg;
	raw_spin_unlock_irqrestore(&rq->lock, flags);
}

static void task_dead_fair(task_struct *p) { remove_entity_load_avg(&p->se); }

static void rq_online_fair(rq *rq)
{
	update_sysctl();
	update_runtime_enabled(rq);
}

static void rq_offline_fair(rq *rq)
{
	update_sysctl();
	unthrottle_offline_cfs_rqs(rq);
}

void init_sched_fair_class(void)
{
	update_sysctl();
	init_sched_fair_balance();
}

const sched_class fair_sched_class = {
	.next = &idle_sched_class,
	.enqueue_task = enqueue_task_fair,
	.dequeue_task = dequeue_task_fair,
	.yield_task = yield_task_fair,
	.yield_to_task = yield_to_task_fair,
	.check_preempt_curr = check_preempt_wakeup,
	.pick_next_task = pick_next_task_fair,
	.put_prev_task = put_prev_task_fair,
	.select_task_rq = select_task_rq_fair,
	.migrate_task_rq = migrate_task_rq_fair,
	.task_woken = nullptr,
	.set_cpus_allowed = set_cpus_allowed_common,
	.rq_online = rq_online_fair,
	.rq_offline = rq_offline_fair,
	.set_curr_task = set_curr_task_fair,
	.task_tick = task_tick_fair,
	.task_fork = task_fork_fair,
	.task_dead = task_dead_fair,
	.switched_from = switched_from_fair,
	.switched_to = switched_to_fair,
	.prio_changed = prio_changed_fair,
	.get_rr_interval = get_rr_interval_fair,
	.update_curr = update_curr_fair,
	.task_change_group = task_change_group_fair,
};
