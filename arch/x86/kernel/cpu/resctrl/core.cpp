// Resource director core: the resource table, its detection from CPUID and
// the "rdt" option, per-cache-instance domains that follow CPUs coming and
// going, the control-register writers and the context-switch hook.
#include <asm/cpu_regs.h>
#include <asm/cpufeature.h>
#include <asm/resctrl.h>
#include <korva/bitmap.h>
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/kernel.h>
#include <korva/mutex.h>
#include <korva/percpu.h>
#include <korva/printk.h>
#include <korva/slab.h>
#include <korva/smp.h>
#include <korva/smp_call.h>
#include <korva/string.h>

#undef pr_fmt
#define pr_fmt(fmt) "vazar_rdt: " fmt

static mutex rdtgroup_mutex = __MUTEX_INITIALIZER(rdtgroup_mutex);
bool rdt_alloc_capable, rdt_mon_capable;
unsigned int rdt_mon_features;
int max_name_width, max_data_width;
bool rdt_enable_key, rdt_alloc_enable_key, rdt_mon_enable_key;
static DEFINE_PER_CPU(vazar_pqr_state, pqr_state);

static int parse_cbm(void *, rdt_resource *, rdt_domain *) { return -EINVAL; }
static int parse_bw(void *, rdt_resource *, rdt_domain *) { return -EINVAL; }

static rdt_resource initial_row(int rid, const char *name, int level, unsigned int base,
				void (*upd)(rdt_domain *, msr_param *, rdt_resource *), unsigned int min_bits,
				unsigned int mult, unsigned int off, bool bw)
{
	rdt_resource r = {};
	r.rid = rid;
	r.name = name;
	r.cache_level = level;
	r.msr_base = base;
	r.msr_update = upd;
	r.cache.min_cbm_bits = min_bits;
	r.cache.cbm_idx_mult = mult;
	r.cache.cbm_idx_offset = off;
	r.format_str = bw ? "%d=%*u" : "%d=%0*x";
	r.parse_ctrlval = bw ? parse_bw : parse_cbm;
	r.fflags = bw ? 0x200 : 0x100;
	return r;
}

rdt_resource rdt_resources_all[RDT_NUM_RESOURCES];

void rdt_reset_resources(void)
{
	rdt_resources_all[0] = initial_row(RDT_RESOURCE_L3, "L3", 3, MSR_IA32_L3_CBM_BASE, cat_wrmsr, 1, 1, 0, false);
	rdt_resources_all[1] = initial_row(RDT_RESOURCE_L3DATA, "L3DATA", 3, MSR_IA32_L3_CBM_BASE, cat_wrmsr, 1, 2, 0, false);
	rdt_resources_all[2] = initial_row(RDT_RESOURCE_L3CODE, "L3CODE", 3, MSR_IA32_L3_CBM_BASE, cat_wrmsr, 1, 2, 1, false);
	rdt_resources_all[3] = initial_row(RDT_RESOURCE_L2, "L2", 2, MSR_IA32_L2_CBM_BASE, cat_wrmsr, 1, 1, 0, false);
	rdt_resources_all[4] = initial_row(RDT_RESOURCE_L2DATA, "L2DATA", 2, MSR_IA32_L2_CBM_BASE, cat_wrmsr, 1, 2, 0, false);
	rdt_resources_all[5] = initial_row(RDT_RESOURCE_L2CODE, "L2CODE", 2, MSR_IA32_L2_CBM_BASE, cat_wrmsr, 1, 2, 1, false);
	rdt_resources_all[6] = initial_row(RDT_RESOURCE_MBA, "MB", 3, MSR_IA32_MBA_THRTL_BASE, mba_wrmsr, 0, 0, 0, true);
	for (rdt_resource &r : rdt_resources_all) {
		INIT_LIST_HEAD(&r.domains);
		INIT_LIST_HEAD(&r.evt_list);
	}
	rdt_alloc_capable = rdt_mon_capable = false;
	rdt_mon_features = 0;
	max_name_width = max_data_width = 0;
}

static int __init rdt_table_init(void)
{
	rdt_reset_resources();
	return 0;
}
early_initcall(rdt_table_init);

struct rdt_options {
	const char *name;
	int flag;
	bool force_off, force_on;
};

