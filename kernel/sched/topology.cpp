// Root domains and scheduling domains: built from the topology level
// table into fresh memory, published per CPU under RCU, and the replaced
// chains freed after a grace period.
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/kstrtox.h>
#include <korva/jiffies.h>
#include <korva/nodemask.h>
#include <korva/slab.h>
#include <korva/string.h>
#include "sched.h"
#include <asm/smp.h>
#include <korva/mmzone.h>

DEFINE_MUTEX(sched_domains_mutex);
root_domain def_root_domain;
int sched_domain_level_max;
int default_relax_domain_level = -1;
bool sched_debug_enabled;
int sched_smp_initialized;

DEFINE_PER_CPU(sched_domain *, sd_llc);
DEFINE_PER_CPU(int, sd_llc_size);
DEFINE_PER_CPU(int, sd_llc_id);
DEFINE_PER_CPU(sched_domain_shared *, sd_llc_shared);
DEFINE_PER_CPU(sched_domain *, sd_numa);
DEFINE_PER_CPU(sched_domain *, sd_asym);

static cpumask sched_domains_tmpmask, sched_domains_tmpmask2;
static cpumask fallback_doms;
static cpumask *doms_cur;
static int ndoms_cur;
static sched_domain_attr *dattr_cur;

static int __init sched_debug_setup(char *)
{
	sched_debug_enabled = true;
	return 0;
}
early_param("sched_debug", sched_debug_setup);

static int __init setup_relax_domain_level(char *str)
{
	long val;
	if (!str || kstrtol(str, 0, &val))
		pr_warn("Unable to set relax_domain_level\n");
	else
		default_relax_domain_level = static_cast<int>(val);
	return 1;
}
__setup("relax_domain_level=", setup_relax_domain_level);

// ---------------------------------------------------------------------
// Root domains.

static void free_rootdomain(rcu_head *rcu)
{
	root_domain *rd = container_of(rcu, root_domain, rcu);
	cpupri_cleanup(&rd->cpupri_);
	cpudl_cleanup(&rd->cpudl_);
	kfree(rd);
}

int init_rootdomain(root_domain *rd)
{
	cpumask_clear(&rd->span);
	cpumask_clear(&rd->online);
	cpumask_clear(&rd->dlo_mask);
	atomic_set(&rd->rto_count, 0);
	atomic_set(&rd->dlo_count, 0);
	rd->overload = false;
	rd->max_cpu_capacity = 0;
	init_dl_bw(&rd->dl_bw_);
	cpumask_clear(&rd->rto_mask);
	init_irq_work(&rd->rto_push_work, rto_push_irq_work_func);
	rd->rto_push_work.flags = IRQ_WORK_HARD_IRQ;
	raw_spin_lock_init(&rd->rto_lock);
	rd->rto_cpu = -1;
	rd->rto_loop = 0;
	atomic_set(&rd->rto_loop_next, 0);
	atomic_set(&rd->rto_loop_start, 0);
	if (cpudl_init(&rd->cpudl_))
		return -ENOMEM;
	if (cpupri_init(&rd->cpupri_)) {
		cpudl_cleanup(&rd->cpudl_);
		return -ENOMEM;
	}
	return 0;
}

void init_defrootdomain(void)
{
	init_rootdomain(&def_root_domain);
	atomic_set(&def_root_domain.refcount, 1);
}

void sched_get_rd(root_domain *rd) { atomic_inc(&rd->refcount); }

void sched_put_rd(root_domain *rd)
{
	if (!atomic_dec_and_test(&rd->refcount))
		return;
	call_rcu(&rd->rcu, free_rootdomain);
}

void set_rq_online(rq *rq)
{
	if (rq->online)
		return;
	cpumask_set_cpu(static_cast<unsigned>(rq->cpu), &rq->rd->online);
	rq->online = 1;
	for_each_class(c) {
		if (c->rq_online)
			c->rq_online(rq);
	}
}

void set_rq_offline(rq *rq)
{
	if (!rq->online)
		return;
	for_each_class(c) {
		if (c->rq_offline)
			c->rq_offline(rq);
	}
	cpumask_clear_cpu(static_cast<unsigned>(rq->cpu), &rq->rd->online);
	rq->online = 0;
}

void rq_attach_root(rq *rq, root_domain *rd)
{
	root_domain *old_rd = nullptr;
	unsigned long flags;
	raw_spin_lock_irqsave(&rq->lock, flags);
	unsigned cpu = static_cast<unsigned>(rq->cpu);
	if (rq->rd) {
		old_rd = rq->rd;
		if (cpumask_test_cpu(cpu, &old_rd->online))
			set_rq_offline(rq);
		cpumask_clear_cpu(cpu, &old_rd->span);
		// The default root domain is never freed: its reference count
		// starts at one beyond its run queues.
		if (!atomic_dec_and_test(&old_rd->refcount))
			old_rd = nullptr;
	}
	atomic_inc(&rd->refcount);
	// The run queue's deadline tasks take their admitted bandwidth along.
	dl_bw_move_rq(rq, rq->rd, rd);
	rq->rd = rd;
	cpumask_set_cpu(cpu, &rd->span);
	if (cpumask_test_cpu(cpu, cpu_active_mask))
		set_rq_online(rq);
	raw_spin_unlock_irqrestore(&rq->lock, flags);
	if (old_rd)
		call_rcu(&old_rd->rcu, free_rootdomain);
}

