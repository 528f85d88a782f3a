#pragma once
// Resource director: cache and memory-bandwidth allocation and monitoring,
// the hardware-facing core.
#include <korva/cpumask.h>
#include <korva/list.h>
#include <korva/types.h>

enum {
	RDT_RESOURCE_L3,
	RDT_RESOURCE_L3DATA,
	RDT_RESOURCE_L3CODE,
	RDT_RESOURCE_L2,
	RDT_RESOURCE_L2DATA,
	RDT_RESOURCE_L2CODE,
	RDT_RESOURCE_MBA,
	RDT_NUM_RESOURCES,
};

constexpr u32 MSR_IA32_PQR_ASSOC = 0xc8f, MSR_IA32_QM_EVTSEL = 0xc8d, MSR_IA32_QM_CTR = 0xc8e,
	      MSR_IA32_L3_QOS_CFG = 0xc81, MSR_IA32_L2_QOS_CFG = 0xc82, MSR_IA32_L3_CBM_BASE = 0xc90,
	      MSR_IA32_L2_CBM_BASE = 0xd10, MSR_IA32_MBA_THRTL_BASE = 0xd50;

struct rdt_resource;
struct rdt_domain {
	list_head list;
	int id;
	cpumask cpu_mask;
	unsigned long *rmid_busy_llc;
	void *mbm_total;
	void *mbm_local;
	int mbm_work_cpu, cqm_work_cpu;
	u32 *ctrl_val;
	u32 *mbps_val;
	u32 new_ctrl;
	bool have_new_ctrl;
	void *plr;
};

struct msr_param {
	rdt_resource *res;
	int low;
	int high;
};

struct rdt_cache {
	unsigned int cbm_len, min_cbm_bits, cbm_idx_mult, cbm_idx_offset, shareable_bits;
};

struct rdt_membw {
	u32 max_delay, min_bw, bw_gran, delay_linear;
	bool mba_sc;
};

struct rdt_resource {
	int rid;
	bool alloc_enabled, mon_enabled, alloc_capable, mon_capable;
	const char *name;
	int num_closid;
	int cache_level;
	u32 default_ctrl;
	unsigned int msr_base;
	void (*msr_update)(rdt_domain *d, msr_param *m, rdt_resource *r);
	int data_width;
	list_head domains;
	rdt_cache cache;
	rdt_membw membw;
	const char *format_str;
	int (*parse_ctrlval)(void *data, rdt_resource *r, rdt_domain *d);
	list_head evt_list;
	int num_rmid;
	unsigned int mon_scale;
	unsigned long fflags;
};

extern rdt_resource rdt_resources_all[RDT_NUM_RESOURCES];
extern bool rdt_alloc_capable, rdt_mon_capable;
extern unsigned int rdt_mon_features;
extern int max_name_width, max_data_width;
extern bool rdt_enable_key, rdt_alloc_enable_key, rdt_mon_enable_key;

struct vazar_pqr_state {
	u32 cur_rmid, cur_closid, default_rmid, default_closid;
};

int set_rdt_options(char *str);
bool rdt_cpu_has(int flag);
int vazar_rdt_late_init(void);
void rdt_get_cache_alloc_cfg(int idx, rdt_resource *r);
int vazar_rdt_online_cpu(unsigned int cpu);
int vazar_rdt_offline_cpu(unsigned int cpu);
// The identifier of a CPU's cache of a level; a hook until cache
// information exists.
extern int (*get_cache_id)(int cpu, int level);
rdt_domain *rdt_find_domain(rdt_resource *r, int id, list_head **pos);
rdt_domain *get_domain_from_cpu(int cpu, rdt_resource *r);
void cat_wrmsr(rdt_domain *d, msr_param *m, rdt_resource *r);
void mba_wrmsr(rdt_domain *d, msr_param *m, rdt_resource *r);
u32 delay_bw_map(unsigned long bw, rdt_resource *r);
void rdt_ctrl_update(void *arg);
void setup_default_ctrlval(rdt_resource *r, u32 *dc, u32 *dm);
bool is_mba_sc(rdt_resource *r);
int set_mba_sc(bool mba_sc);
int set_cache_qos_cfg(int level, bool enable);
int cdp_enable(int level, int data_type, int code_type);
void cdp_disable_all(void);
void __vazar_rdt_sched_in(u32 task_closid, u32 task_rmid);
void clear_closid_rmid(int cpu);
vazar_pqr_state *rdt_pqr_state(int cpu);
// Back to the table's start-up values (for tests).
void rdt_reset_resources(void);