static rdt_options rdt_options[] = {
	{"cmt", X86_FEATURE_CQM_OCCUP_LLC, false, false},
	{"mbmtotal", X86_FEATURE_CQM_MBM_TOTAL, false, false},
	{"mbmlocal", X86_FEATURE_CQM_MBM_LOCAL, false, false},
	{"l3cat", X86_FEATURE_CAT_L3, false, false},
	{"l3cdp", X86_FEATURE_CDP_L3, false, false},
	{"l2cat", X86_FEATURE_CAT_L2, false, false},
	{"l2cdp", X86_FEATURE_CDP_L2, false, false},
	{"mba", X86_FEATURE_MBA, false, false},
};
static_assert(X86_FEATURE_CQM_OCCUP_LLC == 353 && X86_FEATURE_CAT_L3 == 228 && X86_FEATURE_CDP_L2 == 239 &&
	      X86_FEATURE_MBA == 242);

int set_rdt_options(char *str)
{
	if (*str == '=')
		str++;
	char *tok;
	while ((tok = strsep(&str, ",")) != nullptr) {
		bool force_off = *tok == '!';
		if (force_off)
			tok++;
		for (auto &o : rdt_options) {
			if (strcmp(tok, o.name) == 0) {
				if (force_off)
					o.force_off = true;
				else
					o.force_on = true;
				break;
			}
		}
	}
	return 1;
}
__setup("rdt", set_rdt_options);

void rdt_reset_options(void)
{
	for (auto &o : rdt_options)
		o.force_off = o.force_on = false;
}

bool rdt_cpu_has(int flag)
{
	if (!boot_cpu_has(static_cast<unsigned int>(flag)))
		return false;
	for (auto &o : rdt_options) {
		if (o.flag == flag) {
			if (o.force_on)
				return true;
			if (o.force_off)
				return false;
		}
	}
	return true;
}

void rdt_get_cache_alloc_cfg(int idx, rdt_resource *r)
{
	cpuid_regs c = x86_cpuid_hook(0x10, static_cast<u32>(idx));
	r->num_closid = static_cast<int>(c.edx & 0xffff) + 1;
	r->cache.cbm_len = (c.eax & 0x1f) + 1;
	r->default_ctrl = static_cast<u32>((1ull << r->cache.cbm_len) - 1);
	r->cache.shareable_bits = c.ebx & r->default_ctrl;
	r->data_width = static_cast<int>((r->cache.cbm_len + 3) / 4);
	r->alloc_capable = true;
	r->alloc_enabled = true;
}

static void rdt_get_cdp_config(int level, int type)
{
	rdt_resource *r_l = &rdt_resources_all[level];
	rdt_resource *r = &rdt_resources_all[type];
	r->num_closid = r_l->num_closid / 2;
	r->cache.cbm_len = r_l->cache.cbm_len;
	r->default_ctrl = r_l->default_ctrl;
	r->cache.shareable_bits = r_l->cache.shareable_bits;
	r->data_width = static_cast<int>((r->cache.cbm_len + 3) / 4);
	r->alloc_capable = true;
	r->alloc_enabled = false;
}

static bool rdt_get_mem_config(rdt_resource *r)
{
	cpuid_regs c = x86_cpuid_hook(0x10, 3);
	r->num_closid = static_cast<int>(c.edx & 0xffff) + 1;
	r->membw.max_delay = (c.eax & 0xfff) + 1;
	r->default_ctrl = 100;
	if (c.ecx & (1u << 2)) {
		r->membw.delay_linear = 1;
		r->membw.min_bw = 100 - r->membw.max_delay;
		r->membw.bw_gran = 100 - r->membw.max_delay;
	} else {
		pr_info("MBA b/w map not implemented for cpu:%d, model:%d", boot_cpu_data.x86, boot_cpu_data.x86_model);
		return false;
	}
	r->data_width = 3;
	r->alloc_capable = true;
	r->alloc_enabled = true;
	return true;
}