// ---------------------------------------------------------------------
// Topology levels.

const cpumask *cpu_cpu_mask(int cpu) { return cpumask_of_node(cpu_to_node(cpu)); }
int cpu_smt_flags(void) { return DOMAIN_SHARE_CPUCAPACITY | DOMAIN_SHARE_PKG_RESOURCES; }
int cpu_core_flags(void) { return DOMAIN_SHARE_PKG_RESOURCES; }
int cpu_numa_flags(void) { return DOMAIN_NUMA; }

static sched_domain_topology_level default_topology[] = {
	{cpu_smt_mask, cpu_smt_flags, 0, 0, {}, "SMT"},
	{cpu_coregroup_mask, cpu_core_flags, 0, 0, {}, "MC"},
	{cpu_cpu_mask, nullptr, 0, 0, {}, "DIE"},
	{nullptr, nullptr, 0, 0, {}, nullptr},
};

sched_domain_topology_level *sched_domain_topology = default_topology;

#define for_each_sd_topology(tl) for (tl = sched_domain_topology; tl->mask; tl++)

void set_sched_topology(sched_domain_topology_level *tl)
{
	if (WARN_ON_ONCE(sched_smp_initialized))
		return;
	sched_domain_topology = tl;
}

__weak int arch_asym_cpu_priority(int cpu) { return -cpu; }
__weak void arch_sched_topology_init(void) {}

sched_domain *highest_flag_domain(int cpu, int flag)
{
	sched_domain *sd, *hsd = nullptr;
	for_each_domain(cpu, sd) {
		if (!(sd->flags & flag))
			break;
		hsd = sd;
	}
	return hsd;
}

sched_domain *lowest_flag_domain(int cpu, int flag)
{
	sched_domain *sd;
	for_each_domain(cpu, sd) {
		if (sd->flags & flag)
			break;
	}
	return sd;
}

// ---------------------------------------------------------------------
// Freeing.

static void free_sched_groups(sched_group *sg, int free)
{
	if (!sg)
		return;
	sched_group *first = sg;
	do {
		sched_group *tmp = sg->next;
		if (free && atomic_dec_and_test(&sg->sgc->ref))
			kfree(sg->sgc);
		if (atomic_dec_and_test(&sg->ref))
			kfree(sg);
		sg = tmp;
	} while (sg != first);
}

static void destroy_sched_domain(sched_domain *sd)
{
	free_sched_groups(sd->groups, 1);
	if (sd->shared && atomic_dec_and_test(&sd->shared->ref))
		kfree(sd->shared);
	kfree(sd);
}

static void destroy_sched_domains_rcu(rcu_head *rcu)
{
	sched_domain *sd = container_of(rcu, sched_domain, rcu);
	while (sd) {
		sched_domain *parent = sd->parent;
		destroy_sched_domain(sd);
		sd = parent;
	}
}

static void destroy_sched_domains(sched_domain *sd)
{
	if (sd)
		call_rcu(&sd->rcu, destroy_sched_domains_rcu);
}

// ---------------------------------------------------------------------
// Attaching.

static void update_top_cache_domain(int cpu)
{
	int id = cpu, size = 1;
	sched_domain_shared *sds = nullptr;
	sched_domain *sd = highest_flag_domain(cpu, DOMAIN_SHARE_PKG_RESOURCES);
	if (sd) {
		id = static_cast<int>(cpumask_first(sched_domain_span(sd)));
		size = static_cast<int>(cpumask_weight(sched_domain_span(sd)));
		sds = sd->shared;
	}
	rcu_assign_pointer(per_cpu(sd_llc, cpu), sd);
	per_cpu(sd_llc_size, cpu) = size;
	per_cpu(sd_llc_id, cpu) = id;
	rcu_assign_pointer(per_cpu(sd_llc_shared, cpu), sds);
	rcu_assign_pointer(per_cpu(sd_numa, cpu), lowest_flag_domain(cpu, DOMAIN_NUMA));
	rcu_assign_pointer(per_cpu(sd_asym, cpu), highest_flag_domain(cpu, DOMAIN_ASYM_PACKING));
}

static unsigned group_count(sched_domain *sd)
{
	unsigned n = 0;
	sched_group *sg = sd->groups;
	if (!sg)
		return 0;
	do {
		n++;
		sg = sg->next;
	} while (sg != sd->groups);
	return n;
}