// INTERIM (docs/interim.md): monitoring set-up (RMIDs, events, limbo) is
// not built; an L3 row with any monitoring event gets its RMID count and
// scale from CPU identification.
__weak int rdt_get_mon_l3_config(rdt_resource *r)
{
	r->num_rmid = boot_cpu_data.x86_cache_max_rmid + 1;
	r->mon_scale = static_cast<unsigned int>(boot_cpu_data.x86_cache_occ_scale);
	r->mon_capable = true;
	r->mon_enabled = true;
	return 0;
}

// INTERIM (docs/interim.md): no cache information yet: every CPU's cache
// of any level is instance 0, right for the one CPU that runs.
static int one_cache_instance(int, int) { return 0; }
int (*get_cache_id)(int cpu, int level) = one_cache_instance;

rdt_domain *rdt_find_domain(rdt_resource *r, int id, list_head **pos)
{
	if (id < 0)
		return ERR_PTR<rdt_domain>(-ENODEV);
	list_head *l;
	list_for_each(l, &r->domains) {
		rdt_domain *d = container_of(l, rdt_domain, list);
		if (id == d->id)
			return d;
		if (id < d->id)
			break;
	}
	if (pos)
		*pos = l;
	return nullptr;
}

rdt_domain *get_domain_from_cpu(int cpu, rdt_resource *r)
{
	list_head *l;
	list_for_each(l, &r->domains) {
		rdt_domain *d = container_of(l, rdt_domain, list);
		if (cpumask_test_cpu(static_cast<unsigned int>(cpu), &d->cpu_mask))
			return d;
	}
	return nullptr;
}

void cat_wrmsr(rdt_domain *d, msr_param *m, rdt_resource *r)
{
	for (int i = m->low; i < m->high; i++)
		cr_wrmsr(r->msr_base + i * r->cache.cbm_idx_mult + r->cache.cbm_idx_offset, d->ctrl_val[i]);
}

u32 delay_bw_map(unsigned long bw, rdt_resource *r)
{
	if (r->membw.delay_linear)
		return static_cast<u32>(100 - bw);
	static bool told;
	if (!told) {
		told = true;
		pr_warn("Non Linear delay-bw map not supported but queried\n");
	}
	return r->default_ctrl;
}

void mba_wrmsr(rdt_domain *d, msr_param *m, rdt_resource *r)
{
	for (int i = m->low; i < m->high; i++)
		cr_wrmsr(r->msr_base + i, delay_bw_map(d->ctrl_val[i], r));
}

void rdt_ctrl_update(void *arg)
{
	auto *m = static_cast<msr_param *>(arg);
	rdt_resource *r = m->res;
	int cpu = smp_processor_id();
	rdt_domain *d = get_domain_from_cpu(cpu, r);
	if (d) {
		r->msr_update(d, m, r);
		return;
	}
	static bool told;
	if (!told) {
		told = true;
		pr_warn("cpu %d not found in any domain for resource %s\n", cpu, r->name);
	}
}

void setup_default_ctrlval(rdt_resource *r, u32 *dc, u32 *dm)
{
	for (int i = 0; i < r->num_closid; i++) {
		dc[i] = r->default_ctrl;
		dm[i] = 4294967295u;
	}
}

bool is_mba_sc(rdt_resource *r)
{
	if (!r)
		return rdt_resources_all[RDT_RESOURCE_MBA].membw.mba_sc;
	return r->membw.mba_sc;
}

int set_mba_sc(bool mba_sc)
{
	rdt_resource *r = &rdt_resources_all[RDT_RESOURCE_MBA];
	if (!(rdt_mon_features & ((1u << 2) | (1u << 3))) || !r->membw.delay_linear || r->membw.mba_sc == mba_sc)
		return -EINVAL;
	r->membw.mba_sc = mba_sc;
	list_head *l;
	list_for_each(l, &r->domains) {
		rdt_domain *d = container_of(l, rdt_domain, list);
		setup_default_ctrlval(r, d->ctrl_val, d->mbps_val);
	}
	return 0;
}

struct qos_cfg_req {
	int level;
	bool enable;
};

static void qos_cfg_write(int level, bool enable)
{
	cr_wrmsr(level == RDT_RESOURCE_L3 ? MSR_IA32_L3_QOS_CFG : MSR_IA32_L2_QOS_CFG, enable ? 1 : 0);
}

static void qos_cfg_update(void *arg)
{
	auto *req = static_cast<qos_cfg_req *>(arg);
	qos_cfg_write(req->level, req->enable);
}

// The register is per cache instance: one CPU of each domain writes it.
int set_cache_qos_cfg(int level, bool enable)
{
	if (level != RDT_RESOURCE_L3 && level != RDT_RESOURCE_L2)
		return -EINVAL;
	rdt_resource *r = &rdt_resources_all[level];
	cpumask mask;
	cpumask_clear(&mask);
	list_head *l;
	list_for_each(l, &r->domains) {
		rdt_domain *d = container_of(l, rdt_domain, list);
		cpumask_set_cpu(cpumask_first(&d->cpu_mask), &mask);
	}
	qos_cfg_req req = {level, enable};
	on_each_cpu_mask(&mask, qos_cfg_update, &req, true);
	return 0;
}

int cdp_enable(int level, int data_type, int code_type)
{
	rdt_resource *r_l = &rdt_resources_all[level];
	rdt_resource *r_d = &rdt_resources_all[data_type];
	rdt_resource *r_c = &rdt_resources_all[code_type];
	if (!r_l->alloc_capable || !r_d->alloc_capable || !r_c->alloc_capable)
		return -EINVAL;
	int ret = set_cache_qos_cfg(level, true);
	if (!ret) {
		r_l->alloc_enabled = false;
		r_d->alloc_enabled = true;
		r_c->alloc_enabled = true;
	}
	return ret;
}

static void cdp_disable(int level, int data_type, int code_type)
{
	rdt_resource *r = &rdt_resources_all[level];
	r->alloc_enabled = r->alloc_capable;
	if (rdt_resources_all[data_type].alloc_enabled) {
		rdt_resources_all[data_type].alloc_enabled = false;
		rdt_resources_all[code_type].alloc_enabled = false;
		set_cache_qos_cfg(level, false);
	}
}

void cdp_disable_all(void)
{
	if (rdt_resources_all[RDT_RESOURCE_L3DATA].alloc_enabled)
		cdp_disable(RDT_RESOURCE_L3, RDT_RESOURCE_L3DATA, RDT_RESOURCE_L3CODE);
	if (rdt_resources_all[RDT_RESOURCE_L2DATA].alloc_enabled)
		cdp_disable(RDT_RESOURCE_L2, RDT_RESOURCE_L2DATA, RDT_RESOURCE_L2CODE);
}

static void rdt_domain_reconfigure_cdp(rdt_resource *r)
{
	if (!r->alloc_capable)
		return;
	if (r == &rdt_resources_all[RDT_RESOURCE_L2DATA])
		qos_cfg_write(RDT_RESOURCE_L2, r->alloc_enabled);
	if (r == &rdt_resources_all[RDT_RESOURCE_L3DATA])
		qos_cfg_write(RDT_RESOURCE_L3, r->alloc_enabled);
}

static int domain_setup_ctrlval(rdt_resource *r, rdt_domain *d)
{
	auto *dc = static_cast<u32 *>(kmalloc_array(r->num_closid, sizeof(u32), GFP_KERNEL));
	auto *dm = static_cast<u32 *>(kmalloc_array(r->num_closid, sizeof(u32), GFP_KERNEL));
	if (!dc || !dm) {
		kfree(dc);
		kfree(dm);
		return -ENOMEM;
	}
	d->ctrl_val = dc;
	d->mbps_val = dm;
	setup_default_ctrlval(r, dc, dm);
	msr_param m = {r, 0, r->num_closid};
	r->msr_update(d, &m, r);
	return 0;
}

static int domain_setup_mon_state(rdt_resource *r, rdt_domain *d)
{
	if (rdt_mon_features & (1u << 1)) {
		d->rmid_busy_llc = bitmap_zalloc(static_cast<unsigned int>(r->num_rmid), GFP_KERNEL);
		if (!d->rmid_busy_llc)
			return -ENOMEM;
	}
	// INTERIM (docs/interim.md): bandwidth counter state and the overflow
	// and limbo workers come with monitoring.
	return 0;
}