static bool sd_degenerate(sched_domain *sd)
{
	if (cpumask_weight(sched_domain_span(sd)) == 1)
		return true;
	if (sd->flags & DOMAIN_WAKE_AFFINE)
		return false;
	if (group_count(sd) <= 1)
		return true;
	return !(sd->flags & 0x3cf);
}

static bool sd_parent_degenerate(sched_domain *sd, sched_domain *parent)
{
	if (sd_degenerate(parent))
		return true;
	if (!cpumask_equal(sched_domain_span(sd), sched_domain_span(parent)))
		return false;
	unsigned long pflags = static_cast<unsigned long>(parent->flags);
	if (group_count(parent) == 1) {
		pflags &= ~0x13cful;
		if (nr_node_ids == 1)
			pflags &= ~static_cast<unsigned long>(DOMAIN_SERIALIZE);
	}
	return !(pflags & ~static_cast<unsigned long>(sd->flags));
}

static void sched_domain_debug(sched_domain *sd, int cpu);

static void cpu_attach_domain(sched_domain *sd, root_domain *rd, int cpu)
{
	rq *rq = cpu_rq(cpu);
	for (sched_domain *tmp = sd; tmp;) {
		sched_domain *parent = tmp->parent;
		if (!parent)
			break;
		if (sd_parent_degenerate(tmp, parent)) {
			tmp->parent = parent->parent;
			if (parent->parent)
				parent->parent->child = tmp;
			if (parent->flags & DOMAIN_PREFER_SIBLING)
				tmp->flags |= DOMAIN_PREFER_SIBLING;
			destroy_sched_domain(parent);
		} else {
			tmp = tmp->parent;
		}
	}
	if (sd && sd_degenerate(sd)) {
		sched_domain *tmp = sd;
		sd = sd->parent;
		destroy_sched_domain(tmp);
		if (sd)
			sd->child = nullptr;
	}
	sched_domain_debug(sd, cpu);
	rq_attach_root(rq, rd);
	sched_domain *old = rq->sd;
	rcu_assign_pointer(rq->sd, sd);
	destroy_sched_domains(old);
	update_top_cache_domain(cpu);
}

// ---------------------------------------------------------------------
// Debug printing.

static int sched_domain_debug_one(sched_domain *sd, int cpu, int level, cpumask *groupmask)
{
	sched_group *group = sd->groups;
	cpumask_clear(groupmask);
	printk(KERN_DEBUG "%*s domain-%d: ", level, "", level);
	if (!(sd->flags & DOMAIN_LOAD_BALANCE)) {
		printk(KERN_CONT "does not load-balance\n");
		if (sd->parent)
			printk(KERN_ERR "ERROR: !SD_LOAD_BALANCE domain has parent");
		return -1;
	}
	printk(KERN_CONT "span=%*pbl level=%s\n", static_cast<int>(nr_cpu_ids), cpumask_bits(sched_domain_span(sd)),
	       sd->name);
	if (!cpumask_test_cpu(static_cast<unsigned>(cpu), sched_domain_span(sd)))
		printk(KERN_ERR "ERROR: domain->span does not contain CPU%d\n", cpu);
	if (group && !cpumask_test_cpu(static_cast<unsigned>(cpu), sched_group_span(group)))
		printk(KERN_ERR "ERROR: domain->groups does not contain CPU%d\n", cpu);
	printk(KERN_DEBUG "%*s groups:", level + 1, "");
	do {
		if (!group) {
			printk(KERN_CONT "\n");
			printk(KERN_ERR "ERROR: group is NULL\n");
			break;
		}
		if (cpumask_empty(sched_group_span(group))) {
			printk(KERN_CONT "\n");
			printk(KERN_ERR "ERROR: empty group\n");
			break;
		}
		if (!(sd->flags & DOMAIN_OVERLAP) &&
		    bitmap_intersects(cpumask_bits(groupmask), cpumask_bits(sched_group_span(group)), nr_cpu_ids)) {
			printk(KERN_CONT "\n");
			printk(KERN_ERR "ERROR: repeated CPUs\n");
			break;
		}
		cpumask_or(groupmask, groupmask, sched_group_span(group));
		printk(KERN_CONT " %d:{ span=%*pbl", group->sgc->id, static_cast<int>(nr_cpu_ids),
		       cpumask_bits(sched_group_span(group)));
		if ((sd->flags & DOMAIN_OVERLAP) && !cpumask_equal(group_balance_mask(group), sched_group_span(group)))
			printk(KERN_CONT " mask=%*pbl", static_cast<int>(nr_cpu_ids), cpumask_bits(group_balance_mask(group)));
		if (group->sgc->capacity != SCHED_CAPACITY_SCALE)
			printk(KERN_CONT " cap=%lu", group->sgc->capacity);
		if (group == sd->groups && sd->child &&
		    !cpumask_equal(sched_domain_span(sd->child), sched_group_span(group)))
			printk(KERN_ERR "ERROR: domain->groups does not match domain->child\n");
		printk(KERN_CONT " }");
		group = group->next;
		if (group != sd->groups)
			printk(KERN_CONT ",");
	} while (group != sd->groups);
	printk(KERN_CONT "\n");
	if (!cpumask_equal(sched_domain_span(sd), groupmask))
		printk(KERN_ERR "ERROR: groups don't span domain->span\n");
	if (sd->parent && !bitmap_subset(cpumask_bits(groupmask), cpumask_bits(sched_domain_span(sd->parent)), nr_cpu_ids))
		printk(KERN_ERR "ERROR: parent span is not a superset of domain->span\n");
	return 0;
}

static void sched_domain_debug(sched_domain *sd, int cpu)
{
	if (!sched_debug_enabled)
		return;
	if (!sd) {
		printk(KERN_DEBUG "CPU%d attaching NULL sched-domain.\n", cpu);
		return;
	}
	printk(KERN_DEBUG "CPU%d attaching sched-domain(s):\n", cpu);
	for (int level = 0; sd; level++, sd = sd->parent) {
		if (sched_domain_debug_one(sd, cpu, level, &sched_domains_tmpmask2))
			break;
	}
}

// ---------------------------------------------------------------------
// Building.

static void set_domain_attribute(sched_domain *sd, sched_domain_attr *attr)
{
	int request;
	if (!attr || attr->relax_domain_level < 0) {
		if (default_relax_domain_level < 0)
			return;
		request = default_relax_domain_level;
	} else {
		request = attr->relax_domain_level;
	}
	if (request < sd->level)
		sd->flags &= ~(DOMAIN_BALANCE_WAKE | DOMAIN_BALANCE_NEWIDLE);
	else
		sd->flags |= DOMAIN_BALANCE_WAKE | DOMAIN_BALANCE_NEWIDLE;
}

static int __sdt_alloc(const cpumask *cpu_map)
{
	sched_domain_topology_level *tl;
	for_each_sd_topology(tl) {
		sd_data *sdd = &tl->data;
		sdd->sd = static_cast<sched_domain **>(kzalloc(sizeof(void *) * nr_cpu_ids, GFP_KERNEL));
		sdd->sds = static_cast<sched_domain_shared **>(kzalloc(sizeof(void *) * nr_cpu_ids, GFP_KERNEL));
		sdd->sg = static_cast<sched_group **>(kzalloc(sizeof(void *) * nr_cpu_ids, GFP_KERNEL));
		sdd->sgc = static_cast<sched_group_capacity **>(kzalloc(sizeof(void *) * nr_cpu_ids, GFP_KERNEL));
		if (!sdd->sd || !sdd->sds || !sdd->sg || !sdd->sgc)
			return -ENOMEM;
		unsigned j;
		for_each_cpu(j, cpu_map) {
			int node = cpu_to_node(static_cast<int>(j));
			auto *sd = static_cast<sched_domain *>(kzalloc_node(sizeof(sched_domain), GFP_KERNEL, node));
			if (!sd)
				return -ENOMEM;
			sdd->sd[j] = sd;
			auto *sds = static_cast<sched_domain_shared *>(
				kzalloc_node(sizeof(sched_domain_shared), GFP_KERNEL, node));
			if (!sds)
				return -ENOMEM;
			sdd->sds[j] = sds;
			auto *sg = static_cast<sched_group *>(kzalloc_node(sizeof(sched_group), GFP_KERNEL, node));
			if (!sg)
				return -ENOMEM;
			sg->next = sg;
			sdd->sg[j] = sg;
			auto *sgc = static_cast<sched_group_capacity *>(
				kzalloc_node(sizeof(sched_group_capacity), GFP_KERNEL, node));
			if (!sgc)
				return -ENOMEM;
			sgc->id = static_cast<int>(j);
			sdd->sgc[j] = sgc;
		}
	}
	return 0;
}

static void __sdt_free(const cpumask *cpu_map)
{
	sched_domain_topology_level *tl;
	for_each_sd_topology(tl) {
		sd_data *sdd = &tl->data;
		unsigned j;
		for_each_cpu(j, cpu_map) {
			if (sdd->sd) {
				sched_domain *sd = sdd->sd[j];
				if (sd && (sd->flags & DOMAIN_OVERLAP))
					free_sched_groups(sd->groups, 0);
				kfree(sd);
			}
			if (sdd->sds)
				kfree(sdd->sds[j]);
			if (sdd->sg)
				kfree(sdd->sg[j]);
			if (sdd->sgc)
				kfree(sdd->sgc[j]);
		}
		kfree(sdd->sd);
		sdd->sd = nullptr;
		kfree(sdd->sds);
		sdd->sds = nullptr;
		kfree(sdd->sg);
		sdd->sg = nullptr;
		kfree(sdd->sgc);
		sdd->sgc = nullptr;
	}
}