static void domain_add_cpu(int cpu, rdt_resource *r)
{
	int id = get_cache_id(cpu, r->cache_level);
	list_head *add_pos = nullptr;
	rdt_domain *d = rdt_find_domain(r, id, &add_pos);
	if (IS_ERR(d)) {
		pr_warn("Could't find cache id for cpu %d\n", cpu);
		return;
	}
	if (d) {
		cpumask_set_cpu(static_cast<unsigned int>(cpu), &d->cpu_mask);
		return;
	}
	d = static_cast<rdt_domain *>(kzalloc(sizeof(*d), GFP_KERNEL));
	if (!d)
		return;
	d->id = id;
	cpumask_set_cpu(static_cast<unsigned int>(cpu), &d->cpu_mask);
	rdt_domain_reconfigure_cdp(r);
	if (r->alloc_capable && domain_setup_ctrlval(r, d)) {
		kfree(d);
		return;
	}
	if (r->mon_capable && domain_setup_mon_state(r, d)) {
		kfree(d->ctrl_val);
		kfree(d->mbps_val);
		kfree(d);
		return;
	}
	list_add_tail(&d->list, add_pos);
}

static void domain_remove_cpu(int cpu, rdt_resource *r)
{
	int id = get_cache_id(cpu, r->cache_level);
	rdt_domain *d = rdt_find_domain(r, id, nullptr);
	if (IS_ERR_OR_NULL(d)) {
		pr_warn("Could't find cache id for cpu %d\n", cpu);
		return;
	}
	cpumask_clear_cpu(static_cast<unsigned int>(cpu), &d->cpu_mask);
	if (cpumask_empty(&d->cpu_mask)) {
		list_del(&d->list);
		kfree(d->ctrl_val);
		kfree(d->mbps_val);
		bitmap_free(d->rmid_busy_llc);
		kfree(d);
	}
}

vazar_pqr_state *rdt_pqr_state(int cpu) { return &per_cpu(pqr_state, cpu); }

void clear_closid_rmid(int cpu)
{
	vazar_pqr_state *state = rdt_pqr_state(cpu);
	*state = {};
	cr_wrmsr(MSR_IA32_PQR_ASSOC, 0);
}

int vazar_rdt_online_cpu(unsigned int cpu)
{
	mutex_lock(&rdtgroup_mutex);
	for (rdt_resource &r : rdt_resources_all)
		if (r.alloc_capable || r.mon_capable)
			domain_add_cpu(static_cast<int>(cpu), &r);
	// INTERIM (docs/interim.md): the default group of the file system comes
	// with it; the CPU is not recorded in one yet.
	clear_closid_rmid(static_cast<int>(cpu));
	mutex_unlock(&rdtgroup_mutex);
	return 0;
}

int vazar_rdt_offline_cpu(unsigned int cpu)
{
	mutex_lock(&rdtgroup_mutex);
	for (rdt_resource &r : rdt_resources_all)
		if (r.alloc_capable || r.mon_capable)
			domain_remove_cpu(static_cast<int>(cpu), &r);
	clear_closid_rmid(static_cast<int>(cpu));
	mutex_unlock(&rdtgroup_mutex);
	return 0;
}

void __vazar_rdt_sched_in(u32 task_closid, u32 task_rmid)
{
	if (!rdt_enable_key)
		return;
	vazar_pqr_state *state = this_cpu_ptr(&pqr_state);
	u32 closid = state->default_closid, rmid = state->default_rmid;
	if (rdt_alloc_enable_key && task_closid)
		closid = task_closid;
	if (rdt_mon_enable_key && task_rmid)
		rmid = task_rmid;
	if (closid != state->cur_closid || rmid != state->cur_rmid) {
		state->cur_closid = closid;
		state->cur_rmid = rmid;
		cr_wrmsr(MSR_IA32_PQR_ASSOC, (static_cast<u64>(closid) << 32) | rmid);
	}
}