static sched_domain *sd_init(sched_domain_topology_level *tl, const cpumask *cpu_map, sched_domain *child, int cpu)
{
	sd_data *sdd = &tl->data;
	sched_domain *sd = sdd->sd[cpu];
	sched_domains_curr_level = tl->numa_level;
	unsigned weight = cpumask_weight(tl->mask(cpu));
	int sd_flags = 0;
	if (tl->sd_flags)
		sd_flags = tl->sd_flags();
	if (WARN_ONCE(sd_flags & ~TOPOLOGY_SD_FLAGS, "wrong sd_flags in topology description\n"))
		sd_flags &= TOPOLOGY_SD_FLAGS;

	memset(sd, 0, sizeof(*sd));
	sd->min_interval = weight;
	sd->max_interval = 2 * weight;
	sd->busy_factor = 32;
	sd->imbalance_pct = 125;
	sd->flags = DOMAIN_LOAD_BALANCE | DOMAIN_BALANCE_NEWIDLE | DOMAIN_BALANCE_EXEC | DOMAIN_BALANCE_FORK |
		    DOMAIN_WAKE_AFFINE | sd_flags;
	sd->last_balance = jiffies;
	sd->next_decay_max_lb_cost = jiffies;
	sd->balance_interval = weight;
	sd->child = child;
	sd->name = tl->name;

	cpumask_and(sched_domain_span(sd), cpu_map, tl->mask(cpu));
	int sd_id = static_cast<int>(cpumask_first(sched_domain_span(sd)));

	if (sd->flags & DOMAIN_ASYM_CPUCAPACITY) {
		for (sched_domain *t = sd; t; t = t->child)
			t->flags |= DOMAIN_BALANCE_WAKE;
	}
	if (sd->flags & DOMAIN_SHARE_CPUCAPACITY) {
		sd->flags |= DOMAIN_PREFER_SIBLING;
		sd->imbalance_pct = 110;
		sd->smt_gain = 1178;
	} else if (sd->flags & DOMAIN_SHARE_PKG_RESOURCES) {
		sd->flags |= DOMAIN_PREFER_SIBLING;
		sd->imbalance_pct = 117;
		sd->cache_nice_tries = 1;
		sd->busy_idx = 2;
	} else if (sd->flags & DOMAIN_NUMA) {
		sd->cache_nice_tries = 2;
		sd->busy_idx = 3;
		sd->idle_idx = 2;
		sd->flags |= DOMAIN_SERIALIZE;
		// Distant nodes: moving a task there costs more than the wait.
		if (sched_domains_numa_distance[tl->numa_level] > 30)
			sd->flags &= ~(DOMAIN_BALANCE_EXEC | DOMAIN_BALANCE_FORK | DOMAIN_WAKE_AFFINE);
	} else {
		sd->flags |= DOMAIN_PREFER_SIBLING;
		sd->cache_nice_tries = 1;
		sd->busy_idx = 2;
		sd->idle_idx = 1;
	}
	if (sd->flags & DOMAIN_SHARE_PKG_RESOURCES) {
		sd->shared = sdd->sds[sd_id];
		atomic_inc(&sd->shared->ref);
		atomic_set(&sd->shared->nr_busy_cpus, static_cast<int>(weight));
	}
	sd->private_ = sdd;
	return sd;
}

static sched_domain *build_sched_domain(sched_domain_topology_level *tl, const cpumask *cpu_map,
					sched_domain_attr *attr, sched_domain *child, int cpu)
{
	sched_domain *sd = sd_init(tl, cpu_map, child, cpu);
	if (child) {
		sd->level = child->level + 1;
		if (sd->level > sched_domain_level_max)
			sched_domain_level_max = sd->level;
		child->parent = sd;
		if (!bitmap_subset(cpumask_bits(sched_domain_span(child)), cpumask_bits(sched_domain_span(sd)),
				   nr_cpu_ids)) {
			printk(KERN_ERR "BUG: arch topology borken\n");
			printk(KERN_ERR "     the %s domain not a subset of the %s domain\n", child->name, sd->name);
			cpumask_or(sched_domain_span(sd), sched_domain_span(sd), sched_domain_span(child));
		}
	}
	set_domain_attribute(sd, attr);
	return sd;
}

static sched_group *get_group(int cpu, sd_data *sdd)
{
	sched_domain *sd = sdd->sd[cpu];
	sched_domain *child = sd->child;
	if (child)
		cpu = static_cast<int>(cpumask_first(sched_domain_span(child)));
	sched_group *sg = sdd->sg[cpu];
	sg->sgc = sdd->sgc[cpu];
	atomic_inc(&sg->ref);
	atomic_inc(&sg->sgc->ref);
	if (child) {
		cpumask_copy(sched_group_span(sg), sched_domain_span(child));
		cpumask_copy(group_balance_mask(sg), sched_group_span(sg));
	} else {
		cpumask_set_cpu(static_cast<unsigned>(cpu), sched_group_span(sg));
		cpumask_set_cpu(static_cast<unsigned>(cpu), group_balance_mask(sg));
	}
	sg->sgc->capacity = SCHED_CAPACITY_SCALE * cpumask_weight(sched_group_span(sg));
	sg->sgc->min_capacity = SCHED_CAPACITY_SCALE;
	return sg;
}

// Groups of a domain form a ring in the order they were built.
static void group_ring_append(sched_group **first, sched_group **last, sched_group *sg)
{
	if (!*first)
		*first = sg;
	if (*last)
		(*last)->next = sg;
	*last = sg;
}

static int build_sched_groups(sched_domain *sd, int cpu)
{
	sched_group *first = nullptr, *last = nullptr;
	auto *sdd = static_cast<sd_data *>(sd->private_);
	const cpumask *span = sched_domain_span(sd);
	cpumask *covered = &sched_domains_tmpmask;
	cpumask_clear(covered);
	unsigned i;
	for_each_cpu_wrap(i, span, cpu) {
		if (cpumask_test_cpu(i, covered))
			continue;
		sched_group *sg = get_group(static_cast<int>(i), sdd);
		cpumask_or(covered, covered, sched_group_span(sg));
		group_ring_append(&first, &last, sg);
	}
	last->next = first;
	sd->groups = first;
	return 0;
}

// The groups of a NUMA level are the child domains of the CPUs it spans;
// these overlap, so each domain gets groups of its own, and a group's
// capacity record is shared by the CPUs whose own child domain is that
// group (its balance mask).
static void build_balance_mask(sched_domain *sd, sched_group *sg, cpumask *mask)
{
	const cpumask *sg_span = sched_group_span(sg);
	auto *sdd = static_cast<sd_data *>(sd->private_);
	cpumask_clear(mask);
	unsigned i;
	for_each_cpu(i, sg_span) {
		sched_domain *sibling = sdd->sd[i];
		// An asymmetric machine can leave a CPU's tree shallower.
		if (!sibling->child)
			continue;
		if (!cpumask_equal(sg_span, sched_domain_span(sibling->child)))
			continue;
		cpumask_set_cpu(i, mask);
	}
	WARN_ON_ONCE(cpumask_empty(mask));
}

static sched_group *build_group_from_child_sched_domain(sched_domain *sd, int cpu)
{
	auto *sg = static_cast<sched_group *>(kzalloc_node(sizeof(sched_group), GFP_KERNEL, cpu_to_node(cpu)));
	if (!sg)
		return nullptr;
	if (sd->child)
		cpumask_copy(sched_group_span(sg), sched_domain_span(sd->child));
	else
		cpumask_copy(sched_group_span(sg), sched_domain_span(sd));
	atomic_inc(&sg->ref);
	return sg;
}

static void init_overlap_sched_group(sched_domain *sd, sched_group *sg)
{
	auto *sdd = static_cast<sd_data *>(sd->private_);
	cpumask *mask = &sched_domains_tmpmask2;
	build_balance_mask(sd, sg, mask);
	unsigned cpu = cpumask_next_and(-1, sched_group_span(sg), mask);
	if (cpu >= nr_cpu_ids)
		cpu = cpumask_first(sched_group_span(sg));
	sg->sgc = sdd->sgc[cpu];
	if (atomic_inc_return(&sg->sgc->ref) == 1)
		cpumask_copy(group_balance_mask(sg), mask);
	else
		WARN_ON_ONCE(!cpumask_equal(group_balance_mask(sg), mask));
	sg->sgc->capacity = SCHED_CAPACITY_SCALE * cpumask_weight(sched_group_span(sg));
	sg->sgc->min_capacity = SCHED_CAPACITY_SCALE;
}

static int build_overlap_sched_groups(sched_domain *sd, int cpu)
{
	sched_group *first = nullptr, *last = nullptr;
	const cpumask *span = sched_domain_span(sd);
	cpumask *covered = &sched_domains_tmpmask;
	auto *sdd = static_cast<sd_data *>(sd->private_);
	cpumask_clear(covered);
	unsigned i;
	for_each_cpu_wrap(i, span, cpu) {
		if (cpumask_test_cpu(i, covered))
			continue;
		sched_domain *sibling = sdd->sd[i];
		if (!cpumask_test_cpu(i, sched_domain_span(sibling)))
			continue;
		sched_group *sg = build_group_from_child_sched_domain(sibling, cpu);
		if (!sg) {
			if (last)
				last->next = first;
			free_sched_groups(first, 0);
			sd->groups = nullptr;
			return -ENOMEM;
		}
		cpumask_or(covered, covered, sched_group_span(sg));
		init_overlap_sched_group(sd, sg);
		group_ring_append(&first, &last, sg);
	}
	last->next = first;
	sd->groups = first;
	return 0;
}