static void rdt_quirks(void)
{
	switch (boot_cpu_data.x86_model) {
	case 63:
		for (auto &o : rdt_options)
			if (o.flag == X86_FEATURE_CAT_L3 && o.force_off)
				return;
		{
			u64 v;
			if (cr_wrmsr_safe(MSR_IA32_L3_CBM_BASE, 0xfffff) || cr_rdmsr_safe(MSR_IA32_L3_CBM_BASE, &v) ||
			    v != 0xfffff)
				return;
			rdt_resource *r = &rdt_resources_all[RDT_RESOURCE_L3];
			r->num_closid = 4;
			r->default_ctrl = 0xfffff;
			r->cache.cbm_len = 20;
			r->cache.min_cbm_bits = 2;
			r->cache.shareable_bits = 0xc0000;
			r->alloc_capable = r->alloc_enabled = true;
			rdt_alloc_capable = true;
		}
		break;
	case 85: {
		char s1[] = "!cmt,!mbmtotal,!mbmlocal,!l3cat", s2[] = "!l3cat";
		set_rdt_options(boot_cpu_data.x86_stepping <= 4 ? s1 : s2);
		break;
	}
	}
}

static bool get_rdt_alloc_resources(void)
{
	if (rdt_alloc_capable)
		return true;
	if (!boot_cpu_has(X86_FEATURE_RDT_A))
		return false;
	bool ret = false;
	if (rdt_cpu_has(X86_FEATURE_CAT_L3)) {
		rdt_get_cache_alloc_cfg(1, &rdt_resources_all[RDT_RESOURCE_L3]);
		if (rdt_cpu_has(X86_FEATURE_CDP_L3)) {
			rdt_get_cdp_config(RDT_RESOURCE_L3, RDT_RESOURCE_L3DATA);
			rdt_get_cdp_config(RDT_RESOURCE_L3, RDT_RESOURCE_L3CODE);
		}
		ret = true;
	}
	if (rdt_cpu_has(X86_FEATURE_CAT_L2)) {
		rdt_get_cache_alloc_cfg(2, &rdt_resources_all[RDT_RESOURCE_L2]);
		if (rdt_cpu_has(X86_FEATURE_CDP_L2)) {
			rdt_get_cdp_config(RDT_RESOURCE_L2, RDT_RESOURCE_L2DATA);
			rdt_get_cdp_config(RDT_RESOURCE_L2, RDT_RESOURCE_L2CODE);
		}
		ret = true;
	}
	if (rdt_cpu_has(X86_FEATURE_MBA) && rdt_get_mem_config(&rdt_resources_all[RDT_RESOURCE_MBA]))
		ret = true;
	return ret;
}

static bool get_rdt_mon_resources(void)
{
	if (rdt_cpu_has(X86_FEATURE_CQM_OCCUP_LLC))
		rdt_mon_features |= 1u << 1;
	if (rdt_cpu_has(X86_FEATURE_CQM_MBM_TOTAL))
		rdt_mon_features |= 1u << 2;
	if (rdt_cpu_has(X86_FEATURE_CQM_MBM_LOCAL))
		rdt_mon_features |= 1u << 3;
	if (!rdt_mon_features)
		return false;
	return !rdt_get_mon_l3_config(&rdt_resources_all[RDT_RESOURCE_L3]);
}

int vazar_rdt_late_init(void)
{
	rdt_quirks();
	rdt_alloc_capable = get_rdt_alloc_resources();
	rdt_mon_capable = get_rdt_mon_resources();
	if (!rdt_alloc_capable && !rdt_mon_capable)
		return -ENODEV;
	for (rdt_resource &r : rdt_resources_all) {
		if (!r.alloc_capable)
			continue;
		int cl = static_cast<int>(strlen(r.name));
		if (cl > max_name_width)
			max_name_width = cl;
		if (r.data_width > max_data_width)
			max_data_width = r.data_width;
	}
	// INTERIM (docs/interim.md): no hot-plug state machine and no resctrl
	// file system yet: the online step runs for the online CPUs here.
	unsigned int cpu;
	for_each_online_cpu(cpu)
		vazar_rdt_online_cpu(cpu);
	for (rdt_resource &r : rdt_resources_all)
		if (r.alloc_capable)
			pr_info("Vazar RDT %s allocation detected\n", r.name);
	for (rdt_resource &r : rdt_resources_all)
		if (r.mon_capable)
			pr_info("Vazar RDT %s monitoring detected\n", r.name);
	return 0;
}

static int __init rdt_late_init(void)
{
	vazar_rdt_late_init();
	return 0;
}
late_initcall(rdt_late_init);