static void init_sched_groups_capacity(int cpu, sched_domain *sd)
{
	sched_group *sg = sd->groups;
	WARN_ON(!sg);
	do {
		sg->group_weight = cpumask_weight(sched_group_span(sg));
		if (sd->flags & DOMAIN_ASYM_PACKING) {
			int max_cpu = -1;
			unsigned c;
			for_each_cpu(c, sched_group_span(sg)) {
				if (max_cpu < 0 ||
				    arch_asym_cpu_priority(static_cast<int>(c)) > arch_asym_cpu_priority(max_cpu))
					max_cpu = static_cast<int>(c);
			}
			sg->asym_prefer_cpu = max_cpu;
		}
		sg = sg->next;
	} while (sg != sd->groups);
	if (static_cast<unsigned>(cpu) != group_balance_cpu(sg))
		return;
	update_group_capacity(sd, cpu);
}

static void claim_allocations(int cpu, sched_domain *sd)
{
	auto *sdd = static_cast<sd_data *>(sd->private_);
	WARN_ON_ONCE(sdd->sd[cpu] != sd);
	sdd->sd[cpu] = nullptr;
	if (sdd->sds[cpu] && atomic_read(&sdd->sds[cpu]->ref))
		sdd->sds[cpu] = nullptr;
	if (atomic_read(&sdd->sg[cpu]->ref))
		sdd->sg[cpu] = nullptr;
	if (atomic_read(&sdd->sgc[cpu]->ref))
		sdd->sgc[cpu] = nullptr;
}

static int build_sched_domains(const cpumask *cpu_map, sched_domain_attr *attr)
{
	int ret = -ENOMEM;
	auto **base = static_cast<sched_domain **>(kzalloc(sizeof(void *) * nr_cpu_ids, GFP_KERNEL));
	root_domain *rd = nullptr;
	unsigned i;
	if (!base || __sdt_alloc(cpu_map))
		goto out;
	rd = static_cast<root_domain *>(kzalloc(sizeof(root_domain), GFP_KERNEL));
	if (!rd || init_rootdomain(rd)) {
		kfree(rd);
		rd = nullptr;
		goto out;
	}

	for_each_cpu(i, cpu_map) {
		sched_domain *sd = nullptr;
		sched_domain_topology_level *tl;
		for_each_sd_topology(tl) {
			sd = build_sched_domain(tl, cpu_map, attr, sd, static_cast<int>(i));
			if (tl == sched_domain_topology)
				base[i] = sd;
			if (tl->flags & SDTL_OVERLAP)
				sd->flags |= DOMAIN_OVERLAP;
			if (cpumask_equal(cpu_map, sched_domain_span(sd)))
				break;
		}
	}
	for_each_cpu(i, cpu_map) {
		for (sched_domain *sd = base[i]; sd; sd = sd->parent) {
			sd->span_weight = cpumask_weight(sched_domain_span(sd));
			if (sd->flags & DOMAIN_OVERLAP) {
				if (build_overlap_sched_groups(sd, static_cast<int>(i)))
					goto out;
			} else {
				build_sched_groups(sd, static_cast<int>(i));
			}
		}
	}
	// Capacities start from decayed real-time and deadline averages.
	for_each_cpu(i, cpu_map)
		update_blocked_averages(static_cast<int>(i));
	for (int c = static_cast<int>(nr_cpu_ids) - 1; c >= 0; c--) {
		if (!cpumask_test_cpu(static_cast<unsigned>(c), cpu_map))
			continue;
		for (sched_domain *sd = base[c]; sd; sd = sd->parent) {
			claim_allocations(c, sd);
			init_sched_groups_capacity(c, sd);
		}
	}
	rcu_read_lock();
	for_each_cpu(i, cpu_map) {
		rq *rq = cpu_rq(i);
		if (rq->cpu_capacity_orig > rd->max_cpu_capacity)
			rd->max_cpu_capacity = rq->cpu_capacity_orig;
		cpu_attach_domain(base[i], rd, static_cast<int>(i));
	}
	rcu_read_unlock();
	// INTERIM (docs/interim.md): an idle CPU joins tick-less idle
	// balancing only when its tick stops, which a CPU idling since before
	// it had domains does again only after its next wake-up: send it
	// round once.
	for_each_cpu(i, cpu_map)
		wake_up_if_idle(static_cast<int>(i));
	if (sched_debug_enabled)
		pr_info("root domain span: %*pbl (max cpu_capacity = %lu)\n", static_cast<int>(nr_cpu_ids),
			cpumask_bits(cpu_map), rd->max_cpu_capacity);
	ret = 0;
out:
	// A failed build attached nothing: its root domain has no user.
	if (ret && rd)
		free_rootdomain(&rd->rcu);
	__sdt_free(cpu_map);
	kfree(base);
	return ret;
}

cpumask *alloc_sched_domains(unsigned int ndoms)
{
	return static_cast<cpumask *>(kmalloc(sizeof(cpumask) * ndoms, GFP_KERNEL));
}

void free_sched_domains(cpumask *doms, unsigned int) { kfree(doms); }

static void detach_destroy_domains(const cpumask *cpu_map)
{
	unsigned i;
	rcu_read_lock();
	for_each_cpu(i, cpu_map)
		cpu_attach_domain(nullptr, &def_root_domain, static_cast<int>(i));
	rcu_read_unlock();
}

int sched_init_domains(const cpumask *cpu_map)
{
	cpumask_clear(&sched_domains_tmpmask);
	cpumask_clear(&sched_domains_tmpmask2);
	cpumask_clear(&fallback_doms);
	arch_update_cpu_topology();
	ndoms_cur = 1;
	doms_cur = alloc_sched_domains(1);
	if (!doms_cur)
		doms_cur = &fallback_doms;
	cpumask_and(doms_cur, cpu_map, housekeeping_cpumask(HK_FLAG_DOMAIN));
	return build_sched_domains(doms_cur, nullptr);
}

static bool dattrs_equal(sched_domain_attr *cur, int idx_cur, sched_domain_attr *nw, int idx_new)
{
	if (!nw && !cur)
		return true;
	int a = cur ? cur[idx_cur].relax_domain_level : -1;
	int b = nw ? nw[idx_new].relax_domain_level : -1;
	return a == b;
}

void partition_sched_domains(int ndoms_new, cpumask *doms_new, sched_domain_attr *dattr_new)
{
	mutex_lock(&sched_domains_mutex);
	int new_topology = arch_update_cpu_topology();
	int n;
	if (!doms_new) {
		WARN_ON_ONCE(dattr_new);
		n = 0;
		doms_new = alloc_sched_domains(1);
		if (doms_new) {
			n = 1;
			cpumask_and(doms_new, cpu_active_mask, housekeeping_cpumask(HK_FLAG_DOMAIN));
		}
	} else {
		n = ndoms_new;
	}

	for (int i = 0; i < ndoms_cur; i++) {
		bool keep = false;
		for (int j = 0; j < n && !new_topology; j++) {
			if (cpumask_equal(&doms_cur[i], &doms_new[j]) && dattrs_equal(dattr_cur, i, dattr_new, j)) {
				keep = true;
				break;
			}
		}
		if (!keep)
			detach_destroy_domains(&doms_cur[i]);
	}

	n = ndoms_cur;
	if (!doms_new) {
		n = 0;
		doms_new = &fallback_doms;
		cpumask_and(doms_new, cpu_active_mask, housekeeping_cpumask(HK_FLAG_DOMAIN));
		WARN_ON_ONCE(dattr_new);
	}

	for (int i = 0; i < ndoms_new; i++) {
		bool keep = false;
		for (int j = 0; j < n && !new_topology; j++) {
			if (cpumask_equal(&doms_new[i], &doms_cur[j]) && dattrs_equal(dattr_new, i, dattr_cur, j)) {
				keep = true;
				break;
			}
		}
		if (!keep)
			build_sched_domains(&doms_new[i], dattr_new ? dattr_new + i : nullptr);
	}

	if (doms_cur != &fallback_doms)
		free_sched_domains(doms_cur, static_cast<unsigned>(ndoms_cur));
	kfree(dattr_cur);
	doms_cur = doms_new;
	dattr_cur = dattr_new;
	ndoms_cur = ndoms_new;
	mutex_unlock(&sched_domains_mutex);
}

// The first build, once every processor of the boot is up.
void sched_init_smp(void)
{
	arch_sched_topology_init();
	sched_init_numa();
	mutex_lock(&sched_domains_mutex);
	sched_init_domains(cpu_active_mask);
	mutex_unlock(&sched_domains_mutex);
	init_sched_rt_class();
	init_sched_dl_class();
	sched_smp_initialized = 1;
}

// The CPU of mask nearest to cpu for a pushed or woken task: cpu itself,
// else the waker's CPU or the first of mask within the smallest
// wake-affine domain of cpu, else the waker's CPU, else any of mask; -1
// when mask is empty.
int nearest_cpu_in_mask(int cpu, int this_cpu, const cpumask *mask)
{
	if (cpumask_test_cpu(static_cast<unsigned>(cpu), mask))
		return cpu;
	if (!cpumask_test_cpu(static_cast<unsigned>(this_cpu), mask))
		this_cpu = -1;
	rcu_read_lock();
	sched_domain *sd;
	for_each_domain(cpu, sd) {
		if (sd->flags & DOMAIN_WAKE_AFFINE) {
			if (this_cpu != -1 && cpumask_test_cpu(static_cast<unsigned>(this_cpu), sched_domain_span(sd))) {
				rcu_read_unlock();
				return this_cpu;
			}
			unsigned best = cpumask_next_and(-1, mask, sched_domain_span(sd));
			if (best < nr_cpu_ids) {
				rcu_read_unlock();
				return static_cast<int>(best);
			}
		}
	}
	rcu_read_unlock();
	if (this_cpu != -1)
		return this_cpu;
	unsigned any = cpumask_first(mask);
	return any < nr_cpu_ids ? static_cast<int>(any) : -1;
}
